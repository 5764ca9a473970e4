// Bounded copy of a user string, a word at a time.
#include <morvu/uaccess.h>
#include <morvu/byteorder.h>
#include <morvu/word_at_a_time.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/usercopy.h>

namespace {

// cache is the cache of the object obj that holds dst, or none: then dst
// takes the general check.
__always_inline long copy_string(const kmem_cache *cache, const void *obj, char *dst, const char __user *src,
                                 long count)
{
    if (count <= 0)
        return 0;
    const unsigned long s = reinterpret_cast<unsigned long>(src);
    if (s >= USER_SPACE_END)
        return -EFAULT;
    unsigned long max = USER_SPACE_END - s;
    if (max > (unsigned long)count)
        max = (unsigned long)count;
    if (cache)
        slab_object_usercopy_check(cache, obj, dst, (unsigned long)count, false);
    else
        __check_object_size(dst, (unsigned long)count, false);

    long res = 0;
    // The word loops walk the source; the destination is at a fixed
    // distance from it.
    const char __user *at = src;
    const long to_dst = dst - src;
    // An aligned destination (a name buffer) takes whole words.
    if (!(reinterpret_cast<uintptr_t>(dst) & 3)) {
        // The zero test's constants stay in registers across the loop
        // (built afresh they cost two instructions each a word).
        u32 ones_neg = 0xfefefeffu, highs = 0x7f7f7f7fu;
        asm("" : "+r"(ones_neg), "+r"(highs));
        for (unsigned long words = max / 4; words != 0;) {
            u32 w;
            __get_user_u32_or(w, at, word_fault);
            w = be32_to_cpu(w);
            char *const to = const_cast<char *>(at) + to_dst;
            if (((w + ones_neg) & ~(w | highs)) != 0) {
                // The exact zero test with the held constant marks only the
                // top bits of zero bytes: z is the bit count of the bytes
                // before the first, which are kept.
                const unsigned int z = (unsigned int)__builtin_clz(~(((w & highs) + highs) | (w | highs)));
                const u32 v = cpu_to_be32(w & ~(0xffffffffu >> z));
                __builtin_memcpy(__builtin_assume_aligned(to, 4), &v, 4);
                return (at - src) + z / 8;
            }
            const u32 v = cpu_to_be32(w);
            __builtin_memcpy(__builtin_assume_aligned(to, 4), &v, 4);
            at += 4;
            if (--words == 0)
                break;
        }
    }
word_fault:
    // Where the whole words stopped: at their end, or at a faulting one.
    res = at - src;
    max -= (unsigned long)res;
    while (max >= 4) {
        u32 w;
        // A fault may only be the word's far end: go on byte by byte.
        if (!__get_user_u32(&w, src + res))
            break;
        w = be32_to_cpu(w);
        if (word_has_zero(w)) {
            // No user byte after the terminator reaches the destination.
            const unsigned int idx = word_zero_index(w);
            put_unaligned<u32>(cpu_to_be32(w & word_leading_bytes(idx)), dst + res);
            return res + idx;
        }
        put_unaligned<u32>(cpu_to_be32(w), dst + res);
        res += 4;
        max -= 4;
    }
    while (max > 0) {
        u8 c;
        if (!__get_user_u8(&c, src + res))
            return -EFAULT;
        dst[res] = (char)c;
        if (!c)
            return res;
        res++;
        max--;
    }
    // Out of room: the caller's limit, or the end of user memory.
    return res >= count ? res : -EFAULT;
}

} // namespace

// The address-taken local is the fetched word: no buffer to guard.
__unguarded long strncpy_from_user(char *dst, const char __user *src, long count)
{
    return copy_string(nullptr, nullptr, dst, src, count);
}

__unguarded long strncpy_from_user_object(const kmem_cache *cache, const void *obj, char *dst, const char __user *src,
                                          long count)
{
    return copy_string(cache, obj, dst, src, count);
}
