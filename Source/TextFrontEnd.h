#pragma once

#include <juce_core/juce_core.h>

#include <iosfwd>

/** The updater in the terminal: runs the engine with a JUCE message loop and no window.
    Returns the process's exit status. */
int runTextFrontEnd (int argc, char* argv[]);

/** The same on the calling thread, which must be the JUCE message thread: arguments without the
    program's name, what the user types read from the file descriptor input, text written to out
    (the progress line rewritten in place when outIsTerminal) and errors to err. SIGINT and SIGTERM
    quit it cleanly while it runs. */
int runTextFrontEnd (const juce::StringArray& arguments, int input, std::ostream& out, std::ostream& err,
                     bool outIsTerminal);
