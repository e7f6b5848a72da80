/*
 * Replaces control characters with visible \xHH text before outside text reaches a terminal.
 * escape and escapeLines both run escapeExcept and differ only in whether line feeds and tabs
 * stay.
 */
#include "support/TerminalText.h"

namespace TerminalText
{
namespace
{
juce::String escapeExcept (const juce::String& text, bool keepLineFeedsAndTabs)
{
    const auto escapes = [keepLineFeedsAndTabs] (juce::juce_wchar character)
    { return isControl (character) && !(keepLineFeedsAndTabs && (character == '\n' || character == '\t')); };

    bool any = false;

    for (const auto character : text)
        any = any || escapes (character);

    // Most texts hold no control at all.
    if (!any)
        return text;

    juce::String escaped;
    // An escape takes four bytes for a character of one or two, so the 16 spare bytes hold at
    // least five escapes before the string has to grow.
    escaped.preallocateBytes (text.getNumBytesAsUTF8() + 16);

    for (const auto character : text)
    {
        // ESC becomes \x1B and U+009B becomes \x9B.
        if (escapes (character))
            escaped << "\\x" << juce::String::toHexString ((int)character).paddedLeft ('0', 2).toUpperCase();
        else
            escaped += juce::String::charToString (character);
    }

    return escaped;
}
} // namespace

bool isControl (juce::juce_wchar character)
{
    return character < 0x20 || (character >= 0x7f && character <= 0x9f);
}

juce::String escape (const juce::String& text)
{
    return escapeExcept (text, false);
}

juce::String escapeLines (const juce::String& text)
{
    return escapeExcept (text, true);
}
} // namespace TerminalText
