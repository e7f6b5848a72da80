/*
 * Puts its own clock in use above speed 1, otherwise the current one again.
 */
#include "SimulatedTime.h"

SimulatedTime::SimulatedTime (double speed) : clock (speed), inUse (speed > 1.0 ? clock : Clock::current()) {}
