#pragma once

#include <juce_core/juce_core.h>

/**
    Text for people, made safe for a terminal: names of files, ZIP entries and ports, a
    document's texts and state names all come from outside, and a control character among them
    (ESC, CR, the C1 controls) would let them set the terminal's title, write its clipboard or
    overwrite the line shown. Each control is written as \xHH (its code point) instead; every
    other character, the backslash included, stands as it is. JSON output escapes by itself and
    does not go through here.
*/
namespace TerminalText
{
/** One line: every C0 control (line breaks and tabs too), DEL and every C1 control escaped. */
juce::String escape (const juce::String& text);

/** Text of several lines: as escape, except that line feeds and tabs stay. */
juce::String escapeLines (const juce::String& text);

/** Whether the character is one that escape writes as \xHH. */
bool isControl (juce::juce_wchar character);
} // namespace TerminalText
