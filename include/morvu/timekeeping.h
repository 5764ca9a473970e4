// The monotonic clock, in nanoseconds since start-up.
#pragma once

long long ktime_get_ns();
