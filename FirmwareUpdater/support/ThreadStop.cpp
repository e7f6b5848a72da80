/*
 * Signals the thread first and then waits without a limit, reporting lateness once on the way.
 */
#include "support/ThreadStop.h"

double stopThreadPatiently (juce::Thread& thread, int noticeMs, const std::function<void (int waitedMs)>& whenLate)
{
    const auto started = juce::Time::getMillisecondCounterHiRes();

    // The flag is set before notify, so a thread woken from wait() finds it.
    thread.signalThreadShouldExit();
    thread.notify();

    if (!thread.isThreadRunning())
        return 0.0;

    if (whenLate && !thread.waitForThreadToExit (noticeMs))
        whenLate ((int)(juce::Time::getMillisecondCounterHiRes() - started));

    thread.waitForThreadToExit (-1);
    return juce::Time::getMillisecondCounterHiRes() - started;
}
