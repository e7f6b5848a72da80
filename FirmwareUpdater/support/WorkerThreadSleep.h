#pragma once

/**
    Sleeps for the given time of the clock in use (Clock::current()) on the calling thread, but
    wakes as soon as that thread is asked to stop (juce::Thread::signalThreadShouldExit, as
    stopThreadPatiently does). On a thread that is not a juce::Thread there is no stop request
    and the full time is slept.

    Returns true when the full time was slept, false when the thread was asked to stop.
*/
bool sleepUnlessStopRequested (int milliseconds);

/** Sleeps for the full time of the clock in use, whatever stop request comes meanwhile: for the
    few waits that nothing may cut short. */
void sleepOnClock (int milliseconds);

/** True when the calling thread is a juce::Thread that has been asked to stop. */
bool currentThreadShouldStop();
