#pragma once

#include <juce_core/juce_core.h>

/** The options of the text front end (quarn7-updater --text ...). */
struct CommandLineOptions
{
    bool help = false;
    bool version = false;

    bool simulate = false;
    juce::String simulation { "quarn7" }; ///< MODEL[:MODE[:VERSION]] of --simulate
    juce::String deviceName { "Quarn 7" };
    juce::File definitions;               ///< --definitions; the usual lookup when it is the default File
    juce::String firmware;                ///< --firmware; the latest package when empty
    juce::String input;                   ///< --input; "Auto" when empty
    juce::String output;                  ///< --output; "Auto" when empty
    juce::String until;                   ///< --until; run until the user quits when empty

    /** Reads the arguments after the program's name ("--text" is skipped). Returns a one-line
        error for bad usage, empty when the arguments are well formed. */
    juce::String parse (const juce::StringArray& arguments);

    static juce::String usage();
};
