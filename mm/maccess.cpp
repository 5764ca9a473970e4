// The no-fault copies. Kernel reads go in 8-, 4-, 2- and 1-byte units of
// single accesses; user copies use the block copy, whose faults stop it at
// its fix-up.
#include <morvu/maccess.h>
#include <morvu/errno.h>
#include <morvu/uaccess.h>
#include <morvu/sched.h>

#include <morvu/usercopy.h>

namespace {

constexpr unsigned long KERNEL_BASE = 0xc0000000ul;

// The destination is kernel memory the caller owns; only the source may
// fault.
int copy_units(u8 *d, unsigned long s, size_t n)
{
    u32 a, b;
    for (; n >= 8; n -= 8, s += 8, d += 8) {
        if (ppc_load_nofault_u32(s, &a) || ppc_load_nofault_u32(s + 4, &b))
            return -EFAULT;
        __builtin_memcpy(d, &a, 4);
        __builtin_memcpy(d + 4, &b, 4);
    }
    if (n >= 4) {
        if (ppc_load_nofault_u32(s, &a))
            return -EFAULT;
        __builtin_memcpy(d, &a, 4);
        n -= 4, s += 4, d += 4;
    }
    if (n >= 2) {
        if (ppc_load_nofault_u16(s, &a))
            return -EFAULT;
        u16 h = static_cast<u16>(a);
        __builtin_memcpy(d, &h, 2);
        n -= 2, s += 2, d += 2;
    }
    if (n) {
        if (ppc_load_nofault_u8(s, &a))
            return -EFAULT;
        *d = static_cast<u8>(a);
    }
    return 0;
}

// The source is kernel memory the caller owns; only the destination may
// fault.
int store_units(unsigned long d, const u8 *s, size_t n)
{
    u32 a, b;
    for (; n >= 8; n -= 8, s += 8, d += 8) {
        __builtin_memcpy(&a, s, 4);
        __builtin_memcpy(&b, s + 4, 4);
        if (ppc_store_nofault_u32(d, a) || ppc_store_nofault_u32(d + 4, b))
            return -EFAULT;
    }
    if (n >= 4) {
        __builtin_memcpy(&a, s, 4);
        if (ppc_store_nofault_u32(d, a))
            return -EFAULT;
        n -= 4, s += 4, d += 4;
    }
    if (n >= 2) {
        u16 h;
        __builtin_memcpy(&h, s, 2);
        if (ppc_store_nofault_u16(d, h))
            return -EFAULT;
        n -= 2, s += 2, d += 2;
    }
    if (n && ppc_store_nofault_u8(d, *s))
        return -EFAULT;
    return 0;
}

} // namespace

long kernel_write_nofault(void *dst, const void *src, size_t size)
{
    pagefault_disable();
    int err = store_units(reinterpret_cast<unsigned long>(dst), static_cast<const u8 *>(src), size);
    pagefault_enable();
    return err;
}

long kernel_string_copy_nofault(char *dst, const void *unsafe_src, long count)
{
    if (count <= 0)
        return 0;
    unsigned long src = reinterpret_cast<unsigned long>(unsafe_src);
    if (src < KERNEL_BASE)
        return -ERANGE;
    pagefault_disable();
    long i = 0;
    u32 c;
    do {
        if (ppc_load_nofault_u8(src + (unsigned long)i, &c)) {
            dst[i] = 0;
            pagefault_enable();
            return -EFAULT;
        }
        dst[i++] = static_cast<char>(c);
    } while (c && i < count);
    // A string cut at count ends with a terminator in its last byte.
    dst[i - 1] = 0;
    pagefault_enable();
    return i;
}

long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
    if (reinterpret_cast<unsigned long>(src) < KERNEL_BASE)
        return -ERANGE;
    pagefault_disable();
    int err = copy_units(static_cast<u8 *>(dst), reinterpret_cast<unsigned long>(src), size);
    pagefault_enable();
    return err;
}

namespace {

// One copy between user memory and a kernel buffer the caller owns.
long user_copy_nofault(void *dst, const void *src, size_t size, const void *user, const void *kernel,
                       bool to_user)
{
    if (!user_range_ok(user, size))
        return -EFAULT;
    __check_object_size(kernel, size, to_user);
    pagefault_disable();
    unsigned long left = __copy_tofrom_user(dst, src, size);
    pagefault_enable();
    return left ? -EFAULT : 0;
}

} // namespace

long copy_from_user_nofault(void *dst, const void *src, size_t size)
{
    return user_copy_nofault(dst, src, size, src, dst, false);
}

long copy_to_user_nofault(void *dst, const void *src, size_t size)
{
    return user_copy_nofault(dst, src, size, dst, src, true);
}
