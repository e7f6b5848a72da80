/*
 * Turns outside text into numbers by checking or trimming it before the framework converts it.
 * toDecimal rebuilds the number in a bounded copy and accepts anything, while toWhole and
 * toPlainDecimal refuse text of the wrong shape, length or range with nullopt.
 */
#include "support/NumberText.h"

namespace NumberText
{
double toDecimal (const juce::String& text)
{
    constexpr int exponentDigitsKept = 4;
    juce::String bounded;
    auto p = text.getCharPointer();

    const auto take = [&] { bounded += juce::String::charToString (p.getAndAdvance()); };

    while (juce::CharacterFunctions::isWhitespace (*p) || *p == '-' || *p == '+')
        take();

    while (juce::CharacterFunctions::isDigit (*p) || *p == '.')
        take();

    if (*p != 'e' && *p != 'E')
        return bounded.getDoubleValue();

    take();

    if (*p == '-' || *p == '+')
        take();

    // Leading zeros count for nothing, as the framework reads them.
    while (*p == '0')
        ++p;

    juce::String digits;

    while (juce::CharacterFunctions::isDigit (*p))
        digits += juce::String::charToString (p.getAndAdvance());

    // "1E22222222222" becomes "1E9999" and reads as infinity, "1e-00005" becomes "1e-5", and a
    // bare "1e" becomes "1e0", so 1.
    bounded += digits.length() > exponentDigitsKept ? juce::String ("9999")
               : digits.isEmpty()                   ? juce::String ("0")
                                                    : digits;
    return bounded.getDoubleValue();
}

std::optional<int> toWhole (const juce::String& text, int minimum, int maximum)
{
    // Nine digits give at most 999999999, which fits an int; a tenth character, even a leading
    // zero, gives none.
    if (text.isEmpty() || text.length() > 9 || !text.containsOnly ("0123456789"))
        return std::nullopt;

    const auto value = text.getIntValue();
    return value >= minimum && value <= maximum ? std::optional<int> (value) : std::nullopt;
}

std::optional<double> toPlainDecimal (const juce::String& text, double minimum, double maximum)
{
    // Signs and exponents are refused, so "-1" and "1e5" give none, while ".5" and "20." pass.
    if (text.isEmpty() || text.length() > 20 || !text.containsOnly ("0123456789.") ||
        text.indexOfChar ('.') != text.lastIndexOfChar ('.') || text == ".")
        return std::nullopt;

    const auto value = text.getDoubleValue();
    return value >= minimum && value <= maximum ? std::optional<double> (value) : std::nullopt;
}
} // namespace NumberText
