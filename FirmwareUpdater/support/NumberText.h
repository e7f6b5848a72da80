#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/**
    Numbers from outside (a document's attribute, an argument) read without the framework's
    overflow: its decimal reading adds up an exponent's digits in an int, so "1E22222222222"
    overflows it (undefined behaviour), and its whole-number reading does the same with a long
    run of digits. The text is looked at first.
*/
namespace NumberText
{
/** The number as the framework reads a decimal (leading blanks, sign, digits, point, exponent;
    what follows ignored; 0 for no number), except that an exponent of more than four
    significant digits is read as the largest one of four, which gives the same infinity or zero. */
double toDecimal (const juce::String& text);

/** A whole number written in decimal digits alone, from minimum to maximum; none otherwise. */
std::optional<int> toWhole (const juce::String& text, int minimum, int maximum);

/** A number of digits with at most one point ("12", "0.5", "20."), from minimum to maximum;
    none otherwise. */
std::optional<double> toPlainDecimal (const juce::String& text, double minimum, double maximum);
} // namespace NumberText
