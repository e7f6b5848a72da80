#pragma once

/** The updater in the terminal: runs the engine with a JUCE message loop and no window.
    Returns the process's exit status. */
int runTextFrontEnd (int argc, char* argv[]);
