#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

/**
    What a thread that has nothing to do waits for: a wake from another thread, a time on the clock
    in use (Clock::current()) or a stop request to the thread it watches (juce::Thread's exit
    signal wakes it too).

    Wakes are counted, so that none is lost between looking at what may have changed and beginning
    to wait: take count() first, look, then wait from that count. A wake that came meanwhile ends
    the wait at once. Any thread may wake; one thread, the watched one, waits.
*/
class WakeSignal : private juce::Thread::Listener
{
public:
    using Count = std::uint64_t;

    explicit WakeSignal (juce::Thread& threadToWatch);
    ~WakeSignal() override;

    /** Ends the waits that began from an earlier count, and every wait from such a count later. */
    void wake();

    /** The wakes so far. */
    Count count() const;

    enum class Outcome
    {
        woken,        ///< a wake after the count waited from
        deadline,     ///< the clock in use reached the deadline
        stopRequested ///< the watched thread was asked to stop
    };

    /** Waits from the count until a later wake, the deadline on the clock in use, or a stop request. */
    Outcome waitUntil (Count seen, double deadlineMs);

    /** Waits from the count until a later wake or a stop request, however long that takes. */
    Outcome wait (Count seen);

private:
    void exitSignalSent() override { wake(); }
    Outcome waitFor (Count seen, const double* deadlineMs);

    juce::Thread& thread;
    mutable std::mutex mutex;
    std::condition_variable woken;
    Count wakes = 0;

    JUCE_DECLARE_NON_COPYABLE (WakeSignal)
};
