// Host user-memory primitives. A test may set a fault window: every user
// byte inside it faults. Otherwise the big-endian build runs the
// processor's own copy routines and loads, which take real faults through
// the exception table (the test installs the fault handler), while other
// hosts copy plainly within a user limit that tests may lower.
#include <asm/uaccess.h>
#include <morvu/string.h>
#include "seam_uaccess.h"

unsigned long seam_user_overreads;

namespace {
uintptr_t fault_lo, fault_hi; // [lo, hi); lo 0: no window
uintptr_t space_lo, space_hi; // user space [lo, hi); hi 0: everywhere
uintptr_t guard_lo, guard_hi; // a record reads may not run past; hi 0: none

// Bytes of [p, p + n) that lie before the fault window or the end of the
// user space; all of them when the range misses both.
unsigned long user_ok(const void *ptr, unsigned long n, bool read = false)
{
    const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    if (read && guard_hi && p >= guard_lo && p < guard_hi && n > guard_hi - p)
        seam_user_overreads++;
    if (n && space_hi) {
        if (p < space_lo || p >= space_hi)
            return 0;
        if (n > space_hi - p)
            n = space_hi - p;
    }
    if (!fault_lo || p + n <= fault_lo || p >= fault_hi)
        return n;
    return p >= fault_lo ? 0 : fault_lo - p;
}

#if !defined(__powerpc__)
// A word read may pass the end of the test's buffer, as the real load
// passes the end of a string: the sanitizer must not see it.
__attribute__((no_sanitize("address"))) void read_bytes(void *to, const void *from, unsigned long n)
{
    auto *d = static_cast<volatile unsigned char *>(to);
    auto *s = static_cast<const volatile unsigned char *>(from);
    for (unsigned long i = 0; i < n; i++)
        d[i] = s[i];
}
#endif
} // namespace

void seam_set_user_fault_range(const void *base, size_t len)
{
    fault_lo = len ? reinterpret_cast<uintptr_t>(base) : 0;
    fault_hi = fault_lo + len;
}

void seam_set_user_space(const void *base, size_t len)
{
    space_lo = reinterpret_cast<uintptr_t>(base);
    space_hi = len ? space_lo + len : 0;
}

void seam_set_user_record(const void *base, size_t len)
{
    guard_lo = reinterpret_cast<uintptr_t>(base);
    guard_hi = len ? guard_lo + len : 0;
}

void seam_set_user_fault(const void *from) { seam_set_user_fault_range(from, ~reinterpret_cast<uintptr_t>(from)); }

#if defined(__powerpc__)
extern "C" unsigned long boot_copy_tofrom_user(void *to, const void *from, unsigned long n);
extern "C" unsigned long boot_clear_user(void *addr, unsigned long n);
unsigned long __copy_tofrom_user(void *to, const void *from, unsigned long n)
{
    return boot_copy_tofrom_user(to, from, n);
}
unsigned long __arch_clear_user(void *addr, unsigned long n) { return boot_clear_user(addr, n); }
#else
unsigned long seam_user_space_end = ~0ul;
#endif

unsigned long raw_copy_from_user(void *to, const void *from, unsigned long n)
{
    const unsigned long ok = user_ok(from, n, true);
#if defined(__powerpc__)
    if (ok == n)
        return arch_raw_copy_from_user(to, from, n);
#endif
    memcpy(to, from, ok);
    return n - ok;
}

unsigned long raw_copy_to_user(void *to, const void *from, unsigned long n)
{
    const unsigned long ok = user_ok(to, n);
#if defined(__powerpc__)
    if (ok == n)
        return arch_raw_copy_to_user(to, from, n);
#endif
    memcpy(to, from, ok);
    return n - ok;
}

unsigned long raw_clear_user(void *addr, unsigned long n)
{
    const unsigned long ok = user_ok(addr, n);
#if defined(__powerpc__)
    if (ok == n)
        return arch_raw_clear_user(addr, n);
#endif
    memset(addr, 0, ok);
    return n - ok;
}

bool __get_user_u32(u32 *val, const void *addr)
{
    if (user_ok(addr, 4, true) < 4) {
        *val = 0;
        return false;
    }
#if defined(__powerpc__)
    return arch_get_user_u32(val, addr);
#else
    read_bytes(val, addr, 4);
    return true;
#endif
}

bool __get_user_u8(u8 *val, const void *addr)
{
    if (user_ok(addr, 1, true) < 1) {
        *val = 0;
        return false;
    }
#if defined(__powerpc__)
    return arch_get_user_u8(val, addr);
#else
    read_bytes(val, addr, 1);
    return true;
#endif
}
