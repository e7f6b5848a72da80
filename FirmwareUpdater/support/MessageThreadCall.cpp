#include "support/MessageThreadCall.h"

#include <juce_events/juce_events.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace
{
/** What the waiting thread and the posted message share; it lives as long as either holds it. */
struct PendingCall
{
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> function;
    bool started = false;
    bool withdrawn = false;
    bool done = false;
    bool stopRequested = false;
};

class PendingCallMessage : public juce::CallbackMessage
{
public:
    explicit PendingCallMessage (std::shared_ptr<PendingCall> pendingCall) : call (std::move (pendingCall)) {}

    // A message dropped without running (the queue was shut down or refused it) must release its
    // caller, or the caller would wait for ever.
    ~PendingCallMessage() override
    {
        std::function<void()> dropped;
        {
            const std::lock_guard<std::mutex> lock (call->mutex);

            if (call->started || call->withdrawn)
                return;

            call->withdrawn = true;
            dropped = std::move (call->function);
        }
        call->changed.notify_all();
    }

    void messageCallback() override
    {
        std::function<void()> function;
        {
            const std::lock_guard<std::mutex> lock (call->mutex);

            if (call->withdrawn)
                return;

            call->started = true;
            function = std::move (call->function);
        }

        function();
        function = nullptr;

        {
            const std::lock_guard<std::mutex> lock (call->mutex);
            call->done = true;
        }
        call->changed.notify_all();
    }

private:
    std::shared_ptr<PendingCall> call;
};

/** Wakes the waiting thread when it is asked to stop. Removing the listener waits for a call in
    progress, so the listener never runs after it is gone. */
class StopRequestWaker : public juce::Thread::Listener
{
public:
    StopRequestWaker (juce::Thread* threadToWatch, std::shared_ptr<PendingCall> pendingCall)
        : thread (threadToWatch), call (std::move (pendingCall))
    {
        if (thread != nullptr)
            thread->addListener (this);
    }

    ~StopRequestWaker() override
    {
        if (thread != nullptr)
            thread->removeListener (this);
    }

    void exitSignalSent() override
    {
        {
            const std::lock_guard<std::mutex> lock (call->mutex);
            call->stopRequested = true;
        }
        call->changed.notify_all();
    }

    /** True when the thread had been asked to stop before the listener was in place. */
    bool stopAlreadyRequested() const { return thread != nullptr && thread->threadShouldExit(); }

private:
    juce::Thread* thread;
    std::shared_ptr<PendingCall> call;

    JUCE_DECLARE_NON_COPYABLE (StopRequestWaker)
};
} // namespace

bool callOnMessageThreadUnlessStopped (std::function<void()> function)
{
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        function();
        return true;
    }

    auto call = std::make_shared<PendingCall>();
    call->function = std::move (function);

    StopRequestWaker waker (juce::Thread::getCurrentThread(), call);

    if (waker.stopAlreadyRequested())
        return false;

    (new PendingCallMessage (call))->post();

    std::function<void()> withdrawnFunction;
    std::unique_lock<std::mutex> lock (call->mutex);
    call->changed.wait (lock, [&] { return call->done || call->withdrawn || call->stopRequested; });

    if (! call->started && ! call->withdrawn)
    {
        // Withdrawn before it began: the message may still be queued, but it will find the flag
        // and do nothing. The function's captures are released here, on the caller's thread.
        call->withdrawn = true;
        withdrawnFunction = std::move (call->function);
        return false;
    }

    call->changed.wait (lock, [&] { return call->done || call->withdrawn; });
    return call->done;
}
