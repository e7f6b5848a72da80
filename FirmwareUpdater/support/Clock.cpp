/*
 * Keeps one process-wide pointer to the clock in use, null standing for the real clock, and
 * converts between steady_clock moments and clock readings in milliseconds. The pointer is atomic,
 * but the clock it names is not owned.
 */
#include "support/Clock.h"

#include <atomic>

namespace
{
using Milliseconds = std::chrono::duration<double, std::milli>;

RealClock& realClock()
{
    static RealClock clock;
    return clock;
}

std::atomic<Clock*>& clockInUse()
{
    static std::atomic<Clock*> clock{nullptr};
    return clock;
}

double realNowMs()
{
    return Milliseconds (std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

Clock& Clock::current()
{
    auto* clock = clockInUse().load();
    return clock != nullptr ? *clock : realClock();
}

void Clock::use (Clock* clock)
{
    clockInUse() = clock;
}

// exchange stores the new clock and fetches the old one in a single step; nested scopes must end
// in reverse order.
Clock::ScopedUse::ScopedUse (Clock& clock) : previous (clockInUse().exchange (&clock)) {}

Clock::ScopedUse::~ScopedUse()
{
    clockInUse() = previous;
}

double RealClock::nowMs() const
{
    return realNowMs();
}

Clock::RealTime RealClock::realTimeAt (double clockMs) const
{
    return RealTime (std::chrono::duration_cast<RealTime::duration> (Milliseconds (clockMs)));
}

ScaledClock::ScaledClock (double clockSpeed)
    : speed (clockSpeed > 0.0 ? clockSpeed : 1.0), realStart (std::chrono::steady_clock::now()),
      startMs (Milliseconds (realStart.time_since_epoch()).count())
{
}

double ScaledClock::nowMs() const
{
    return startMs + Milliseconds (std::chrono::steady_clock::now() - realStart).count() * speed;
}

Clock::RealTime ScaledClock::realTimeAt (double clockMs) const
{
    // At speed 10 with startMs 1000, clock time 1500 comes 50 real milliseconds after realStart.
    return realStart + std::chrono::duration_cast<RealTime::duration> (Milliseconds ((clockMs - startMs) / speed));
}
