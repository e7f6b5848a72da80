#pragma once

#include <juce_core/juce_core.h>

#include <cstring>
#include <string>
#include <utility>

namespace Utf8
{
/** The UTF-8 sequence that starts at bytes[i]: its value and length, or a length of 0 when it is
    not valid (overlong forms, surrogates and values beyond U+10FFFF included). */
inline std::pair<char32_t, int> decode (const juce::uint8* bytes, size_t size, size_t i)
{
    const auto lead = bytes[i];

    if (lead < 0x80)
        return {lead, 1};

    const int length = lead >= 0xc2 && lead <= 0xdf   ? 2
                       : lead >= 0xe0 && lead <= 0xef ? 3
                       : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                      : 0;

    if (length == 0 || i + (size_t)length > size)
        return {0, 0};

    auto value = (char32_t)(lead & (0xff >> (length + 1)));

    for (int k = 1; k < length; ++k)
    {
        if ((bytes[i + (size_t)k] & 0xc0) != 0x80)
            return {0, 0};

        value = (value << 6) | (bytes[i + (size_t)k] & 0x3f);
    }

    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;

    if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return {0, 0};

    return {value, length};
}

/** Whether the bytes are UTF-8 text without a NUL: what a juce::String may be made from. */
inline bool isText (const char* text, size_t size)
{
    const auto* bytes = reinterpret_cast<const juce::uint8*> (text);

    for (size_t i = 0; i < size;)
    {
        const auto [value, length] = decode (bytes, size, i);

        if (length == 0 || value == 0)
            return false;

        i += (size_t) length;
    }

    return true;
}

inline bool isText (const char* text)
{
    return isText (text, std::strlen (text));
}

/** The bytes as a string: every valid UTF-8 sequence as it stands, every byte that begins none
    (and every NUL) as U+FFFD. Bytes from outside become strings only this way, or after isText:
    the framework's own conversion does not survive every invalid sequence. */
inline juce::String toText (const char* text, size_t size)
{
    const auto* bytes = reinterpret_cast<const juce::uint8*> (text);
    std::string checked;
    checked.reserve (size);

    for (size_t i = 0; i < size;)
    {
        const auto [value, length] = decode (bytes, size, i);

        if (length == 0 || value == 0)
        {
            checked += "\xef\xbf\xbd";
            ++i;
            continue;
        }

        checked.append (text + i, (size_t) length);
        i += (size_t) length;
    }

    return juce::String::fromUTF8 (checked.data(), (int) checked.size());
}

inline juce::String toText (const char* text)
{
    return text != nullptr ? toText (text, std::strlen (text)) : juce::String();
}
} // namespace Utf8
