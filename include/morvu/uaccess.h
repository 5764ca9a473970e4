// Reading and writing user memory. User memory is the range below
// USER_SPACE_END; a range is checked against it and nothing else before
// the access, and a fault inside it is caught by the exception table, so
// these return an error or a short count instead of crashing. Callers may
// sleep while a fault is served.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <asm/uaccess.h>

#define __user

#ifndef USER_SPACE_END
#define USER_SPACE_END 0xc0000000ul
#endif

inline bool user_range_ok(const void __user *addr, unsigned long n)
{
    const unsigned long a = reinterpret_cast<unsigned long>(addr);
    return a < USER_SPACE_END && n <= USER_SPACE_END - a;
}

// Both return the bytes NOT copied; the uncopied tail of a copy from user
// memory is zeroed, so the caller never sees stale data.
unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);

// Bytes not cleared.
inline unsigned long clear_user(void __user *to, unsigned long n)
{
    return user_range_ok(to, n) ? raw_clear_user(to, n) : n;
}

// 1 when all size bytes are zero, 0 when not, -EFAULT.
int check_zeroed_user(const void __user *from, size_t size);
// The string's length, count when it did not end within count bytes (no
// terminator stored then), or -EFAULT.
long strncpy_from_user(char *dst, const char __user *src, long count);
// As strncpy_from_user, into an object obj of cache that holds dst.
struct kmem_cache;
long strncpy_from_user_object(const kmem_cache *cache, const void *obj, char *dst, const char __user *src,
                              long count);
// The length with the terminator; above count when the string is longer;
// 0 on a fault or outside user memory.
long strnlen_user(const char __user *str, long count);

// pagefault_disable, pagefault_enable and pagefault_disabled: <morvu/sched.h>.
