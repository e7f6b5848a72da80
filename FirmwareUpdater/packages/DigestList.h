#pragma once

#include <juce_core/juce_core.h>

#include <map>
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
    An image's line is a line of the text whose fields are its digest (64 hexadecimal digits),
    two separator characters and then its whole name, as checksum tools print it. Where no such
    line names an image, its line is found where its full name first occurs in the text, the
    digest starting 66 characters before that; so a name found inside another's line (fw.syx in
    the line of " fw.syx", a.syx in that of ba.syx) no longer hides its own line, and every list
    the older rule accepted is still accepted. The check is one pass over the text, however many
    images there are.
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

    /** Where the digest of each whole-field line starts, by the line's name (the first line of a
        name counts). */
    std::map<std::u32string, juce::int64> findFieldLines() const;
    bool digestAt (juce::int64 start, const juce::String& digest) const;

    std::u32string text;
    bool cutAtNul = false;
};
} // namespace FirmwarePackages
