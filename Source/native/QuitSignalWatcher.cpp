/*
 * Carries SIGINT and SIGTERM from the signal handler to a callback on the message thread, and puts
 * a time limit on the end of the process after SIGTERM. The handler is given no object, so it
 * works on file-wide counters and semaphores. One semaphore wakes the watcher's thread, which
 * posts a message that empties the counters through takePending(). The other wakes
 * watchDeadline(), which ends the process unless the destructor sets ending in time.
 */
#include "QuitSignalWatcher.h"

#include "packages/FirmwarePackages.h"
#include "support/Logging.h"

#include <chrono>
#include <future>
#include <unistd.h>

namespace
{
std::atomic<int> pendingInterrupts{0};
std::atomic<int> pendingTerminates{0};
std::atomic<void (*)()> lastWordsBeforeExit{nullptr};
static_assert (std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free counters");

sem_t wakeDeadline;
sem_t wakeDelivery;
std::atomic<bool> deliveryEnding{false};

void noteQuitSignal (int signalNumber)
{
    if (signalNumber == SIGTERM)
    {
        // Package discovery runs on the message thread, which only sees the signal after it.
        FirmwarePackages::setStopRequested (true);
        // Counted before the posts, so that a thread they wake finds the signal already in its
        // counter.
        pendingTerminates.fetch_add (1);
        sem_post (&wakeDeadline);
    }
    else
    {
        pendingInterrupts.fetch_add (1);
    }

    sem_post (&wakeDelivery);
}

constexpr int lastLogLineLimitMs = 500;
} // namespace

QuitSignals::QuitSignals (int terminateGraceMs) : graceMs (terminateGraceMs)
{
    // Counters, flags and semaphores must be ready before the handlers are installed below, as a
    // signal may come right after.
    pendingInterrupts = 0;
    pendingTerminates = 0;
    FirmwarePackages::setStopRequested (false);
    deliveryEnding = false;
    sem_init (&wakeDeadline, 0, 0);
    sem_init (&wakeDelivery, 0, 0);
    deadline = std::thread ([this] { watchDeadline(); });

    struct sigaction action
    {
    };
    action.sa_handler = noteQuitSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;

    sigaction (SIGTERM, &action, &previousTerminate);
    sigaction (SIGINT, &action, &previousInterrupt);
}

QuitSignals::~QuitSignals()
{
    // The handlers go first, because noteQuitSignal posts to the semaphores destroyed below.
    sigaction (SIGTERM, &previousTerminate, nullptr);
    sigaction (SIGINT, &previousInterrupt, nullptr);

    {
        const std::lock_guard<std::mutex> guard (lock);
        ending = true;
    }

    // The deadline thread may be in either of its two waits: the notification ends the grace time,
    // the post ends the sleep before it.
    ended.notify_all();
    sem_post (&wakeDeadline);
    deadline.join();
    sem_destroy (&wakeDeadline);
    sem_destroy (&wakeDelivery);
}

bool QuitSignals::waitForSignal()
{
    while (sem_wait (&wakeDelivery) != 0)
        continue;

    return ! deliveryEnding;
}

void QuitSignals::stopWaiting()
{
    deliveryEnding = true;
    sem_post (&wakeDelivery);
}

std::vector<QuitSignals::Signal> QuitSignals::takePending()
{
    std::vector<Signal> taken;

    // exchange() reads and clears in one step, so a signal arriving meanwhile is kept for the next
    // call. One SIGTERM and two SIGINTs give terminate, interrupt, interrupt.
    for (int count = pendingTerminates.exchange (0); count > 0; --count)
        taken.push_back (Signal::terminate);

    for (int count = pendingInterrupts.exchange (0); count > 0; --count)
        taken.push_back (Signal::interrupt);

    return taken;
}

void QuitSignals::setLastWords (void (*lastWords)())
{
    lastWordsBeforeExit = lastWords;
}

void QuitSignals::watchDeadline()
{
    while (sem_wait (&wakeDeadline) != 0)
        continue;

    std::unique_lock<std::mutex> guard (lock);

    // True means the destructor has begun, either before the wait or during it; false means the
    // grace time ran out.
    if (ending || ended.wait_for (guard, std::chrono::milliseconds (graceMs), [this] { return ending; }))
        return;

    // The log may be held by the thread that no longer answers: the last line gets a limit.
    auto lastLine = std::async (std::launch::async,
                                []
                                {
                                    tfu_log ("No clean end within the grace time after SIGTERM: the process ends now");
                                    tfu_log_stop();
                                });
    lastLine.wait_for (std::chrono::milliseconds (lastLogLineLimitMs));

    if (auto* lastWords = lastWordsBeforeExit.load())
        lastWords();

    // _exit also skips the destructor of lastLine, which would wait for a log call that is still
    // stuck.
    _exit (exitStatusFor (Signal::terminate));
}

QuitSignalWatcher::QuitSignalWatcher (std::function<void (QuitSignals::Signal)> onSignalToCall)
    : delivery (std::make_shared<Delivery>())
{
    delivery->onSignal = std::move (onSignalToCall);
    delivery->signals = &signals;

    // Sleeps until a signal comes, then hands it to the message thread: nothing wakes in between.
    waker = std::thread (
        [this, target = delivery]
        {
            while (signals.waitForSignal())
                juce::MessageManager::callAsync (
                    [target]
                    {
                        if (target->signals == nullptr)
                            return;

                        // The callback may delete the watcher, which nulls target->signals: the
                        // check before each call then drops the rest.
                        for (auto signal : target->signals->takePending())
                            if (target->onSignal != nullptr && target->signals != nullptr)
                                target->onSignal (signal);
                    });
        });
}

QuitSignalWatcher::~QuitSignalWatcher()
{
    signals.stopWaiting();
    waker.join();
    delivery->signals = nullptr;
}
