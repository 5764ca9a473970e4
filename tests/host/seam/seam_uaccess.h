// Test-side control of the host user-memory primitives
// (seam_uaccess.cpp): user accesses that touch the fault window fault.
#pragma once
#include <morvu/types.h>

// Accesses touching [base, base + len) fault; a null base turns it off.
void seam_set_user_fault_range(const void *base, size_t len);
// Accesses fault at and beyond this address (null: never).
void seam_set_user_fault(const void *from);
// Only [base, base + len) is user memory: every access outside it faults
// (len 0: everything is).
void seam_set_user_space(const void *base, size_t len);
// Reads that start inside [base, base + len) and run past its end are
// counted in seam_user_overreads (len 0: none are).
void seam_set_user_record(const void *base, size_t len);
extern unsigned long seam_user_overreads;
