// Stand-in for the process core's task exit until it exists.
#pragma once

// Ends the current task with the signal after an oops.
[[noreturn]] void die_after_oops(int sig);
// The "oops_limit" setting (0: none) and the oopses counted so far.
extern unsigned int oops_limit;
extern unsigned int oops_count;
// Ends the whole thread group with the exit code (a signal number for a
// fatal signal).
[[noreturn]] void thread_group_exit(int code);
