#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>

/**
    What the minisign files (public key, secret key, signature) share: lines of printable ASCII,
    comment lines with a fixed prefix, and the key ID as minisign prints it.
*/
namespace MinisignText
{
using KeyId = std::array<std::uint8_t, 8>;

/** minisign's own limit for a comment. */
constexpr size_t maxCommentBytes = 1024;

/** The lines of a file's bytes: printable ASCII only, each ended by LF or CR LF (the last may
    lack its end), empty lines at the end left out. Nullopt, with the reason, for anything else. */
std::optional<juce::StringArray> readLines (const void* data, size_t size, juce::String& problem);

/** The text after prefix ("untrusted comment: "), when the line begins with it and the text is
    no longer than a comment may be; nullopt otherwise. */
std::optional<juce::String> readComment (const juce::String& line, const juce::String& prefix);

/** A key ID as minisign prints it: the eight bytes as one little-endian number, 16 upper-case
    hexadecimal digits. */
juce::String keyIdText (const KeyId& keyId);

/** True when every character of the text is printable ASCII (space to tilde). */
bool isPrintableAscii (const juce::String& text);
} // namespace MinisignText
