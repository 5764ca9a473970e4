// Whole-buffer copies across the user boundary, and the zero test of an
// extensible user record's tail.
#include <morvu/uaccess.h>
#include <morvu/byteorder.h>
#include <morvu/word_at_a_time.h>
#include <morvu/string.h>
#include <morvu/errno.h>

unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
    unsigned long left = n;
    if (user_range_ok(from, n))
        left = raw_copy_from_user(to, from, n);
    if (left)
        memset(static_cast<char *>(to) + (n - left), 0, left);
    return left;
}

unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (!user_range_ok(to, n))
        return n;
    return raw_copy_to_user(to, from, n);
}

int check_zeroed_user(const void __user *from, size_t size)
{
    if (!size)
        return 1;
    // Whole aligned words; the bytes outside the range are masked off.
    const size_t align = reinterpret_cast<uintptr_t>(from) % 4;
    const char *p = static_cast<const char *>(from) - align;
    size += align;
    if (!user_range_ok(p, size))
        return -EFAULT;
    u32 val;
    if (!__get_user_u32(&val, p))
        return -EFAULT;
    val = be32_to_cpu(val) & ~word_leading_bytes((unsigned int)align);
    while (size > 4) {
        if (val)
            return 0;
        p += 4;
        size -= 4;
        if (!__get_user_u32(&val, p))
            return -EFAULT;
        val = be32_to_cpu(val);
    }
    if (size < 4)
        val &= word_leading_bytes((unsigned int)size);
    return val == 0;
}
