// Stand-in for the process core's task exit until it exists.
#pragma once

// Ends the current task with the signal after an oops.
[[noreturn]] void die_after_oops(int sig);
