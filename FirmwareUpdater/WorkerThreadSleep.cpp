#include "WorkerThreadSleep.h"

#include "Clock.h"

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{
/** Wakes a sleeping thread when it is asked to stop. Removing the listener waits for a call in
    progress (the thread's listener list holds its lock while calling), so the waker outlives it. */
class ExitSignalWaker : public juce::Thread::Listener
{
public:
    explicit ExitSignalWaker (juce::Thread& threadToWatch) : thread (threadToWatch) { thread.addListener (this); }
    ~ExitSignalWaker() override { thread.removeListener (this); }

    void exitSignalSent() override
    {
        {
            const std::lock_guard<std::mutex> guard (mutex);
            signalled = true;
        }

        woken.notify_all();
    }

    /** False when woken by a stop request. */
    bool waitUntil (const Clock& clock, double deadlineMs)
    {
        // The stop flag is set before the listeners are called: checking it after adding the
        // listener closes the gap in which a request could otherwise be missed.
        if (thread.threadShouldExit())
            return false;

        std::unique_lock<std::mutex> lock (mutex);

        // A real wait may end a little before the clock shows the deadline: the sleep is never short.
        while (!signalled && clock.nowMs() < deadlineMs)
            woken.wait_until (lock, clock.realTimeAt (deadlineMs));

        return !thread.threadShouldExit();
    }

private:
    juce::Thread& thread;
    std::mutex mutex;
    std::condition_variable woken;
    bool signalled = false;

    JUCE_DECLARE_NON_COPYABLE (ExitSignalWaker)
};
} // namespace

bool sleepUnlessStopRequested (int milliseconds)
{
    const auto& clock = Clock::current();
    const auto deadlineMs = clock.nowMs() + milliseconds;
    auto* thread = juce::Thread::getCurrentThread();

    if (thread == nullptr)
    {
        while (clock.nowMs() < deadlineMs)
            std::this_thread::sleep_until (clock.realTimeAt (deadlineMs));

        return true;
    }

    if (milliseconds <= 0)
        return !thread->threadShouldExit();

    ExitSignalWaker waker (*thread);
    return waker.waitUntil (clock, deadlineMs);
}

bool currentThreadShouldStop()
{
    auto* thread = juce::Thread::getCurrentThread();
    return thread != nullptr && thread->threadShouldExit();
}
