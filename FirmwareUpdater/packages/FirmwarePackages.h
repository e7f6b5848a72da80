#pragma once

#include "packages/DigestList.h"
#include "packages/PackageSignature.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <vector>

/**
    Names and verification of firmware packages (".tfw": a ZIP archive of ".syx" images and a
    ".sha" digest list), shared by the engine's discovery and the toolbox.
*/

/** The last path component without its extension (a leading "." is not an extension). */
juce::String getFileNameWithoutExtension (const juce::String& path);

/** The extension of the last path component, dot included; empty when it has none. */
juce::String getFileExtension (const juce::String& path);

/** The version text in a digest list's entry name (1.2.0 in quarn7-fw-1.2.0.sha), or empty. */
juce::String versionTextFromFileName (const juce::String& name);

/** The version number in a digest list's entry name (quarn7-fw-1.2.0.sha), or -1. */
int versionFromFileName (const juce::String& name);

namespace FirmwarePackages
{
// Packages come from the user's folders: whatever an archive claims, no more than this is read.
constexpr juce::int64 maxImageBytes = 64 * 1024 * 1024;
constexpr juce::int64 maxDigestListBytes = 1024 * 1024;
constexpr juce::int64 maxDirectoryBytes = 16 * 1024 * 1024;
constexpr int maxEntries = 16384;
constexpr juce::int64 maxInflatedBytes = 256 * 1024 * 1024; ///< the images and the list together
constexpr juce::int64 maxImageNameBytes = 256 * 1024;       ///< the images' names together

struct Verification
{
    int version = -1;            ///< the package's version number when accepted, else -1
    int imageCount = 0;          ///< the images checked against the digest list
    juce::String problem;        ///< why the package is rejected; empty when it is accepted
    juce::String digestListName; ///< the digest list's entry name, which carries the version
    juce::MemoryBlock digestList; ///< the digest list's bytes, which the signature signs
    std::vector<Image> images;   ///< every image with its digest, in the archive's order
    PackageSignature::Result signature; ///< the maker's signature, checked once the digests match

    bool isAccepted() const { return problem.isEmpty(); }
};

/** Verifies the package the stream reads, its signature under the rules; the stream is not taken
    over. It ends early, rejected, when the calling thread is asked to stop or while a stop is
    requested. A signature that does not hold rejects the package. */
Verification verify (juce::InputStream& stream, const PackageSignature::Rules& rules = {});

/** Verifies a package held in memory (the bytes of a whole file). */
Verification verify (const void* data, size_t size, const PackageSignature::Rules& rules = {});

/** Verifies a package file; only a regular file (links followed) is opened, never blocking. */
Verification verify (const juce::File& file, const PackageSignature::Rules& rules = {});

/** Reads every entry of a package in the archive's order, each as the updater reads entries
    (stored or deflated, within the package's limits), and hands it to consume with whether it
    was deflated; returns why it cannot, empty when it could. For the makers' tools, which write a
    package anew. */
juce::String
readEntries (juce::InputStream& stream,
             const std::function<void (const juce::String& name, bool deflated, juce::MemoryBlock& content)>& consume);

/** While set, every verification ends at once, rejected, and discovery stops: for a quit signal
    that comes during discovery, which runs on the message thread. Safe in a signal handler. */
void setStopRequested (bool stop) noexcept;

/** True while a stop is requested or the calling thread is asked to exit: discovery ends then. */
bool shouldStop();

/** True when the stream ends in a ZIP directory of a sane size, so that juce::ZipFile reads no
    more than that directory (it would otherwise read a whole file that is not a ZIP archive). */
bool hasZipDirectory (juce::InputStream& stream);

/** Reads a stream to its end into block; false, with block emptied, when it holds more than
    maxBytes. */
bool readAtMost (juce::InputStream& stream, juce::int64 maxBytes, juce::MemoryBlock& block);

/**
    A verified package as what it takes to read it again (no file is held open between reads)
    and the digests its images had when it was verified.
*/
class Package
{
public:
    using Opener = std::function<std::unique_ptr<juce::InputStream>()>;

    Package (juce::String origin, Opener opener, std::vector<Image> images, PackageSignature::Result signature = {});

    /** Where the package was found: a path, or an entry of the application's archive. */
    const juce::String& getOrigin() const { return origin; }
    const std::vector<Image>& getImages() const { return images; }
    const PackageSignature::Result& getSignature() const { return signature; }

    /** The size an image had when it was verified, or -1 when the package has no such image. */
    juce::int64 getImageSize (const juce::String& name) const;

    /** A stream over the package's bytes as they are now, or null when it cannot be read. */
    std::unique_ptr<juce::InputStream> open() const { return opener(); }

    /** Reads the image of that entry name anew; returns why it cannot be sent (no such image,
        bytes that no longer match their digest), empty when image holds it. */
    juce::String readImage (const juce::String& name, juce::MemoryBlock& image) const;

    /** Reads every image anew in one pass, in order, each checked as readImage checks it, and
        hands it to consume; returns the first reason it cannot, empty when all could be read. */
    juce::String
    readImages (const std::function<void (const juce::String& name, const juce::MemoryBlock& image)>& consume) const;

private:
    juce::String readVerified (const std::vector<Image>& wanted,
                               const std::function<void (const juce::String&, juce::MemoryBlock&)>& consume) const;

    juce::String origin;
    Opener opener;
    std::vector<Image> images;
    PackageSignature::Result signature;
};
} // namespace FirmwarePackages
