#include "WorkerThreadSleep.h"

#include <juce_core/juce_core.h>

namespace
{
/** Wakes a sleeping thread when it is asked to stop. Removing the listener waits for a call in
    progress (the thread's listener list holds its lock while calling), so the event outlives it. */
class ExitSignalWaker : public juce::Thread::Listener
{
public:
    explicit ExitSignalWaker (juce::Thread& threadToWatch) : thread (threadToWatch) { thread.addListener (this); }
    ~ExitSignalWaker() override { thread.removeListener (this); }

    void exitSignalSent() override { event.signal(); }

    /** False when woken by a stop request. */
    bool waitFor (int milliseconds)
    {
        // The stop flag is set before the listeners are called: checking it after adding the
        // listener closes the gap in which a request could otherwise be missed.
        if (thread.threadShouldExit())
            return false;

        event.wait (milliseconds);
        return ! thread.threadShouldExit();
    }

private:
    juce::Thread& thread;
    juce::WaitableEvent event;

    JUCE_DECLARE_NON_COPYABLE (ExitSignalWaker)
};
} // namespace

bool sleepUnlessStopRequested (int milliseconds)
{
    auto* thread = juce::Thread::getCurrentThread();

    if (thread == nullptr)
    {
        if (milliseconds > 0)
            juce::Thread::sleep (milliseconds);

        return true;
    }

    if (milliseconds <= 0)
        return ! thread->threadShouldExit();

    ExitSignalWaker waker (*thread);
    return waker.waitFor (milliseconds);
}

bool currentThreadShouldStop()
{
    auto* thread = juce::Thread::getCurrentThread();
    return thread != nullptr && thread->threadShouldExit();
}
