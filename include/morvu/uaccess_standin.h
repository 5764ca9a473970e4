// User-memory copies used before the architecture's copy routines exist.
// Each returns the bytes not copied; strnlen_user returns 0 on a fault.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

#define __user

unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);
long strnlen_user(const char __user *s, long n);

// Page faults taken while the counter is raised fail instead of sleeping.
void pagefault_disable();
void pagefault_enable();
bool pagefault_disabled();
