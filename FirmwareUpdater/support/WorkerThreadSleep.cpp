/*
 * Sleeps towards a deadline on the clock in use, either in full or until the current juce::Thread
 * is asked to stop.
 */
#include "support/WorkerThreadSleep.h"

#include "support/Clock.h"
#include "support/WakeSignal.h"

#include <juce_core/juce_core.h>

#include <thread>

void sleepOnClock (int milliseconds)
{
    const auto& clock = Clock::current();
    const auto deadlineMs = clock.nowMs() + milliseconds;

    // The real sleep may end before the clock shows the deadline, so the clock is asked again.
    while (clock.nowMs() < deadlineMs)
        std::this_thread::sleep_until (clock.realTimeAt (deadlineMs));
}

bool sleepUnlessStopRequested (int milliseconds)
{
    const auto& clock = Clock::current();
    const auto deadlineMs = clock.nowMs() + milliseconds;
    auto* thread = juce::Thread::getCurrentThread();

    if (thread == nullptr)
    {
        sleepOnClock (milliseconds);
        return true;
    }

    if (milliseconds <= 0)
        return !thread->threadShouldExit();

    // Nothing else wakes this signal: only the stop request ends the sleep early.
    WakeSignal stopRequest (*thread);
    // waitUntil looks at the stop flag first, so a request made before the signal existed still
    // gives false.
    return stopRequest.waitUntil (stopRequest.count(), deadlineMs) != WakeSignal::Outcome::stopRequested;
}

bool currentThreadShouldStop()
{
    auto* thread = juce::Thread::getCurrentThread();
    return thread != nullptr && thread->threadShouldExit();
}
