#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/**
    Stops a thread by request and never by force: asks it to stop (which also ends its wait() and
    every stop-aware sleep), then waits for it to end for as long as that takes. A thread killed
    in the middle of its work would leave its locks held and its objects half changed, and the
    object it runs on could be freed or started again under it.

    A thread that has not ended after noticeMs of real time is late: whenLate is called once, on
    the waiting thread, with the milliseconds waited so far, and the wait goes on.

    Returns the milliseconds of real time the stop took (0 for a thread that was not running).
*/
double stopThreadPatiently (juce::Thread& thread, int noticeMs = 0,
                            const std::function<void (int waitedMs)>& whenLate = {});
