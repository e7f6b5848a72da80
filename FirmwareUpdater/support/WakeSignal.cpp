#include "support/WakeSignal.h"

#include "support/Clock.h"

WakeSignal::WakeSignal (juce::Thread& threadToWatch) : thread (threadToWatch)
{
    thread.addListener (this);
}

// Removing the listener waits for an exit signal being sent (the thread's listener list holds its
// lock while calling), so no wake reaches a signal that is gone.
WakeSignal::~WakeSignal()
{
    thread.removeListener (this);
}

void WakeSignal::wake()
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        ++wakes;
    }

    woken.notify_all();
}

WakeSignal::Count WakeSignal::count() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return wakes;
}

WakeSignal::Outcome WakeSignal::waitUntil (Count seen, double deadlineMs)
{
    return waitFor (seen, &deadlineMs);
}

WakeSignal::Outcome WakeSignal::wait (Count seen)
{
    return waitFor (seen, nullptr);
}

WakeSignal::Outcome WakeSignal::waitFor (Count seen, const double* deadlineMs)
{
    const auto& clock = Clock::current();
    std::unique_lock<std::mutex> lock (mutex);

    // The stop flag is set before the exit signal wakes: looked at under the lock, it cannot be
    // missed between this look and the wait.
    for (;;)
    {
        if (thread.threadShouldExit())
            return Outcome::stopRequested;

        if (wakes != seen)
            return Outcome::woken;

        if (deadlineMs == nullptr)
        {
            woken.wait (lock);
            continue;
        }

        // A real wait may end a little before the clock shows the deadline: the wait is never short.
        if (clock.nowMs() >= *deadlineMs)
            return Outcome::deadline;

        woken.wait_until (lock, clock.realTimeAt (*deadlineMs));
    }
}
