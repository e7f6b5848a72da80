#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <semaphore.h>

/**
    The process's SIGINT and SIGTERM, for its front end. The handler only counts the signal (and
    wakes a deadline thread on SIGTERM); takePending() hands the signals over to whoever polls.

    SIGTERM must end the process even when the message thread no longer answers: unless this
    object is deleted within the grace time after one, the deadline thread logs what it can, runs
    the registered last words (restoring the terminal) and ends the process with _exit(143).

    One at a time; the previous handlers come back when it is deleted.
*/
class QuitSignals
{
public:
    enum class Signal
    {
        interrupt, ///< SIGINT: Ctrl-C
        terminate  ///< SIGTERM: the system or a supervisor
    };

    /** 130 after SIGINT, 143 after SIGTERM, as a shell reports a process ended by the signal. */
    static int exitStatusFor (Signal signal) { return signal == Signal::interrupt ? 130 : 143; }

    explicit QuitSignals (int terminateGraceMs = 5000);
    ~QuitSignals();

    /** The signals that arrived since the last call, SIGTERM first (it cannot wait). */
    std::vector<Signal> takePending();

    /** Async-signal-safe work to do before the deadline's _exit, e.g. restoring the terminal. */
    static void setLastWords (void (*lastWords)());

    /** Blocks until a signal arrives (true) or stopWaiting() is called (false). One waiter. */
    bool waitForSignal();
    void stopWaiting();

private:
    void watchDeadline();

    const int graceMs;
    struct sigaction previousTerminate
    {
    };
    struct sigaction previousInterrupt
    {
    };
    std::mutex lock;
    std::condition_variable ended;
    bool ending = false;
    std::thread deadline;

    QuitSignals (const QuitSignals&) = delete;
    QuitSignals& operator= (const QuitSignals&) = delete;
};

/** QuitSignals delivered on the message thread: onSignal is called for each signal, from a
    message that a thread of its own posts when a signal wakes it. Made and deleted on the
    message thread; a delivery still queued after deletion does nothing. */
class QuitSignalWatcher
{
public:
    explicit QuitSignalWatcher (std::function<void (QuitSignals::Signal)> onSignal);
    ~QuitSignalWatcher();

private:
    /** What a queued delivery reaches; signals is null once the watcher is gone. Message thread only. */
    struct Delivery
    {
        std::function<void (QuitSignals::Signal)> onSignal;
        QuitSignals* signals = nullptr;
    };

    QuitSignals signals;
    std::shared_ptr<Delivery> delivery;
    std::thread waker;

    JUCE_DECLARE_NON_COPYABLE (QuitSignalWatcher)
};
