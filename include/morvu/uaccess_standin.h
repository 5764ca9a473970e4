// User-memory copies used before the architecture's copy routines exist.
// Each returns the bytes not copied; strnlen_user returns 0 on a fault.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

#define __user

// Whether [addr, addr + size) lies in the user half. Host builds test with
// their own memory, which the user-copy seam checks instead.
inline bool access_ok(const void __user *addr, unsigned long size)
{
#ifdef MORVU_HOST
    (void)addr;
    (void)size;
    return true;
#else
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    return a + size >= a && a + size <= 0xc0000000ul;
#endif
}

unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);
long strnlen_user(const char __user *s, long n);

// Page faults taken while the counter is raised fail instead of sleeping.
void pagefault_disable();
void pagefault_enable();
bool pagefault_disabled();
