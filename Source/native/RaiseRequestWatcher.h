#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <thread>

/**
    Brings the session's window to the front when a second launch asks for it (SessionLock's raise
    requests). A thread of its own sleeps until a request or the watcher's end wakes it and hands
    each request to the message thread: nothing wakes in between. Requests that come together are
    one. Made and deleted on the message thread, after SessionLock::acquire(); a request still
    queued after deletion does nothing.
*/
class RaiseRequestWatcher
{
public:
    explicit RaiseRequestWatcher (std::function<void()> raise);
    ~RaiseRequestWatcher();

private:
    void waitForRequests();

    /** What a queued request reaches; raise is empty once the watcher is gone. Message thread only. */
    struct Delivery
    {
        std::function<void()> raise;
    };

    std::shared_ptr<Delivery> delivery;
    int stopPipe[2] = {-1, -1};
    std::thread waiter;

    JUCE_DECLARE_NON_COPYABLE (RaiseRequestWatcher)
};
