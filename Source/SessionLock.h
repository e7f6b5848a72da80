#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/**
    One updater per user session, window and terminal alike, so that two engines never poll and
    send to the same instrument. The locks are files under $XDG_RUNTIME_DIR/quarn7-updater (else
    the user's own state folder), held with flock: they end with the process, however it ends.

    An updater on "Auto" ports holds the whole session. One bound to a named input and output
    holds the session shared and those two ports alone, so that a production line can run one
    bound updater per instrument side by side; it cannot run beside an "Auto" one, which tries
    every port. Each lock file names its holder's process.
*/
class SessionLock
{
public:
    ~SessionLock();

    /** The lock for an updater on these ports (empty: "Auto"), or null with holder set to a
        sentence naming the process that has it. */
    static std::unique_ptr<SessionLock> acquire (const juce::String& inputPort, const juce::String& outputPort,
                                                 juce::String& holder);

    /** The process id that holds the whole session, 0 when none or unknown. */
    static int sessionHolder();

    /** Where the lock files live. */
    static juce::File folder();

    /** A descriptor that becomes readable when another launch asks this holder to come to the
        front (a second window sends the holder SIGUSR1); -1 before the first acquire(). */
    static int raiseRequests();

    /** Whether such a request came since the last call; takes them all. Never blocks. */
    static bool takeRaiseRequests();

private:
    SessionLock() = default;

    class LockFile;
    std::vector<std::unique_ptr<LockFile>> files;

    JUCE_DECLARE_NON_COPYABLE (SessionLock)
};
