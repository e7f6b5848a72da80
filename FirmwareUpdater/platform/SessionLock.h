#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

/**
    One updater per user session, window and terminal alike, and every program of ours that sends
    to an instrument (the toolbox's inquire, send and report) under the same rule, so that two
    of them never poll and send to the same instrument at once. The locks are files under
    $XDG_RUNTIME_DIR/quarn7-updater (else the user's own state folder), held with flock: they end
    with the process, however it ends.

    The folder must be this user's and no one else's (mode 0700; one of the user's own with a
    looser mode is tightened), is opened without following a link, and every lock file in it is
    opened without following a link, without blocking and only as a regular file of the user's:
    a runtime folder that others can write to can neither redirect a lock nor plant one.

    An updater on "Auto" ports holds the whole session. One bound to a named input and output
    holds the session shared and those two ports alone, so that a production line can run one
    bound updater per instrument side by side; it cannot run beside an "Auto" one, which tries
    every port. A program that only sends to a named output holds the session shared and that
    output. Who holds a lock is asked of the kernel's lock table, never taken from a file: the
    number each lock file holds is for people only.
*/
class SessionLock
{
public:
    ~SessionLock();

    /** The lock for an updater on these ports (empty: "Auto"), or null with holder set to a
        sentence naming the process that has it (or why the locks cannot be taken). */
    static std::unique_ptr<SessionLock> acquire (const juce::String& inputPort, const juce::String& outputPort,
                                                 juce::String& holder);

    /** The lock for a program that sends to that output only and listens to no input. */
    static std::unique_ptr<SessionLock> acquireOutput (const juce::String& outputPort, juce::String& holder);

    /** Asks the updater holding the whole session to come to the front (a second window's
        launch): sends it SIGUSR1 only when the kernel names it as the lock's holder and it is
        this program, run by this user. False when there is no such process. */
    static bool raiseSessionHolder();

    /** Where the lock files live. */
    static juce::File folder();

    /** A descriptor that becomes readable when another launch asks this holder to come to the
        front (a second window sends the holder SIGUSR1); -1 before the first acquire(). */
    static int raiseRequests();

    /** Whether such a request came since the last call; takes them all. Never blocks. */
    static bool takeRaiseRequests();

private:
    SessionLock() = default;

    struct Wanted;
    static std::unique_ptr<SessionLock> take (const std::vector<Wanted>& wanted, juce::String& holder);

    class LockFile;
    std::vector<std::unique_ptr<LockFile>> files;

    JUCE_DECLARE_NON_COPYABLE (SessionLock)
};
