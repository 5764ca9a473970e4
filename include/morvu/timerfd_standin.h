// Stand-in for timer file descriptors until they exist: a wall-clock change
// has no descriptor to cancel.
#pragma once

void timerfd_notify_clock_set();
