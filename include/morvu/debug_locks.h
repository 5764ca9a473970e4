// What the oops and panic paths switch: lock debugging, and the
// oops-printing state in which consoles are taken by force.
#pragma once

extern int debug_locks; // 1 while lock debugging is active
extern int debug_locks_silent;

// Turns lock debugging off once; 1 for the caller that did it.
int debug_locks_off();

// Entering raises oops_in_progress; leaving unblanks the consoles, lowers
// it and, at 0, wakes the kernel-log readers.
void oops_progress_toggle(bool yes);
