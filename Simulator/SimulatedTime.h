#pragma once

#include "support/Clock.h"

/**
    The time of a simulated world: for the object's life, a clock on which time runs speed times
    faster than real time is in use (Clock.h); at speed 1 the clock in use stays.

    Only a simulated instrument may run on it: a real one keeps real time. Make it before any
    thread that waits or measures starts, and end it after they have all ended.
*/
class SimulatedTime
{
public:
    explicit SimulatedTime (double speed);

    SimulatedTime (const SimulatedTime&) = delete;
    SimulatedTime& operator= (const SimulatedTime&) = delete;

private:
    ScaledClock clock;
    Clock::ScopedUse inUse;
};
