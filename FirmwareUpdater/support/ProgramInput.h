#pragma once

#include <juce_core/juce_core.h>

/**
    What a program is handed by whoever starts it, checked before any of it becomes a string:
    the command line's arguments and the environment. The framework makes strings of both
    unchecked (its application start reads argv, its folders HOME and TMPDIR), and bytes that are
    not UTF-8 text make such a string overrun its buffer; so each program checks them first.
*/
namespace ProgramInput
{
/** The arguments after the program's name into arguments; empty, or why they cannot be read
    (the first that is not UTF-8 text, by its number, its bytes shown escaped). */
juce::String readArguments (int argc, const char* const argv[], juce::StringArray& arguments);

/** Removes from the environment every variable whose name or value is not UTF-8 text, so that
    nothing later makes a string of it, and returns the names removed (escaped). */
juce::StringArray dropVariablesThatAreNotText();
} // namespace ProgramInput
