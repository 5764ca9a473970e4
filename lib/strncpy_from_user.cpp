// Bounded copy of a user string, a word at a time.
#include <morvu/uaccess.h>
#include <morvu/byteorder.h>
#include <morvu/word_at_a_time.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/usercopy.h>
#include "../mm/usercopy_window.h"

namespace {

// The word's bytes at any alignment, first byte the most significant.
__always_inline void store_word_bytes(u32 w, char *to)
{
    to[0] = (char)(w >> 24);
    to[1] = (char)(w >> 16);
    to[2] = (char)(w >> 8);
    to[3] = (char)w;
}

// The rest of the copy from res on, byte-wise or by unaligned words: a
// misaligned destination, the bytes after the whole words, or a word that
// faulted (a fault may only be its far end). max counts from res.
noinline long copy_rest(char *dst, const char __user *src, long count, unsigned long max, long res)
{
    while (max >= 4) {
        u32 w;
        // A fault may only be the word's far end: go on byte by byte.
        if (!__get_user_u32(&w, src + res))
            break;
        w = be32_to_cpu(w);
        if (word_has_zero(w)) {
            // No user byte after the terminator reaches the destination.
            const unsigned int idx = word_zero_index(w);
            store_word_bytes(w & word_leading_bytes(idx), dst + res);
            return res + idx;
        }
        store_word_bytes(w, dst + res);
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

// The copy once the range and the destination have passed their checks:
// src is below USER_SPACE_END, count is positive and max is count or the
// bytes left below the user limit, whichever is less.
__always_inline long copy_string(char *dst, const char __user *src, long count, unsigned long max)
{
    // The word loops walk the source; the destination is at a fixed
    // distance from it.
    const char __user *at = src;
    const long to_dst = dst - src;
    // An aligned destination (a name buffer) takes whole words.
    if (!(reinterpret_cast<uintptr_t>(dst) & 3)) {
        for (unsigned long words = max / 4; words != 0;) {
            u32 w;
            __get_user_u32_or(w, at, word_fault);
            w = be32_to_cpu(w);
            char *const to = const_cast<char *>(at) + to_dst;
            const u32 marks = word_zero_marks(w);
            if (marks != 0) {
                // The bytes before the first zero byte are kept.
                const unsigned int z = word_zero_bits(w, marks);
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
    const long res = at - src;
    return copy_rest(dst, src, count, max - (unsigned long)res, res);
}

// Bytes below the user limit from src, at most count; 0 when src is not
// user memory.
__always_inline unsigned long user_room(const char __user *src, long count)
{
    const unsigned long s = reinterpret_cast<unsigned long>(src);
    if (s >= USER_SPACE_END)
        return 0;
    const unsigned long max = USER_SPACE_END - s;
    return max > (unsigned long)count ? (unsigned long)count : max;
}

} // namespace

// The address-taken local is the fetched word: no buffer to guard.
__unguarded long strncpy_from_user(char *dst, const char __user *src, long count)
{
    if (count <= 0)
        return 0;
    const unsigned long max = user_room(src, count);
    if (!max)
        return -EFAULT;
    __check_object_size(dst, (unsigned long)count, false);
    return copy_string(dst, src, count, max);
}

// A destination inside the object's window needs no other check, so the
// usual copy makes no call; any other takes the general one with its
// report.
__unguarded long strncpy_from_user_object(const kmem_cache *cache, const void *obj, char *dst, const char __user *src,
                                          long count)
{
    if (count <= 0)
        return 0;
    const unsigned long max = user_room(src, count);
    if (!max)
        return -EFAULT;
    if (!slab_object_window_holds(cache, obj, dst, (unsigned long)count))
        return strncpy_from_user(dst, src, count);
    return copy_string(dst, src, count, max);
}
