// The value handlers behind /proc/sys files: text in and out of the kernel
// buffer the registry passes. They run in the reading or writing task and
// may sleep; plain variables are read and stored without locks.
#include <morvu/bpf.h>
#include <morvu/sysctl.h>
#include <morvu/bitmap.h>
#include <morvu/ctype.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/jump_label.h>
#include <morvu/kernel.h>
#include <morvu/kstrtox.h>
#include <morvu/mutex.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/reboot.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include "sysctl_internal.h"

// Moves values between text and kernel variables, one read or write call at a time. A plain
// handler picks an engine (int vector, single unsigned int, unsigned long vector or string); the
// numeric engines walk the text and keep *lenp and *ppos, and for int types a converter moves one
// value and applies its limits. handler_arg1 and handler_arg2 carry optional pointers to a minimum
// and a maximum. Handlers that must act on a change usually run a plain handler on a copy of the
// entry aimed at a local variable, then act once the write has succeeded.
constinit const int sysctl_vals[SYSCTL_VALS_COUNT] = {-1, 0, 1, 2, 4, 100, 200, 1000, 3000, INT_MAX};
constinit int sysctl_writes_strict = 1;

namespace {

constexpr int WRITES_WARN = 0, WRITES_STRICT = 1; // and -1, legacy: silent
// Text of one write call that the number handlers look at.
constexpr size_t WRITE_TEXT_MAX = 4095;
// Room for a number: 21 characters and a NUL.
constexpr size_t NUMBER_BUF = 22;
// Characters that may follow a number in a vector. NUL is not among them, so a three-byte write of
// "12" with its terminator is refused, while the two bytes alone are accepted.
constexpr char wspace_sep[] = {' ', '\t', '\n'};
#ifndef USER_HZ
constexpr unsigned int USER_HZ = 100;
#endif

// One flag for all entries and never reset, so the warning names just the first offender.
constinit bool proc_first_pos_warning = false;

// Strict mode ignores a write at a non-zero position; warn mode says so
// once and carries on from position 0.
bool first_pos_non_zero_ignore(const loff_t *ppos, const sysctl_entry *e)
{
    // True tells the caller to drop the write. That happens only in strict mode; any mode value
    // other than the two named cases proceeds silently.
    if (!*ppos)
        return false;
    switch (sysctl_writes_strict) {
    case WRITES_STRICT:
        return true;
    case WRITES_WARN:
        if (!proc_first_pos_warning) {
            proc_first_pos_warning = true;
            pr_warn("%s wrote to %s when file position was not 0!\n"
                    "This will not be supported in the future. To silence this\n"
                    "warning, set kernel.sysctl_writes_strict = -1\n",
                    get_current()->comm, e->name);
        }
        return false;
    default:
        return false;
    }
}

// Moves the cursor and the remaining length together, so neither can run past the end of the text.
size_t skip_spaces_in(char **p, size_t *left)
{
    size_t n = 0;
    while (n < *left && isspace(static_cast<unsigned char>((*p)[n])))
        n++;
    *p += n;
    *left -= n;
    return n;
}

void skip_char(char **p, size_t *left, char c)
{
    while (*left && **p == c) {
        (*p)++;
        (*left)--;
    }
}

} // namespace

// One number of at most 20 characters, a 32-bit magnitude, and the character
// after it checked against the caller's allowed trailers.
int sysctl_get_number(char **buf, size_t *size, u32 *val, bool *neg, const char *perm_tr,
                      size_t perm_tr_len, char *tr)
{
    if (!*size)
        return -EINVAL;
    char tmp[NUMBER_BUF];
    // The parser needs a terminated string, which the caller's buffer may not be. At most 21
    // characters are copied, leaving room for the NUL.
    size_t len = *size < NUMBER_BUF - 1 ? *size : NUMBER_BUF - 1;
    memcpy(tmp, *buf, len);
    tmp[len] = 0;
    const char *p = tmp;
    *neg = false;
    // A lone "-" is not taken as a sign; it falls through to the digit test and is refused there.
    if (*p == '-' && *size > 1) {
        *neg = true;
        p++;
    }
    if (!isdigit(static_cast<unsigned char>(*p)))
        return -EINVAL;
    // Base 0 leaves the choice of base to the helper, which returns the position where the digits
    // start.
    unsigned int base = 0;
    p = parse_integer_radix_fixup(p, &base);
    unsigned long long v;
    unsigned int rv = parse_integer_digits(p, base, &v);
    // rv carries the overflow flag beside the digit count, so it has to be tested before rv moves
    // p.
    if ((rv & KSTRTOX_OVERFLOW) || v > U32_MAX)
        return -EINVAL;
    p += rv;
    len = static_cast<size_t>(p - tmp);
    // A number that fills all 21 places may go on beyond the copy, so its value cannot be relied
    // on. The sign and any base prefix count toward the limit.
    if (len == NUMBER_BUF - 1)
        return -EINVAL;
    // Only a character really present is checked; text ending right after the digits is accepted.
    // "12x" fails in a whitespace-separated vector, "12" does not.
    if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
        return -EINVAL;
    // *tr is left alone at the end of the text, so callers set it to 0 beforehand. The cursor and
    // size move only now, after every check, and a failed parse leaves them where they were.
    if (tr && len < *size)
        *tr = *p;
    *val = static_cast<u32>(v);
    *buf += len;
    *size -= len;
    return 0;
}

// Output is cut silently at the room left.
void sysctl_put_number(char **buf, size_t *size, u64 val, bool neg)
{
    // Digits from the last; a value that fits a word needs no 64-bit division.
    char tmp[NUMBER_BUF + 2];
    char *const end = tmp + sizeof(tmp);
    // Digits are produced last first, so filling from the end needs no reversal: 305 stores 5,
    // then 0, then 3. The do-while form makes a value of 0 print one digit.
    char *s = end;
    if (val <= 0xffffffffu) {
        u32 v = static_cast<u32>(val);
        do {
            *--s = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
    } else {
        do {
            *--s = static_cast<char>('0' + val % 10);
            val /= 10;
        } while (val);
    }
    if (neg)
        *--s = '-';
    const size_t len = static_cast<size_t>(end - s);
    // The leading digits survive a cut: 12345 with three bytes left prints 123.
    const size_t n = len < *size ? len : *size;
    memcpy(*buf, s, n);
    *size -= n;
    *buf += n;
}

void sysctl_put_char(char **buf, size_t *size, char c)
{
    // A full buffer makes this a no-op, so callers add separators without checking for room.
    if (*size) {
        **buf = c;
        (*buf)++;
        (*size)--;
    }
}

namespace {

// Converters: write stores the parsed sign and magnitude into the element
// (non-zero refuses and stores nothing); read gives the element's sign and
// magnitude.
using int_conv = int (*)(bool *neg, u64 *mag, void *elem, int write, const void *arg);

// A null pointer means no limit on that side.
struct int_minmax_limits {
    const int *min, *max;
};

// Accepts exactly the int range. Magnitude 2147483648 is valid only with a minus sign, and
// negating it in 64 bits avoids overflow on the way to INT_MIN.
int value_from_sign(bool neg, u64 mag, int *out)
{
    if (neg) {
        if (mag > static_cast<u64>(INT_MAX) + 1)
            return -EINVAL;
        *out = static_cast<int>(-static_cast<s64>(mag));
    } else {
        if (mag > static_cast<u64>(INT_MAX))
            return -EINVAL;
        *out = static_cast<int>(mag);
    }
    return 0;
}

// Widens before negating, so INT_MIN gives magnitude 2147483648 without overflow.
void sign_from_value(int v, bool *neg, u64 *mag)
{
    *neg = v < 0;
    *mag = v < 0 ? static_cast<u64>(-static_cast<s64>(v)) : static_cast<u64>(v);
}

int sysctl_conv_int(bool *neg, u64 *mag, void *elem, int write, const void *)
{
    int *v = static_cast<int *>(elem);
    if (write) {
        int n;
        if (value_from_sign(*neg, *mag, &n))
            return -EINVAL;
        // The value is complete before this one store, so a reader without a lock sees the old or
        // the new number.
        WRITE_ONCE(*v, n);
    } else {
        sign_from_value(READ_ONCE(*v), neg, mag);
    }
    return 0;
}

int sysctl_conv_int_minmax(bool *neg, u64 *mag, void *elem, int write, const void *arg)
{
    // Limits bind writes alone; a stored value outside them can still be read.
    if (!write)
        return sysctl_conv_int(neg, mag, elem, write, arg);
    const auto *lim = static_cast<const int_minmax_limits *>(arg);
    int n;
    if (value_from_sign(*neg, *mag, &n))
        return -EINVAL;
    // Both limits are inclusive, and a value outside is refused rather than clamped.
    if ((lim->min && n < *lim->min) || (lim->max && n > *lim->max))
        return -EINVAL;
    WRITE_ONCE(*static_cast<int *>(elem), n);
    return 0;
}

int sysctl_conv_jiffies(bool *neg, u64 *mag, void *elem, int write, const void *)
{
    int *v = static_cast<int *>(elem);
    if (write) {
        // Bounding the seconds first guarantees that the product fits an int. At an HZ of 100,
        // writing 5 stores 500; reading 550 shows 5, as the division drops the part second.
        if (*mag > static_cast<u64>(INT_MAX / HZ))
            return -EINVAL;
        int j = static_cast<int>(*mag * HZ);
        WRITE_ONCE(*v, *neg ? -j : j);
    } else {
        sign_from_value(READ_ONCE(*v), neg, mag);
        *mag /= HZ;
    }
    return 0;
}

// A value that does not fit an int is refused rather than wrapped.
int sysctl_conv_userhz_jiffies(bool *neg, u64 *mag, void *elem, int write, const void *)
{
    int *v = static_cast<int *>(elem);
    if (write) {
        // The parser delivers 32-bit magnitudes, so this product cannot overflow its 64 bits. The
        // int range is checked after scaling, on the value to be stored.
        u64 j = *mag * HZ / USER_HZ;
        int n;
        if (value_from_sign(*neg, j, &n))
            return -EINVAL;
        WRITE_ONCE(*v, n);
    } else {
        sign_from_value(READ_ONCE(*v), neg, mag);
        *mag = *mag * USER_HZ / HZ;
    }
    return 0;
}

int sysctl_conv_ms_jiffies(bool *neg, u64 *mag, void *elem, int write, const void *)
{
    int *v = static_cast<int *>(elem);
    if (write) {
        // Negative times are refused, though "-0" passes.
        if (*neg && *mag)
            return -EINVAL;
        u64 j = msecs_to_jiffies(static_cast<unsigned int>(*mag));
        if (j > static_cast<u64>(INT_MAX))
            return -EINVAL;
        WRITE_ONCE(*v, static_cast<int>(j));
    } else {
        // The factor is the milliseconds in a jiffy: at an HZ of 250 it is 4, so 25 jiffies are
        // shown as 100.
        sign_from_value(READ_ONCE(*v), neg, mag);
        *mag = *mag * (1000 / HZ);
    }
    return 0;
}

int sysctl_conv_bool(bool *neg, u64 *mag, void *elem, int write, const void *)
{
    u8 *b = static_cast<u8 *>(elem);
    if (write) {
        // Any non-zero magnitude counts as true and the sign is ignored, so "-5" stores 1.
        WRITE_ONCE(*b, *mag ? 1 : 0);
    } else {
        *neg = false;
        *mag = READ_ONCE(*b) ? 1 : 0;
    }
    return 0;
}

// A write at a non-zero position that strict mode ignores consumes the
// buffer and changes nothing; otherwise the text to parse is clamped.
bool write_ignored_or_clamped(const sysctl_entry *e, const size_t *lenp, loff_t *ppos, size_t *left)
{
    // *lenp stays as it was and the position advances, so the writer sees a complete, successful
    // write.
    if (first_pos_non_zero_ignore(ppos, e)) {
        *ppos += static_cast<loff_t>(*lenp);
        return true;
    }
    // The vector engines count consumed text from the clamped length, so they report at most 4095
    // bytes for one call.
    if (*left > WRITE_TEXT_MAX)
        *left = WRITE_TEXT_MAX;
    return false;
}

// Vectors of signed elements of elem_size bytes.
int sysctl_int_vector_io(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos,
                         size_t elem_size, int_conv conv, const void *arg)
{
    // The first read delivers the whole value. A later read, at a non-zero position, gets length
    // 0, which the reader takes as end of file.
    if (!e->data || e->maxlen <= 0 || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    auto *elem = static_cast<u8 *>(e->data);
    // Counts whole elements: maxlen 12 with 4-byte elements allows three numbers.
    size_t vleft = static_cast<size_t>(e->maxlen) / elem_size;
    size_t left = *lenp;
    char *p = static_cast<char *>(buffer);
    if (write && write_ignored_or_clamped(e, lenp, ppos, &left))
        return 0;
    // Taken after clamping, so that start - left is the text really used.
    const size_t start = left;
    int err = 0;
    bool first = true;
    for (; left && vleft; vleft--, elem += elem_size, first = false) {
        bool neg;
        u64 mag;
        if (write) {
            // Running out of text here is no error, and elements that were given no number keep
            // their values.
            skip_spaces_in(&p, &left);
            if (!left)
                break;
            u32 v;
            // Elements are stored as they are parsed, so "1 2 x" changes the first two and then
            // returns -EINVAL.
            err = sysctl_get_number(&p, &left, &v, &neg, wspace_sep, sizeof(wspace_sep), nullptr);
            if (err)
                break;
            mag = v;
            if (conv(&neg, &mag, elem, 1, arg)) {
                err = -EINVAL;
                break;
            }
        } else {
            if (conv(&neg, &mag, elem, 0, arg)) {
                err = -EINVAL;
                break;
            }
            if (!first)
                sysctl_put_char(&p, &left, '\t');
            sysctl_put_number(&p, &left, mag, neg);
        }
    }
    // The newline needs at least one printed value and room left for it.
    if (!write && !first && left && !err)
        sysctl_put_char(&p, &left, '\n');
    // Trailing blanks count as used, otherwise the newline in "5\n" would come back to the writer
    // as unwritten. Numbers beyond the last element stay unconsumed.
    if (write && !err && left)
        skip_spaces_in(&p, &left);
    // No element was reached: blank text is refused with -EINVAL, and a parse error is passed on.
    if (write && first)
        return err ? err : -EINVAL;
    *lenp = start - left;
    *ppos += static_cast<loff_t>(*lenp);
    return err;
}

using uint_conv = int (*)(u32 *val, unsigned int *data, int write, const void *arg);

struct uint_minmax_limits {
    const unsigned int *min, *max;
};

int sysctl_conv_uint(u32 *val, unsigned int *data, int write, const void *)
{
    if (write)
        WRITE_ONCE(*data, *val);
    else
        *val = READ_ONCE(*data);
    return 0;
}

// sysctl_uint_io turns any converter failure into -EINVAL, so the -ERANGE used here does not reach
// the writer.
int sysctl_conv_uint_minmax(u32 *val, unsigned int *data, int write, const void *arg)
{
    if (!write)
        return sysctl_conv_uint(val, data, write, arg);
    const auto *lim = static_cast<const uint_minmax_limits *>(arg);
    if ((lim->min && *val < *lim->min) || (lim->max && *val > *lim->max))
        return -ERANGE;
    WRITE_ONCE(*data, *val);
    return 0;
}

// Exactly one unsigned int.
int sysctl_uint_io(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos, uint_conv conv,
                   const void *arg)
{
    if (!e->data || e->maxlen <= 0 || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    // Arrays are refused, for reads too; the entry must describe one 4-byte variable.
    if (static_cast<size_t>(e->maxlen) / sizeof(unsigned int) != 1) {
        *lenp = 0;
        return -EINVAL;
    }
    auto *data = static_cast<unsigned int *>(e->data);
    char *p = static_cast<char *>(buffer);
    size_t left = *lenp;
    if (write) {
        if (write_ignored_or_clamped(e, lenp, ppos, &left))
            return 0;
        skip_spaces_in(&p, &left);
        if (!left)
            return -EINVAL;
        u32 v;
        bool neg;
        // A minus sign is refused even before 0. Only the first number counts: "5 6" stores 5, and
        // since *lenp is untouched the whole text is reported as written.
        if (sysctl_get_number(&p, &left, &v, &neg, wspace_sep, sizeof(wspace_sep), nullptr) || neg)
            return -EINVAL;
        if (conv(&v, data, 1, arg))
            return -EINVAL;
        return 0;
    }
    u32 v;
    if (conv(&v, data, 0, arg)) {
        *lenp = 0;
        return -EINVAL;
    }
    sysctl_put_number(&p, &left, v, false);
    sysctl_put_char(&p, &left, '\n');
    *lenp -= left;
    *ppos += static_cast<loff_t>(*lenp);
    return 0;
}

// Unsigned longs, stored = written * mul / div and shown = stored * div / mul.
int sysctl_ulong_vector_io(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos,
                           u64 mul, u64 div)
{
    if (!e->data || e->maxlen <= 0 || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    auto *elem = static_cast<unsigned long *>(e->data);
    // Both limits are in stored units, since they are compared after scaling; for the millisecond
    // handler that means jiffies.
    const auto *min = static_cast<const unsigned long *>(e->handler_arg1);
    const auto *max = static_cast<const unsigned long *>(e->handler_arg2);
    size_t vleft = static_cast<size_t>(e->maxlen) / sizeof(unsigned long);
    size_t left = *lenp;
    char *p = static_cast<char *>(buffer);
    if (write && write_ignored_or_clamped(e, lenp, ppos, &left))
        return 0;
    const size_t start = left;
    int err = 0;
    bool first = true;
    for (; left && vleft; vleft--, elem++, first = false) {
        if (write) {
            skip_spaces_in(&p, &left);
            if (!left)
                break;
            u32 v;
            bool neg;
            err = sysctl_get_number(&p, &left, &v, &neg, wspace_sep, sizeof(wspace_sep), nullptr);
            if (err)
                break;
            // A negative number is skipped but still uses up its place: "1 -2 3" sets the first
            // and third elements and leaves the second alone.
            if (neg)
                continue;
            // The 64-bit product is formed before dividing, and the division truncates. With mul
            // 100 and div 1000, 25 is stored as 2 and read back as 20.
            u64 val = static_cast<u64>(v) * mul / div;
            if (val > static_cast<u64>(ULONG_MAX) || (min && val < *min) || (max && val > *max)) {
                err = -EINVAL;
                break;
            }
            WRITE_ONCE(*elem, static_cast<unsigned long>(val));
        } else {
            u64 val = static_cast<u64>(READ_ONCE(*elem)) * div / mul;
            if (!first)
                sysctl_put_char(&p, &left, '\t');
            sysctl_put_number(&p, &left, val, false);
        }
    }
    if (!write && !first && left && !err)
        sysctl_put_char(&p, &left, '\n');
    if (write && !err)
        skip_spaces_in(&p, &left);
    if (write && first)
        return err ? err : -EINVAL;
    *lenp = start - left;
    *ppos += static_cast<loff_t>(*lenp);
    return err;
}

int sysctl_string_io(const sysctl_entry *e, int write, char *buffer, size_t *lenp, loff_t *ppos)
{
    char *data = static_cast<char *>(e->data);
    if (!data || e->maxlen <= 0 || !*lenp) {
        *lenp = 0;
        return 0;
    }
    const size_t maxlen = static_cast<size_t>(e->maxlen);
    if (write) {
        size_t len;
        // Strict mode honours the position: with "core" stored, "x" written at 4 makes "corex",
        // while a write at 6 would leave a gap and is accepted without effect.
        if (sysctl_writes_strict == WRITES_STRICT) {
            len = strnlen(data, maxlen);
            // Stored text with no NUL inside maxlen is treated as one shorter, which keeps the
            // last byte for the terminator.
            if (len > maxlen - 1)
                len = maxlen - 1;
            if (*ppos < 0 || static_cast<u64>(*ppos) > len)
                return 0;
            len = static_cast<size_t>(*ppos);
        } else {
            // In the other modes each write starts the string afresh, whatever the position.
            len = 0;
        }
        *ppos += static_cast<loff_t>(*lenp);
        // Copying ends at a NUL, at a newline or when only the terminator still fits. *ppos has
        // already advanced by the full length, so text cut off here is not offered again.
        for (size_t i = 0; i < *lenp && len < maxlen - 1; i++) {
            char c = buffer[i];
            if (c == 0 || c == '\n')
                break;
            data[len++] = c;
        }
        // Ends the string at the new text, dropping any old tail: "ab" over "core" leaves "ab".
        data[len] = 0;
        return 0;
    }
    size_t len = strnlen(data, maxlen);
    // Position len itself is still readable, because the newline may be owed. Reading "core" four
    // bytes at a time gives "core", then the newline at position 4, then end of file at 5.
    if (*ppos < 0 || static_cast<u64>(*ppos) > len) {
        *lenp = 0;
        return 0;
    }
    data += *ppos;
    len -= static_cast<size_t>(*ppos);
    if (len > *lenp)
        len = *lenp;
    if (len)
        memcpy(buffer, data, len);
    // Added only when the text did not fill the buffer; otherwise the next read supplies it.
    if (len < *lenp)
        buffer[len++] = '\n';
    *lenp = len;
    *ppos += static_cast<loff_t>(len);
    return 0;
}

} // namespace

int proc_dostring(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    // Called for its warning alone; sysctl_string_io applies the strict position rule itself.
    if (write)
        (void)first_pos_non_zero_ignore(ppos, e);
    return sysctl_string_io(e, write, static_cast<char *>(buf), lenp, ppos);
}

int proc_dointvec(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    return sysctl_int_vector_io(e, write, buf, lenp, ppos, sizeof(int), sysctl_conv_int, nullptr);
}

int proc_dointvec_minmax(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    int_minmax_limits lim = {static_cast<const int *>(e->handler_arg1), static_cast<const int *>(e->handler_arg2)};
    return sysctl_int_vector_io(e, write, buf, lenp, ppos, sizeof(int), sysctl_conv_int_minmax, &lim);
}

int proc_dointvec_jiffies(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    return sysctl_int_vector_io(e, write, buf, lenp, ppos, sizeof(int), sysctl_conv_jiffies, nullptr);
}

int proc_dointvec_userhz_jiffies(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    return sysctl_int_vector_io(e, write, buf, lenp, ppos, sizeof(int), sysctl_conv_userhz_jiffies, nullptr);
}

int proc_dointvec_ms_jiffies(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    return sysctl_int_vector_io(e, write, buf, lenp, ppos, sizeof(int), sysctl_conv_ms_jiffies, nullptr);
}

int proc_dobool(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    return sysctl_int_vector_io(e, write, buf, lenp, ppos, 1, sysctl_conv_bool, nullptr);
}

int proc_douintvec(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    return sysctl_uint_io(e, write, buf, lenp, ppos, sysctl_conv_uint, nullptr);
}

int proc_douintvec_minmax(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    uint_minmax_limits lim = {static_cast<const unsigned int *>(e->handler_arg1),
                              static_cast<const unsigned int *>(e->handler_arg2)};
    return sysctl_uint_io(e, write, buf, lenp, ppos, sysctl_conv_uint_minmax, &lim);
}

// The engine takes only a 4-byte variable: the byte goes through a local
// unsigned int on an entry copy and is stored back after a good write.
int proc_dou8vec_minmax(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    if (e->maxlen != 1)
        return -EINVAL;
    unsigned int min = 0, max = 255;
    // The limits are read as unsigned int although the variable is a byte. One above 255 makes the
    // entry fail for reads as well as writes.
    if (e->handler_arg1) {
        min = *static_cast<const unsigned int *>(e->handler_arg1);
        if (min > 255)
            return -EINVAL;
    }
    if (e->handler_arg2) {
        max = *static_cast<const unsigned int *>(e->handler_arg2);
        if (max > 255)
            return -EINVAL;
    }
    u8 *data = static_cast<u8 *>(e->data);
    unsigned int val = data ? READ_ONCE(*data) : 0;
    sysctl_entry tmp = *e;
    // Null data is passed on as null, so the engine returns an empty result and the local is not
    // used.
    tmp.data = data ? &val : nullptr;
    tmp.maxlen = sizeof(val);
    uint_minmax_limits lim = {&min, &max};
    int ret = sysctl_uint_io(&tmp, write, buf, lenp, ppos, sysctl_conv_uint_minmax, &lim);
    if (ret)
        return ret;
    // A write that strict mode ignored also gets here, with val still as read, so the same byte is
    // put back.
    if (write && data)
        WRITE_ONCE(*data, static_cast<u8>(val));
    return 0;
}

int proc_doulongvec_minmax(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    return sysctl_ulong_vector_io(e, write, buf, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    return sysctl_ulong_vector_io(e, write, buf, lenp, ppos, HZ, 1000);
}

int proc_do_large_bitmap(const sysctl_entry *e, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    auto *bitmap = static_cast<unsigned long *>(e->data);
    // For this handler maxlen is a number of bits, not bytes.
    const unsigned long nbits = e->maxlen > 0 ? static_cast<unsigned long>(e->maxlen) : 0;
    size_t left = *lenp;
    if (!bitmap || !nbits || !left || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    char *p = static_cast<char *>(buffer);
    if (!write) {
        unsigned long bit_b = 0;
        bool first = true;
        while (left) {
            // Each pass prints one run of set bits. With bits 1, 2, 3 and 7 set, the first pass
            // finds 1 and the next clear bit 4, printing "1-3"; the second prints ",7".
            unsigned long bit_a = find_next_bit(bitmap, nbits, bit_b);
            if (bit_a >= nbits)
                break;
            // When a run reaches the end of the map the search returns nbits, which makes bit_b
            // the last valid bit.
            bit_b = find_next_zero_bit(bitmap, nbits, bit_a + 1) - 1;
            if (!first)
                sysctl_put_char(&p, &left, ',');
            sysctl_put_number(&p, &left, bit_a, false);
            if (bit_a != bit_b) {
                sysctl_put_char(&p, &left, '-');
                sysctl_put_number(&p, &left, bit_b, false);
            }
            first = false;
            bit_b++;
        }
        // Written for an empty map too, so its first read is a blank line rather than end of file.
        sysctl_put_char(&p, &left, '\n');
        *lenp -= left;
        *ppos += static_cast<loff_t>(*lenp);
        return 0;
    }

    // A dash may follow the first number of an item but not the second, so "1-2-3" is refused.
    static constexpr char tr_a[] = {'-', ',', '\n'};
    static constexpr char tr_b[] = {',', '\n', 0};
    size_t skipped = 0;
    if (left > WRITE_TEXT_MAX) {
        skipped = left - WRITE_TEXT_MAX;
        left = WRITE_TEXT_MAX;
    }
    const size_t words = BITS_TO_LONGS(nbits);
    // Items are collected in a scratch map, so an error anywhere in the text leaves the real one
    // unchanged.
    auto *tmp = static_cast<unsigned long *>(kzalloc(words * sizeof(unsigned long), GFP_KERNEL));
    if (!tmp)
        return -ENOMEM;
    int err = 0;
    skip_char(&p, &left, '\n');
    while (!err && left) {
        // An item running into the cut is left for the next call.
        const size_t saved_left = left;
        char *const saved_p = p;
        u32 a, b;
        bool neg;
        char c = 0;
        err = sysctl_get_number(&p, &left, &a, &neg, tr_a, sizeof(tr_a), &c);
        // With text cut off behind it, a number this close to the end may be incomplete, so the
        // cursor goes back to the start of the item. This comes before the err test because the
        // cut itself can cause a parse error.
        if (left <= 1 && skipped) {
            left = saved_left;
            p = saved_p;
            err = 0;
            break;
        }
        if (err)
            break;
        if (neg || a >= nbits) {
            err = -EINVAL;
            break;
        }
        // A single number is treated as a range of one bit.
        b = a;
        if (left) {
            p++;
            left--;
        }
        if (c == '-') {
            char c2 = 0;
            err = sysctl_get_number(&p, &left, &b, &neg, tr_b, sizeof(tr_b), &c2);
            // The same rewind for the upper bound: the whole item is given back, not just its
            // second half, so the next call can parse it complete.
            if (!left && skipped) {
                left = saved_left;
                p = saved_p;
                err = 0;
                break;
            }
            if (err)
                break;
            // Reversed ranges such as "7-3" are refused, which also keeps the length b - a + 1
            // positive.
            if (neg || b >= nbits || a > b) {
                err = -EINVAL;
                break;
            }
            if (left) {
                p++;
                left--;
            }
        }
        __bitmap_set(tmp, a, static_cast<int>(b - a + 1));
        skip_char(&p, &left, '\n');
    }
    // The part never looked at is counted as unconsumed again, so *lenp tells the writer where to
    // resume.
    left += skipped;
    if (!err) {
        // Position 0 replaces the map and a later position adds to it, so a long list may arrive
        // in several writes: "1-3," at 0 and then "7" at 4 leaves bits 1, 2, 3 and 7 set.
        if (*ppos)
            __bitmap_or(bitmap, bitmap, tmp, static_cast<unsigned int>(nbits));
        else
            memcpy(bitmap, tmp, words * sizeof(unsigned long));
        *lenp -= left;
        *ppos += static_cast<loff_t>(*lenp);
    }
    kfree(tmp);
    return err;
}

// Compares function addresses. proc_dobool, proc_do_large_bitmap and the special handlers below
// answer false.
bool sysctl_is_standard_handler(sysctl_handler h)
{
    return h == proc_dostring || h == proc_dointvec || h == proc_douintvec || h == proc_douintvec_minmax ||
           h == proc_dointvec_minmax || h == proc_dou8vec_minmax || h == proc_dointvec_jiffies ||
           h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax ||
           h == proc_doulongvec_ms_jiffies_minmax;
}

// Special handlers.

constinit char core_pattern[128] = "core";
constinit int suid_dumpable = 0;

namespace {

// Warns but refuses nothing. Both handlers that use it call it after the value is in place and
// after successful reads as well, so either order of setting the pair is noticed.
void core_pattern_check()
{
    if (READ_ONCE(suid_dumpable) == 2 && core_pattern[0] != '/' && core_pattern[0] != '|')
        pr_warn("Unsafe core_pattern used with fs.suid_dumpable=2.\n"
                "Pipe handler or fully qualified core dump path required.\n"
                "Set kernel.core_pattern before fs.suid_dumpable.\n");
}

constinit DEFINE_MUTEX(sysctl_key_mutex);

// 0/1 over a static key; writes need CAP_SYS_ADMIN.
int static_key_io(static_key *key, sleep_mutex *lock, const sysctl_entry *e, int write, void *buf, size_t *lenp,
                  loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Held from reading the key to switching it, so two writers cannot both act on the same old
    // state.
    mutex_lock(lock);
    int val = static_key_enabled(key) ? 1 : 0;
    const int old = val;
    sysctl_entry tmp = *e;
    tmp.data = &val;
    tmp.maxlen = sizeof(val);
    tmp.handler_arg1 = SYSCTL_ZERO;
    tmp.handler_arg2 = SYSCTL_ONE;
    int ret = proc_dointvec_minmax(&tmp, write, buf, lenp, ppos);
    // The key is switched only on a real change; rewriting the current value does nothing.
    if (write && !ret && val != old) {
        if (val)
            static_key_enable(key);
        else
            static_key_disable(key);
    }
    mutex_unlock(lock);
    return ret;
}

} // namespace

int sysctl_core_pattern_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dostring(e, write, buf, lenp, ppos);
    if (!ret)
        core_pattern_check();
    return ret;
}

int sysctl_suid_dumpable_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(e, write, buf, lenp, ppos);
    if (!ret)
        core_pattern_check();
    return ret;
}

int sysctl_taint_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Parsing works on a copy, because the written number is a set of flags to add and must not
    // replace tainted_mask.
    unsigned long mask = READ_ONCE(tainted_mask);
    sysctl_entry tmp = *e;
    tmp.data = &mask;
    tmp.maxlen = sizeof(mask);
    tmp.handler_arg1 = nullptr;
    tmp.handler_arg2 = nullptr;
    int ret = proc_doulongvec_minmax(&tmp, write, buf, lenp, ppos);
    if (ret || !write)
        return ret;
    // Tested before the loop, so a refused write adds none of its flags.
    if (panic_on_taint_nousertaint && (mask & panic_on_taint))
        return -EINVAL;
    // Flags are only added: writing 5 sets flags 0 and 2, and writing 0 clears nothing.
    for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
        if ((mask >> i) & 1)
            add_taint(i, LOCKDEP_STILL_OK);
    return 0;
}

// The number as the reader's pid name space sees it (0 when the process is
// not visible there); a write swaps in a counted reference to another.
int sysctl_cad_pid_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    int nr = pid_vnr(READ_ONCE(cad_pid));
    sysctl_entry tmp = *e;
    tmp.data = &nr;
    tmp.maxlen = sizeof(nr);
    int ret = proc_dointvec(&tmp, write, buf, lenp, ppos);
    if (ret || !write)
        return ret;
    // An unknown number ends in -ESRCH with cad_pid unchanged.
    pid_object *p = find_get_pid(nr);
    if (!p)
        return -ESRCH;
    // The exchange hands the new reference to cad_pid and returns the old one to be dropped. Being
    // atomic, it keeps two writers from releasing the same reference.
    put_pid(xchg(&cad_pid, p));
    return 0;
}

int sysctl_sysrq_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    int val = sysrq_mask();
    sysctl_entry tmp = *e;
    tmp.data = &val;
    tmp.maxlen = sizeof(val);
    int ret = proc_dointvec(&tmp, write, buf, lenp, ppos);
    if (ret || !write)
        return ret;
    // The parsed value is handed to the sysrq code, and its result becomes the result of the
    // write.
    return sysrq_toggle_support(val);
}

int sysctl_int_minmax_sysadmin(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(e, write, buf, lenp, ppos);
}

int sysctl_bpf_unpriv_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    int *data = static_cast<int *>(e->data);
    int val = READ_ONCE(*data);
    sysctl_entry tmp = *e;
    tmp.data = &val;
    tmp.maxlen = sizeof(val);
    tmp.handler_arg1 = SYSCTL_ZERO;
    tmp.handler_arg2 = SYSCTL_TWO;
    int ret = proc_dointvec_minmax(&tmp, write, buf, lenp, ppos);
    if (write && !ret) {
        // A stored 1 is final: writing 1 again succeeds, but 0 or 2 gets -EPERM. From 0 or 2 any
        // of the three values may be written.
        if (READ_ONCE(*data) == 1 && val != 1)
            return -EPERM;
        WRITE_ONCE(*data, val);
    }
    return ret;
}

// The sysctl holds one unit of the statistics count while it is 1; open
// "bpf-stats" files hold the others, so a 0 written here leaves them on.
int sysctl_bpf_stats_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    // Remembers whether this sysctl currently holds its unit; guarded by bpf_stats_mutex.
    static int last;
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    mutex_lock(&bpf_stats_mutex);
    int val = last;
    sysctl_entry tmp = *e;
    tmp.data = &val;
    tmp.maxlen = sizeof(val);
    tmp.handler_arg1 = SYSCTL_ZERO;
    tmp.handler_arg2 = SYSCTL_ONE;
    int ret = proc_dointvec_minmax(&tmp, write, buf, lenp, ppos);
    // Counting only changes keeps the key balanced: writing 1 twice takes one unit, and a later 0
    // gives back exactly that one.
    if (write && !ret && val != last) {
        if (val)
            static_key_slow_inc(&bpf_stats_enabled_key);
        else
            static_key_slow_dec(&bpf_stats_enabled_key);
        last = val;
    }
    mutex_unlock(&bpf_stats_mutex);
    return ret;
}

int sysctl_static_key_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    // Here data points to the key itself, not to a number, and all entries using this handler
    // share one mutex.
    return static_key_io(static_cast<static_key *>(e->data), &sysctl_key_mutex, e, write, buf, lenp, ppos);
}

namespace {
int sysctl_conv_pipe_size(u32 *val, unsigned int *data, int write, const void *)
{
    if (write) {
        // The rounded size is what gets stored, so a read may show a different number from the one
        // written. A rounding result of 0 refuses the write.
        unsigned int size = pipe_size_round(*val);
        if (!size)
            return -EINVAL;
        WRITE_ONCE(*data, size);
    } else {
        *val = READ_ONCE(*data);
    }
    return 0;
}
} // namespace

int sysctl_pipe_max_size_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    return sysctl_uint_io(e, write, buf, lenp, ppos, sysctl_conv_pipe_size, nullptr);
}
