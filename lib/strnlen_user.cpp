// Length of a user string, aligned words at a time.
#include <morvu/uaccess.h>
#include <morvu/byteorder.h>
#include <morvu/word_at_a_time.h>

long strnlen_user(const char __user *str, long count)
{
    if (count <= 0)
        return 0;
    const unsigned long s = reinterpret_cast<unsigned long>(str);
    if (s >= USER_SPACE_END)
        return 0;
    unsigned long max = USER_SPACE_END - s;
    if (max > (unsigned long)count)
        max = (unsigned long)count;

    // From the aligned word; the bytes before str count as non-zero.
    const unsigned long align = s % 4;
    const char *p = str - align;
    max += align;
    long res = 0;
    u32 w;
    if (!__get_user_u32(&w, p))
        return 0;
    w = be32_to_cpu(w) | word_leading_bytes((unsigned int)align);
    for (;;) {
        if (word_has_zero(w))
            return res + word_zero_index(w) + 1 - (long)align;
        res += 4;
        if (max <= 4)
            break;
        max -= 4;
        if (!__get_user_u32(&w, p + res))
            return 0;
        w = be32_to_cpu(w);
    }
    res -= (long)align;
    // Past count: too long; otherwise the end of user memory came first.
    return res >= count ? count + 1 : 0;
}
