// Test-side control of the host user-memory primitives
// (seam_uaccess.cpp): user accesses that touch the fault window fault.
#pragma once
#include <morvu/types.h>

// Accesses touching [base, base + len) fault; a null base turns it off.
void seam_set_user_fault_range(const void *base, size_t len);
// Accesses fault at and beyond this address (null: never).
void seam_set_user_fault(const void *from);
