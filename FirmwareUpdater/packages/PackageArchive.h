#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

/**
    The directory of a package's ZIP archive, read from untrusted bytes: every field is checked
    before it is used, so that a package costs no more than its limits allow. Entry names are
    kept only when they are valid UTF-8; the entries' data may not overlap.
*/
class PackageArchive
{
public:
    struct Entry
    {
        juce::String name;
        juce::uint16 method = 0, flags = 0;
        juce::int64 dataStart = 0, compressedSize = 0, size = 0;
    };

    // ZIP's own limits without its 64-bit extension, and what a package may claim.
    static constexpr int maxEntries = 16384;
    static constexpr juce::int64 maxDirectoryBytes = 16 * 1024 * 1024;
    static constexpr juce::uint16 methodStored = 0, methodDeflated = 8;
    static constexpr juce::uint16 flagEncrypted = 1;

    /** Reads the directory; returns why the stream is no package archive, empty when it is. */
    juce::String read (juce::InputStream& stream);

    const std::vector<Entry>& getEntries() const { return entries; }

    /** A stream of an entry's uncompressed content over the archive's stream (which must outlive
        it); null for a method other than stored or deflated. */
    static std::unique_ptr<juce::InputStream> openEntry (juce::InputStream& stream, const Entry& entry);

    /** The position of the end-of-central-directory record that juce::ZipFile takes too, or -1:
        the search goes back from the end in 22-byte steps, and within a step the lowest
        signature wins. Sharing it keeps the guard in front of juce::ZipFile and this reader on
        one and the same record. */
    static juce::int64 findEndRecord (juce::InputStream& stream);

    /** True when the text is valid UTF-8 (no overlong forms, no surrogates) without NUL. */
    static bool isValidUtf8 (const char* bytes, size_t size);

private:
    std::vector<Entry> entries;
};
