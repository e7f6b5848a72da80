/*
 * Splits minisign files into lines, takes the comments out of them and prints key IDs. readLines
 * refuses all but printable ASCII, so in the lines it returns one byte is one character.
 */
#include "packages/MinisignText.h"

namespace MinisignText
{
std::optional<juce::StringArray> readLines (const void* data, size_t size, juce::String& problem)
{
    const auto* bytes = static_cast<const unsigned char*> (data);
    juce::StringArray lines;
    juce::String line;
    size_t start = 0;

    // Runs one step past the last byte, without reading there, to take a last line that lacks its
    // LF. With "ab\r\ncd" the LF at 3 gives "ab" and the end at 6 gives "cd".
    for (size_t i = 0; i <= size; ++i)
    {
        const bool end = i == size;

        if (!end && bytes[i] != '\n')
        {
            // A CR passes only directly before an LF; alone, or as the very last byte, it is
            // refused.
            const bool lineBreakFollows = bytes[i] == '\r' && i + 1 < size && bytes[i + 1] == '\n';

            if ((bytes[i] < 0x20 || bytes[i] > 0x7e) && !lineBreakFollows)
            {
                problem = "it holds a byte that is not printable ASCII (at " + juce::String ((juce::int64)i) + ")";
                return std::nullopt;
            }

            continue;
        }

        auto length = i - start;

        if (length > 0 && bytes[start + length - 1] == '\r')
            --length;

        if (!end || length > 0)
            lines.add (juce::String (reinterpret_cast<const char*> (bytes + start), length));

        start = i + 1;
    }

    while (!lines.isEmpty() && lines[lines.size() - 1].isEmpty())
        lines.remove (lines.size() - 1);

    return lines;
}

std::optional<juce::String> readComment (const juce::String& line, const juce::String& prefix)
{
    if (!line.startsWith (prefix))
        return std::nullopt;

    auto comment = line.substring (prefix.length());

    if ((size_t)comment.getNumBytesAsUTF8() > maxCommentBytes)
        return std::nullopt;

    return comment;
}

juce::String keyIdText (const KeyId& keyId)
{
    juce::String text;

    // Back to front, because the last byte is the highest: 01 02 03 04 05 06 07 08 gives
    // 0807060504030201.
    for (auto byte = keyId.rbegin(); byte != keyId.rend(); ++byte)
        text << juce::String::toHexString ((int)*byte).paddedLeft ('0', 2).toUpperCase();

    return text;
}

bool isPrintableAscii (const juce::String& text)
{
    for (auto character : text)
        if (character < 0x20 || character > 0x7e)
            return false;

    return true;
}
} // namespace MinisignText
