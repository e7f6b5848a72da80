#pragma once

#include <chrono>

/**
    The one source of time for the updater and its simulator: now, and the real moment at which
    a time on the clock comes. Every wait and every measured duration of the engine, the port
    selector, the sender, the simulator and the front ends goes through the clock in use.

    The product runs on the real clock. The simulator, the tests and the fault campaign may run a
    scaled clock, on which speed milliseconds pass per real millisecond: every duration keeps its
    ratio to every other one while a whole update takes a fraction of the time.

    Choose the clock with use() before any thread that waits or measures starts, and keep it
    until they have all ended.
*/
class Clock
{
public:
    using RealTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    /** Milliseconds since an arbitrary start; never goes back. */
    virtual double nowMs() const = 0;

    /** The real moment at which this clock shows clockMs. */
    virtual RealTime realTimeAt (double clockMs) const = 0;

    /** The clock in use: the real one unless use() chose another. */
    static Clock& current();

    /** Puts clock in use (null: the real clock). The clock must outlive its use. */
    static void use (Clock* clock);

    /** Puts a clock in use for the object's life, then the one before. */
    class ScopedUse;
};

/** Real time. */
class RealClock : public Clock
{
public:
    double nowMs() const override;
    RealTime realTimeAt (double clockMs) const override;
};

/** Time that runs speed times faster than real time, from the moment it is made. */
class ScaledClock : public Clock
{
public:
    explicit ScaledClock (double speed);

    double nowMs() const override;
    RealTime realTimeAt (double clockMs) const override;
    double getSpeed() const { return speed; }

private:
    const double speed;
    const RealTime realStart;
    const double startMs; ///< the real clock's reading at realStart, so that both read alike at first
};

class Clock::ScopedUse
{
public:
    explicit ScopedUse (Clock& clock);
    ~ScopedUse();

    ScopedUse (const ScopedUse&) = delete;
    ScopedUse& operator= (const ScopedUse&) = delete;

private:
    Clock* previous;
};
