#pragma once

#include <juce_core/juce_core.h>

/**
    A child process of the fault campaign: its standard output and standard error are read as they
    come (so that no pipe fills and blocks it), and its end is told as it was: an exit status, or
    the signal that ended it. (juce::ChildProcess reports a process that a signal ended, and any
    process reaped by isRunning(), as exit status 0.)

    One thread owns it. Destroying a running process kills it and reaps it.
*/
class TrialProcess
{
public:
    TrialProcess() = default;
    ~TrialProcess();

    /** Starts arguments[0] with the rest as its arguments; false (with the reason in the error
        output) when it could not be started. */
    bool start (const juce::StringArray& arguments);

    /** Reads what it has written so far and reaps it if it has ended; true while it runs. */
    bool poll();

    /** Kills it (SIGKILL) and waits for its end. */
    void kill();

    juce::String getOutput() const { return output.toString(); }
    juce::String getErrorOutput() const { return errorOutput.toString(); }

    struct Ending
    {
        bool signalled = false;
        int value = 0; ///< the exit status, or the number of the signal

        /** "exit status 3", "signal 6 (SIGABRT)". */
        juce::String describe() const;
    };

    /** How it ended; only meaningful once poll() has returned false. */
    Ending getEnding() const { return ending; }

private:
    void readAvailable (int& descriptor, juce::MemoryOutputStream& into);
    void closeDescriptors();

    int processId = -1;
    int outputDescriptor = -1;
    int errorDescriptor = -1;
    juce::MemoryOutputStream output, errorOutput;
    Ending ending;

    JUCE_DECLARE_NON_COPYABLE (TrialProcess)
};
