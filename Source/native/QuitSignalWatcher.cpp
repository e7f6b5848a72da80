#include "QuitSignalWatcher.h"

#include "FirmwarePackages.h"
#include "Logging.h"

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

void noteQuitSignal (int signalNumber)
{
    if (signalNumber == SIGTERM)
    {
        // Package discovery runs on the message thread, which only sees the signal after it.
        FirmwarePackages::setStopRequested (true);
        pendingTerminates.fetch_add (1);
        sem_post (&wakeDeadline);
    }
    else
    {
        pendingInterrupts.fetch_add (1);
    }
}

constexpr int pollIntervalMs = 50;
constexpr int lastLogLineLimitMs = 500;
} // namespace

QuitSignals::QuitSignals (int terminateGraceMs) : graceMs (terminateGraceMs)
{
    pendingInterrupts = 0;
    pendingTerminates = 0;
    FirmwarePackages::setStopRequested (false);
    sem_init (&wakeDeadline, 0, 0);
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
    sigaction (SIGTERM, &previousTerminate, nullptr);
    sigaction (SIGINT, &previousInterrupt, nullptr);

    {
        const std::lock_guard<std::mutex> guard (lock);
        ending = true;
    }

    ended.notify_all();
    sem_post (&wakeDeadline);
    deadline.join();
    sem_destroy (&wakeDeadline);
}

std::vector<QuitSignals::Signal> QuitSignals::takePending()
{
    std::vector<Signal> taken;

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

    _exit (exitStatusFor (Signal::terminate));
}

QuitSignalWatcher::QuitSignalWatcher (std::function<void (QuitSignals::Signal)> onSignalToCall)
    : onSignal (std::move (onSignalToCall))
{
    startTimer (pollIntervalMs);
}

QuitSignalWatcher::~QuitSignalWatcher()
{
    stopTimer();
}

void QuitSignalWatcher::timerCallback()
{
    for (auto signal : signals.takePending())
        if (onSignal != nullptr)
            onSignal (signal);
}
