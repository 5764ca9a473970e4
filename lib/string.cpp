// Portable string functions. Bytes compare as unsigned values and case is
// folded through the Latin-1 table; no locale exists.
#include <morvu/string.h>
#include <morvu/ctype.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/kernel.h>

namespace {

// Reads a word that may extend past the end of the string (never past its
// page): the sanitizer would see bytes beyond the object, so it is told not
// to check this one load.
__attribute__((no_sanitize("address"))) u32 read_word_at_a_time(const char *p)
{
    u32 w;
    // Copying through memcpy() lets p have any alignment; the caller must see to it that the four
    // bytes do not cross into another page.
    __builtin_memcpy(&w, p, sizeof(w));
    return w;
}

constexpr u32 ONES = 0x01010101u, HIGHS = 0x7f7f7f7fu;

// Subtracting one makes a zero byte borrow and sets its top bit, while ~(w | HIGHS) drops bytes
// whose top bit was already set. The borrow can also mark a 0x01 byte just above a zero one, as in
// 0x00000100, so the result tells only whether a zero byte exists, not where.
inline bool has_zero_byte(u32 w) { return ((w - ONES) & ~(w | HIGHS)) != 0; }

// Index, in memory order, of the first zero byte of a word known to hold one.
inline unsigned first_zero_byte(u32 w)
{
    // Adding 0x7f to the low seven bits of a byte sets its top bit unless they are all zero, and
    // never carries into the next byte, so m holds 0x80 exactly at the zero bytes. In
    // little-endian order the bytes 'a', 'b', 0, 'c' give 0x00800000, and 23 trailing zeros / 8 is
    // index 2. A word without a zero byte would make m 0, for which the bit count is undefined.
    u32 m = ~(((w & HIGHS) + HIGHS) | w | HIGHS);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return static_cast<unsigned>(__builtin_clz(m)) / 8;
#else
    return static_cast<unsigned>(__builtin_ctz(m)) / 8;
#endif
}

// Keeps the bytes before memory position n.
inline u32 keep_bytes(u32 w, unsigned n)
{
    if (n == 0)
        return 0;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return w & ~(0xffffffffu >> (8 * n));
#else
    // A shift by 32 is undefined, so n == 4 has its own case. For n == 2 the mask is 0xffff, the
    // first two bytes in memory.
    return n == 4 ? w : w & ((1u << (8 * n)) - 1);
#endif
}

} // namespace

size_t strlen(const char *s)
{
    const char *p = s;
    while (*p)
        p++;
    return (size_t)(p - s);
}

size_t strnlen(const char *s, size_t max)
{
    size_t n = 0;
    // The bound is tested before the byte is read, so s[max] is never touched.
    while (n < max && s[n])
        n++;
    return n;
}

int strcmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
    }
}

// Running out of n counts as equal, and so does an n of 0.
int strncmp(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        unsigned char ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
    }
    return 0;
}

int strcasecmp(const char *a, const char *b)
{
    int ca, cb;
    do {
        ca = __tolower((unsigned char)*a++);
        cb = __tolower((unsigned char)*b++);
    } while (ca == cb && ca != 0);
    return ca - cb;
}

int strncasecmp(const char *a, const char *b, size_t len)
{
    unsigned char ca = 0, cb = 0;
    if (!len)
        return 0;
    do {
        ca = (unsigned char)*a++;
        cb = (unsigned char)*b++;
        if (!ca || !cb)
            break;
        // In a do-while, continue jumps to the --len test, so equal bytes skip the folding but are
        // still counted.
        if (ca == cb)
            continue;
        ca = __tolower(ca);
        cb = __tolower(cb);
        if (ca != cb)
            break;
    } while (--len);
    return (int)ca - (int)cb;
}

// The match is tested before the end of the string, so a c of 0 finds the terminator instead of
// giving null.
char *strchr(const char *s, int c)
{
    for (; *s != (char)c; s++)
        if (!*s)
            return nullptr;
    return const_cast<char *>(s);
}

char *strchrnul(const char *s, int c)
{
    while (*s && *s != (char)c)
        s++;
    return const_cast<char *>(s);
}

char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    do {
        if (*s == (char)c)
            last = s;
    } while (*s++);
    return const_cast<char *>(last);
}

char *strnchr(const char *s, size_t count, int c)
{
    while (count--) {
        // As the match comes before the end test, searching for 0 finds a terminator that lies
        // within count.
        if (*s == (char)c)
            return const_cast<char *>(s);
        if (*s++ == '\0')
            break;
    }
    return nullptr;
}

char *bounded_strchr_or_end(const char *s, size_t count, int c)
{
    while (count-- && *s && *s != (char)c)
        s++;
    return const_cast<char *>(s);
}

char *strcpy(char *dst, const char *src)
{
    char *d = dst;
    while ((*d++ = *src++))
        ;
    return dst;
}

// Returns the address of the terminator, not the start, so another copy can be appended there
// without a strlen().
char *stpcpy(char *dst, const char *src)
{
    while ((*dst = *src++))
        dst++;
    return dst;
}

char *strncpy(char *dst, const char *src, size_t n)
{
    char *d = dst;
    while (n) {
        // Once src reaches its terminator it stays there, so the rest of the n bytes fill with
        // zeros. A source of n or more characters leaves dst without a terminator.
        if ((*d = *src))
            src++;
        d++;
        n--;
    }
    return dst;
}

char *strcat(char *dst, const char *src)
{
    strcpy(dst + strlen(dst), src);
    return dst;
}

char *strncat(char *dst, const char *src, size_t count)
{
    if (count) {
        char *d = dst + strlen(dst);
        // Both ways out leave d where the terminator belongs: on the copied zero, or just after
        // count characters. In the second case count + 1 bytes are written from the old terminator
        // on.
        while (count-- && (*d = *src++))
            d++;
        *d = '\0';
    }
    return dst;
}

size_t strlcpy(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    if (size) {
        size_t n = len >= size ? size - 1 : len;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    // The full source length is returned even after a cut, so a result of size or more means
    // truncation. src must be terminated, however small size is.
    return len;
}

size_t strlcat(char *dst, const char *src, size_t count)
{
    size_t dsize = strlen(dst);
    size_t len = strlen(src);
    size_t res = dsize + len;
    // The existing string must fit the buffer: anything else is a caller bug.
    BUG_ON(dsize >= count);
    dst += dsize;
    // From here count is the room from the old terminator on. Appending "cdef" to "ab" with a
    // count of 5 leaves 3, so len drops from 4 to 2, dst becomes "abcd" and 6 is returned.
    count -= dsize;
    if (len >= count)
        len = count - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
    return res;
}

// Returns the length without the terminator, or -E2BIG if the string was cut. A count of 0 or
// above INT_MAX also gives -E2BIG, with nothing written.
ssize_t strscpy(char *dest, const char *src, size_t count)
{
    size_t max = count;
    size_t res = 0;

    if (count == 0 || WARN_ON_ONCE(count > (size_t)INT_MAX))
        return -E2BIG;

    // An unaligned source is read word-wise only up to the end of its page.
    if ((uintptr_t)src & 3) {
        // At page offset 4094 the limit is 2, so no word is loaded. An aligned word cannot
        // straddle a page and needs no limit.
        size_t limit = 4096 - ((uintptr_t)src & 4095);
        if (limit < max)
            max = limit;
    }
    while (max >= sizeof(u32)) {
        u32 c = read_word_at_a_time(src + res);
        if (has_zero_byte(c)) {
            unsigned pos = first_zero_byte(c);
            // Clearing the bytes from the terminator on keeps whatever follows the source string
            // out of dest. The whole word is still stored, which fits because max is at least 4.
            c = keep_bytes(c, pos);
            __builtin_memcpy(dest + res, &c, sizeof(c));
            return (ssize_t)(res + pos);
        }
        __builtin_memcpy(dest + res, &c, sizeof(c));
        res += sizeof(u32);
        count -= sizeof(u32);
        max -= sizeof(u32);
    }
    // This loop runs on count, not max, so a source that hit its page limit continues byte by
    // byte. A count of 3 with "abc" stores all three, then the cut leaves "ab".
    while (count) {
        char c = src[res];
        dest[res] = c;
        if (!c)
            return (ssize_t)res;
        res++;
        count--;
    }
    // Cut: the last byte written becomes the terminator.
    if (res)
        dest[res - 1] = '\0';
    return -E2BIG;
}

ssize_t strscpy_pad(char *dest, const char *src, size_t count)
{
    ssize_t written = strscpy(dest, src, count);
    // With count - 1 characters the terminator is already the last byte. Otherwise a count of 8
    // and "abc" clears the 4 bytes from index 4.
    if (written < 0 || (size_t)written == count - 1)
        return written;
    memset(dest + written + 1, 0, count - (size_t)written - 1);
    return written;
}

size_t strspn(const char *s, const char *accept)
{
    const char *p = s;
    // The test of *p is needed because strchr() finds the terminator of accept when asked for 0,
    // and the scan would run past the end of s.
    while (*p && strchr(accept, *p))
        p++;
    return (size_t)(p - s);
}

size_t strcspn(const char *s, const char *reject)
{
    const char *p = s;
    while (*p && !strchr(reject, *p))
        p++;
    return (size_t)(p - s);
}

char *strpbrk(const char *s, const char *set)
{
    for (; *s; s++)
        if (strchr(set, *s))
            return const_cast<char *>(s);
    return nullptr;
}

// Overwrites the delimiter in place and moves *s past it, or sets *s to null after the last token,
// so the next call returns null. Adjacent delimiters give empty tokens: "a,,b" yields "a", "" and
// "b".
char *strsep(char **s, const char *delim)
{
    char *start = *s;
    if (!start)
        return nullptr;
    char *end = strpbrk(start, delim);
    if (end)
        *end++ = '\0';
    *s = end;
    return start;
}

char *skip_spaces(const char *s)
{
    while (isspace(*s))
        s++;
    return const_cast<char *>(s);
}

char *strim(char *s)
{
    size_t size = strlen(s);
    if (!size)
        return s;
    char *end = s + size - 1;
    // If the string is all blanks, end stops one before s and end[1] then clears s[0].
    while (end >= s && isspace(*end))
        end--;
    end[1] = '\0';
    // The result may point inside s, so a caller that frees the buffer must keep the original
    // pointer.
    return skip_spaces(s);
}

char *strstr(const char *haystack, const char *needle)
{
    size_t l2 = strlen(needle);
    if (!l2)
        return const_cast<char *>(haystack);
    size_t l1 = strlen(haystack);
    // l1 counts the characters left from haystack, so memcmp() never reads past its terminator.
    while (l1 >= l2) {
        l1--;
        if (!memcmp(haystack, needle, l2))
            return const_cast<char *>(haystack);
        haystack++;
    }
    return nullptr;
}

char *strnstr(const char *haystack, const char *needle, size_t len)
{
    size_t l2 = strlen(needle);
    if (!l2)
        return const_cast<char *>(haystack);
    // Only len bounds this search: a terminator in haystack does not stop it, so len bytes must be
    // readable.
    while (len >= l2) {
        len--;
        if (!memcmp(haystack, needle, l2))
            return const_cast<char *>(haystack);
        haystack++;
    }
    return nullptr;
}

void *memchr(const void *s, int c, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(s);
    for (; n; n--, p++)
        if (*p == (unsigned char)c)
            return const_cast<unsigned char *>(p);
    return nullptr;
}

void *memscan(void *area, int c, size_t size)
{
    unsigned char *p = static_cast<unsigned char *>(area);
    while (size && *p != (unsigned char)c) {
        p++;
        size--;
    }
    // Without a match this is area + size, where memchr() gives null.
    return p;
}

int bcmp(const void *a, const void *b, size_t count)
{
    return memcmp(a, b, count);
}

namespace {
void *check_bytes8(const u8 *start, u8 value, unsigned int bytes)
{
    while (bytes) {
        if (*start != value)
            return const_cast<u8 *>(start);
        start++;
        bytes--;
    }
    return nullptr;
}
} // namespace

void *memchr_inv(const void *area, int c, size_t size)
{
    const u8 *start = static_cast<const u8 *>(area);
    const u8 value = (u8)c;
    if (size <= 16)
        return check_bytes8(start, value, (unsigned)size);

    u64 value64 = value;
    // Doubling the pattern three times fills the word: 0xab becomes 0xabab, then 0xabababab, then
    // all eight bytes.
    value64 |= value64 << 8;
    value64 |= value64 << 16;
    value64 |= value64 << 32;

    unsigned prefix = (uintptr_t)start % 8;
    if (prefix) {
        // A start 5 bytes past an 8-byte boundary needs 3 single bytes to reach the next one.
        prefix = 8 - prefix;
        if (void *r = check_bytes8(start, value, prefix))
            return r;
        start += prefix;
        size -= prefix;
    }
    size_t words = size / 8;
    while (words) {
        u64 w;
        __builtin_memcpy(&w, start, 8);
        // The word compare only shows that some byte differs; the byte check finds the first one.
        if (w != value64)
            return check_bytes8(start, value, 8);
        start += 8;
        words--;
    }
    return check_bytes8(start, value, (unsigned)(size % 8));
}

void *memset32(u32 *area, u32 value, size_t count)
{
    for (size_t i = 0; i < count; i++)
        area[i] = value;
    return area;
}

void *memset64(u64 *area, u64 value, size_t count)
{
    for (size_t i = 0; i < count; i++)
        area[i] = value;
    return area;
}

char *strreplace(char *s, char old, char repl)
{
    for (; *s; ++s)
        if (*s == old)
            *s = repl;
    // s has moved by now, so the caller gets the address of the terminator, not the start.
    return s;
}

bool sysfs_streq(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    // Equal here means both strings ended together. Otherwise one final newline on either side is
    // forgiven: "on" matches "on\n" but not "on\n\n".
    if (*a == *b)
        return true;
    if (!*a && *b == '\n' && !b[1])
        return true;
    if (*a == '\n' && !a[1] && !*b)
        return true;
    return false;
}

int match_string(const char *const *array, size_t n, const char *string)
{
    for (size_t i = 0; i < n; i++) {
        // A null entry ends the table before n is reached.
        if (!array[i])
            break;
        if (!strcmp(array[i], string))
            return (int)i;
    }
    return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *string)
{
    for (size_t i = 0; i < n; i++) {
        if (!array[i])
            break;
        if (sysfs_streq(array[i], string))
            return (int)i;
    }
    return -EINVAL;
}

void fortify_panic(const char *name)
{
    printk(KERN_EMERG "detected buffer overflow in %s\n", name);
    BUG();
}
