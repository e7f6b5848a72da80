#include "QuitSignalWatcher.h"

#include <atomic>

namespace
{
std::atomic<bool> quitSignalled{false};
static_assert (std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void noteQuitSignal (int)
{
    quitSignalled.store (true);
}

constexpr int pollIntervalMs = 50;
} // namespace

QuitSignalWatcher::QuitSignalWatcher (std::function<void()> onQuit) : onQuitRequest (std::move (onQuit))
{
    quitSignalled.store (false);

    struct sigaction action
    {
    };
    action.sa_handler = noteQuitSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;

    sigaction (SIGTERM, &action, &previousTerminate);
    sigaction (SIGINT, &action, &previousInterrupt);

    startTimer (pollIntervalMs);
}

QuitSignalWatcher::~QuitSignalWatcher()
{
    stopTimer();
    sigaction (SIGTERM, &previousTerminate, nullptr);
    sigaction (SIGINT, &previousInterrupt, nullptr);
}

void QuitSignalWatcher::timerCallback()
{
    if (quitSignalled.exchange (false) && onQuitRequest != nullptr)
        onQuitRequest();
}
