// Hexadecimal conversion and dumps of memory.
#include <morvu/hex.h>
#include <morvu/sprintf.h>
#include <morvu/ctype.h>
#include <morvu/kernel.h>
#include <morvu/errno.h>
#include <morvu/printk.h>

int hex_to_bin(unsigned char ch)
{
    // Masks from subtractions instead of branches: the sign of each
    // difference says whether ch lies in the range.
    const int c = ch;
    const int cu = ch & 0xdf;
    return -1 + ((c - '0' + 1) & static_cast<int>(static_cast<unsigned>((c - '9' - 1) & ('0' - 1 - c)) >> 8)) +
           ((cu - 'A' + 11) & static_cast<int>(static_cast<unsigned>((cu - 'F' - 1) & ('A' - 1 - cu)) >> 8));
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
    while (count--) {
        int hi = hex_to_bin(static_cast<unsigned char>(*src++));
        if (hi < 0)
            return -EINVAL;
        int lo = hex_to_bin(static_cast<unsigned char>(*src++));
        if (lo < 0)
            return -EINVAL;
        *dst++ = static_cast<u8>((hi << 4) | lo);
    }
    return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
    const unsigned char *s = static_cast<const unsigned char *>(src);
    while (count--) {
        *dst++ = hex_asc_hi(*s);
        *dst++ = hex_asc_lo(*s);
        s++;
    }
    return dst;
}

namespace {
// Groups are read in the processor's own byte order from any alignment.
template <typename T>
T load_native(const u8 *p)
{
    T v;
    __builtin_memcpy(&v, p, sizeof(T));
    return v;
}
} // namespace

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    size_t lx = 0;
    int ngroups, ascii_column;

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    if (len > static_cast<size_t>(rowsize))
        len = static_cast<size_t>(rowsize);
    if (!is_power_of_2(groupsize) || groupsize > 8)
        groupsize = 1;
    if (len % static_cast<size_t>(groupsize))
        groupsize = 1;
    ngroups = static_cast<int>(len) / groupsize;
    ascii_column = rowsize * 2 + rowsize / groupsize + 1;

    if (!linebuflen)
        goto overflow1;
    if (!len)
        goto nil;

    if (groupsize > 1) {
        for (int j = 0; j < ngroups; j++) {
            const u8 *g = ptr + j * groupsize;
            const char *sep = j ? " " : "";
            int ret;
            if (groupsize == 8)
                ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep, load_native<u64>(g));
            else if (groupsize == 4)
                ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep, load_native<u32>(g));
            else
                ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep, load_native<u16>(g));
            if (static_cast<size_t>(ret) >= linebuflen - lx)
                goto overflow1;
            lx += static_cast<size_t>(ret);
        }
    } else {
        size_t j;
        for (j = 0; j < len; j++) {
            if (linebuflen < lx + 2)
                goto overflow2;
            linebuf[lx++] = hex_asc_hi(ptr[j]);
            if (linebuflen < lx + 2)
                goto overflow2;
            linebuf[lx++] = hex_asc_lo(ptr[j]);
            if (linebuflen < lx + 2)
                goto overflow2;
            linebuf[lx++] = ' ';
        }
        if (j)
            lx--;
    }
    if (!ascii)
        goto nil;

    while (lx < static_cast<size_t>(ascii_column)) {
        if (linebuflen < lx + 2)
            goto overflow2;
        linebuf[lx++] = ' ';
    }
    for (size_t j = 0; j < len; j++) {
        if (linebuflen < lx + 2)
            goto overflow2;
        unsigned char ch = ptr[j];
        linebuf[lx++] = (isascii(ch) && isprint(ch)) ? static_cast<char>(ch) : '.';
    }
nil:
    linebuf[lx] = '\0';
    return static_cast<int>(lx);
overflow2:
    linebuf[lx++] = '\0';
overflow1:
    return ascii ? ascii_column + static_cast<int>(len) : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                    const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    char linebuf[32 * 3 + 2 + 32 + 1];

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    for (size_t i = 0; i < len; i += static_cast<size_t>(rowsize)) {
        size_t linelen = min(len - i, static_cast<size_t>(rowsize));
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
        switch (prefix_type) {
        case HEXDUMP_PREFIX_ADDRESS:
            printk("%s%s%p: %s\n", level, prefix_str, static_cast<const void *>(ptr + i), linebuf);
            break;
        case HEXDUMP_PREFIX_OFFSET:
            printk("%s%s%.8x: %s\n", level, prefix_str, static_cast<unsigned>(i), linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}
