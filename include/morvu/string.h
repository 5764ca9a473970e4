// String and memory functions. They keep their C names (and C linkage) since
// the compiler and the C dependencies call them; host test builds rename
// the ones the C library also has (tests/host/seam/host_names.h).
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

extern "C" {
// Processor-tuned; the architecture provides them.
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t len);
char *strchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strrchr(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
char *strcpy(char *dst, const char *src);
char *stpcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
char *strcat(char *dst, const char *src);
char *strncat(char *dst, const char *src, size_t count);
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t count);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *s, const char *set);
char *strsep(char **s, const char *delim);
char *strstr(const char *haystack, const char *needle);
char *strnstr(const char *haystack, const char *needle, size_t len);
void *memscan(void *area, int c, size_t size);
int bcmp(const void *a, const void *b, size_t count);
}

// The kernel is built freestanding, so the compiler calls memcpy and memset
// even for a few bytes of constant size; the builtins expand those inline and
// still call the processor-tuned routines for the rest. Hosted builds (the
// host tests) have the builtins already.
// Only constant sizes take the builtins: the compiler takes the builtins'
// pointers as never null, and a zero-length copy from a null pointer is
// common; other sizes call the routines, whose declarations promise nothing.
// (Through functions taking void pointers, as memcpy's own callers pass.)
[[gnu::always_inline]] inline void *memcpy_inline(void *dst, const void *src, size_t n)
{
    if (!__builtin_constant_p(n))
        return (memcpy)(dst, src, n);
    return n ? __builtin_memcpy(dst, src, n) : dst;
}
[[gnu::always_inline]] inline void *memset_inline(void *s, int c, size_t n)
{
    if (!__builtin_constant_p(n))
        return (memset)(s, c, n);
    return n ? __builtin_memset(s, c, n) : s;
}
#if !__STDC_HOSTED__
#define memcpy(dst, src, n) memcpy_inline((dst), (src), (n))
#define memset(s, c, n) memset_inline((s), (c), (n))
#endif

// Fixed-size equality tests. GCC calls memcmp for these even at a constant
// size, and on this core it assumes strict alignment, so byte loads are all
// it would inline: the operands' alignment is tested once and the bytes are
// compared a word or a halfword at a time where both allow it. Meant for
// small constant sizes (addresses and keys), where the loops unroll.
using mem_word_alias = u32 __attribute__((may_alias));
using mem_half_alias = u16 __attribute__((may_alias));

[[gnu::always_inline]] inline bool mem_equal(const void *a, const void *b, size_t n)
{
    const u8 *x = static_cast<const u8 *>(a), *y = static_cast<const u8 *>(b);
    const uintptr_t align = reinterpret_cast<uintptr_t>(x) | reinterpret_cast<uintptr_t>(y);
    size_t i = 0;
    u32 diff = 0;
    if (!(align & 3)) {
        for (; i + 4 <= n; i += 4)
            diff |= *reinterpret_cast<const mem_word_alias *>(x + i) ^ *reinterpret_cast<const mem_word_alias *>(y + i);
    }
    if (!(align & 1)) {
        for (; i + 2 <= n; i += 2)
            diff |= (u32)(*reinterpret_cast<const mem_half_alias *>(x + i) ^
                          *reinterpret_cast<const mem_half_alias *>(y + i));
    }
    for (; i < n; i++)
        diff |= (u32)(x[i] ^ y[i]);
    return !diff;
}

// A small fixed-size copy (a received header into a local record, say) a
// word at a time where both ends allow it, as they usually do, else as
// the halfwords or bytes the alignment leaves.
[[gnu::always_inline]] inline void mem_copy_aligned(void *dst, const void *src, size_t n)
{
    const uintptr_t align = reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src);
    // The compiler's own expansion, told the alignment found: its word or
    // halfword moves, unrolled (a loop of such moves it would take for a
    // copy of unknown alignment and expand byte by byte).
    if (!(align & 3))
        __builtin_memcpy(__builtin_assume_aligned(dst, 4), __builtin_assume_aligned(src, 4), n);
    else if (!(align & 1))
        __builtin_memcpy(__builtin_assume_aligned(dst, 2), __builtin_assume_aligned(src, 2), n);
    else
        __builtin_memcpy(dst, src, n);
}

// The n bytes at a are all zero.
[[gnu::always_inline]] inline bool mem_is_zero(const void *a, size_t n)
{
    const u8 *x = static_cast<const u8 *>(a);
    size_t i = 0;
    u32 bits = 0;
    if (!(reinterpret_cast<uintptr_t>(x) & 3)) {
        for (; i + 4 <= n; i += 4)
            bits |= *reinterpret_cast<const mem_word_alias *>(x + i);
    }
    if (!(reinterpret_cast<uintptr_t>(x) & 1)) {
        for (; i + 2 <= n; i += 2)
            bits |= *reinterpret_cast<const mem_half_alias *>(x + i);
    }
    for (; i < n; i++)
        bits |= x[i];
    return !bits;
}

// Copies with an explicit destination size: the count of characters copied,
// or -E2BIG when src was cut (dest then holds count - 1 characters and a
// terminator; nothing is written when count is 0).
[[nodiscard]] ssize_t strscpy(char *dest, const char *src, size_t count);
[[nodiscard]] ssize_t strscpy_pad(char *dest, const char *src, size_t count);
// First byte within count that is c or the terminator, else s + count.
char *bounded_strchr_or_end(const char *s, size_t count, int c);
char *skip_spaces(const char *s);
char *strim(char *s);
void *memchr_inv(const void *area, int c, size_t size);
// The index of the first of the n aligned words at w that is not all ones,
// or n: erased flash checked sixteen words ANDed a step, about two
// instructions a word.
inline size_t mem_ones_words(const u32 *w, size_t n)
{
    const u32 *p = w;
    for (const u32 *end = w + (n & ~size_t{15}); p != end; p += 16) {
        if ((p[0] & p[1] & p[2] & p[3] & p[4] & p[5] & p[6] & p[7] & p[8] & p[9] & p[10] & p[11] & p[12] & p[13] &
             p[14] & p[15]) != 0xffffffff)
            break;
    }
    for (const u32 *end = w + n; p != end && *p == 0xffffffff;)
        p++;
    return (size_t)(p - w);
}
void *memset32(u32 *area, u32 value, size_t count);
void *memset64(u64 *area, u64 value, size_t count);
char *strreplace(char *s, char old, char repl);
bool sysfs_streq(const char *a, const char *b);
int match_string(const char *const *array, size_t n, const char *string);
int __sysfs_match_string(const char *const *array, size_t n, const char *string);
#define sysfs_match_string(a, s) __sysfs_match_string(a, ARRAY_SIZE(a), s)
[[noreturn]] void fortify_panic(const char *name);

// Zeroing of key material that the compiler may not drop as a dead store.
inline void memzero_explicit(void *s, size_t count)
{
    memset(s, 0, count);
    __asm__ __volatile__("" : : "r"(s) : "memory");
}

