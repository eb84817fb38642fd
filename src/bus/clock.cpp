/*
 * One host clock for all callers, built on first use.
 */
#include "bus/clock.h"

const HostClock& HostClock::instance() {
    static const HostClock clock;
    return clock;
}
