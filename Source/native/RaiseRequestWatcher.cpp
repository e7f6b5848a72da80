/*
 * Sleeps in poll() on SessionLock's request descriptor and on a pipe of its own, and turns
 * requests into raise() calls on the message thread. The destructor ends the sleep through the
 * pipe.
 */
#include "RaiseRequestWatcher.h"

#include "platform/SessionLock.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

RaiseRequestWatcher::RaiseRequestWatcher (std::function<void()> raise) : delivery (std::make_shared<Delivery>())
{
    delivery->raise = std::move (raise);

    // Without a request descriptor or a pipe no thread starts, and the destructor has nothing to
    // join.
    if (SessionLock::raiseRequests() >= 0 && ::pipe (stopPipe) == 0)
        waiter = std::thread ([this] { waitForRequests(); });
}

RaiseRequestWatcher::~RaiseRequestWatcher()
{
    if (waiter.joinable())
    {
        const char stop = 's';
        [[maybe_unused]] const auto written = ::write (stopPipe[1], &stop, 1);
        waiter.join();
    }

    for (const int end : stopPipe)
        if (end >= 0)
            ::close (end);

    // Cleared once the thread has ended; messages still queued share the delivery and find it
    // empty.
    delivery->raise = nullptr;
}

void RaiseRequestWatcher::waitForRequests()
{
    pollfd waitingFor[] = {{SessionLock::raiseRequests(), POLLIN, 0}, {stopPipe[0], POLLIN, 0}};

    for (;;)
    {
        if (::poll (waitingFor, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;

            return;
        }

        // Looked at before the requests, so a stop wins when both are ready.
        if (waitingFor[1].revents != 0)
            return;

        if (SessionLock::takeRaiseRequests())
            juce::MessageManager::callAsync (
                [target = delivery]
                {
                    if (target->raise != nullptr)
                        target->raise();
                });
    }
}
