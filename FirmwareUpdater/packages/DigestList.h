#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace FirmwarePackages
{
/** An image of a package, its SHA-256 digest (64 lower-case hexadecimal digits) and its size. */
struct Image
{
    juce::String name, digest;
    juce::int64 size = 0;
};

/**
    A package's digest list, decoded from untrusted bytes, and the check of images against it.
    An image's line is found where its full name first occurs in the text; the digest starts 66
    characters before that (64 digits and two separator characters, as checksum tools print).
    The check is one pass over the text, however many images there are.
*/
class DigestList
{
public:
    /** Decodes the bytes: UTF-16 of either byte order after its byte-order mark, otherwise UTF-8
        (its byte-order mark skipped, invalid bytes read as U+FFFD). The text ends at a NUL. */
    static DigestList fromBytes (const void* data, size_t size);

    /** Why the images do not match the list, for the first in order that does not; empty when
        every image matches. */
    juce::String findProblem (const std::vector<Image>& images) const;

    const std::u32string& getText() const { return text; }
    bool endsAtNul() const { return cutAtNul; }

private:
    /** Where each name first occurs in the text, or -1. */
    std::vector<juce::int64> findFirstOccurrences (const std::vector<std::u32string>& names) const;
    bool digestAt (juce::int64 start, const juce::String& digest) const;

    std::u32string text;
    bool cutAtNul = false;
};
} // namespace FirmwarePackages
