#pragma once

#include <juce_core/juce_core.h>

/**
    The window's way to the help desk's ZIP and to the log. The ZIP is written by the toolbox's
    `tfu report`, so that the window and the command line give the same bundle and the window
    carries none of the toolbox.
*/
namespace SupportReport
{
/** The toolbox beside the updater: bin/tfu once installed, ../Tools/tfu in a build tree; a file
    that does not exist when there is none. */
juce::File findToolbox();

/** Runs `toolbox report --no-inquiry --output destination` and waits for it (at most a minute):
    call it off the message thread. Returns the empty text when the ZIP was written, else why not. */
juce::String write (const juce::File& toolbox, const juce::File& destination);

/** Where the window proposes to save the report: on the Desktop, or in the home folder when
    there is no Desktop folder. */
juce::File proposedReportFile();

/** Opens the folder that holds the updater's log in the desktop's file manager with xdg-open,
    given the folder as an argument (no shell reads the path), and waits for it (at most a few
    seconds): call it off the message thread. True when xdg-open showed the folder. */
bool openLogFolder();
} // namespace SupportReport
