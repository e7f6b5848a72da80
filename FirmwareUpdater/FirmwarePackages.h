#pragma once

#include <juce_core/juce_core.h>

/**
    Names and verification of firmware packages (".tfw": a ZIP archive of ".syx" images and a
    ".sha" digest list), shared by the engine's discovery and the toolbox.
*/

/** The last path component without its extension (a leading "." is not an extension). */
juce::String getFileNameWithoutExtension (const juce::String& path);

/** The extension of the last path component, dot included; empty when it has none. */
juce::String getFileExtension (const juce::String& path);

/** The version number in a digest list's entry name (quarn7-fw-1.2.0.sha), or -1. */
int versionFromFileName (const juce::String& name);

namespace FirmwarePackages
{
// Packages come from the user's folders: whatever an archive claims, no more than this is read.
constexpr juce::int64 maxImageBytes = 64 * 1024 * 1024;
constexpr juce::int64 maxDigestListBytes = 1024 * 1024;
constexpr juce::int64 maxDirectoryBytes = 16 * 1024 * 1024;

struct Verification
{
    int version = -1;     ///< the package's version number when accepted, else -1
    int imageCount = 0;   ///< the images checked against the digest list
    juce::String problem; ///< why the package is rejected; empty when it is accepted

    bool isAccepted() const { return problem.isEmpty(); }
};

/** Verifies the package the stream reads; the stream is not taken over. */
Verification verify (juce::InputStream& stream);

/** Verifies a package file; a folder or a file that cannot be opened is rejected. */
Verification verify (const juce::File& file);

/** True when the stream ends in a ZIP directory of a sane size, so that juce::ZipFile reads no
    more than that directory (it would otherwise read a whole file that is not a ZIP archive). */
bool hasZipDirectory (juce::InputStream& stream);

/** Reads a stream to its end into block; false, with block emptied, when it holds more than
    maxBytes. */
bool readAtMost (juce::InputStream& stream, juce::int64 maxBytes, juce::MemoryBlock& block);
} // namespace FirmwarePackages
