// Conversions between big numbers and their external forms: big-endian
// bytes (flat or over a scatter list), the bit-count form, hexadecimal
// text and the five print formats.
#include "mpi_internal.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/hex.h>
#include <morvu/printk.h>
#include <morvu/scatterlist.h>
#include <morvu/slab.h>

using namespace mpi_detail;

namespace {
// Counted after the sign and the 0x prefix; this many digits fill 0x200000 limbs.
constexpr size_t MPI_MAX_HEX_DIGITS = 0x1000000;

unsigned int exact_bits(const u8 *first, size_t nbytes)
{
    // The first byte must be nonzero, as __builtin_clz is undefined for 0. It counts in 32 bits,
    // hence the 24 taken off: three bytes starting with 0x05 give 24 - 5 = 19 bits.
    return nbytes ? static_cast<unsigned int>(8 * nbytes) - (__builtin_clz(*first) - 24) : 0;
}

// Big-endian bytes into limbs: the top limb takes the 1 to 4 bytes left
// over at the front.
struct limb_packer {
    mpi_ptr_t d;
    mpi_size_t i;
    unsigned int shift;
    mpi_limb_t acc = 0;

    // Needs nbytes of at least 1, or both start values would wrap; the callers return early for an
    // empty number. Five bytes start at i = 1 with shift 0, so the first byte fills the top limb
    // alone and the next four share limb 0.
    limb_packer(mpi_ptr_t limbs, size_t nbytes)
        : d(limbs), i(static_cast<mpi_size_t>((nbytes + 3) / 4) - 1),
          shift(8 * static_cast<unsigned int>((nbytes - 1) % 4))
    {
    }
    void put(u8 b)
    {
        acc |= static_cast<mpi_limb_t>(b) << shift;
        if (shift) {
            shift -= 8;
            return;
        }
        d[i--] = acc;
        acc = 0;
        shift = 24;
    }
};

MPI alloc_for_bytes(size_t nbytes, unsigned int nbits)
{
    MPI a = mpi_alloc(static_cast<unsigned int>((nbytes + 3) / 4));
    if (!a)
        return nullptr;
    a->nlimbs = static_cast<int>((nbytes + 3) / 4);
    a->nbits = static_cast<int>(nbits);
    return a;
}
} // namespace

MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes)
{
    const u8 *p = static_cast<const u8 *>(xbuffer);
    // Leading zeros go first, so that the size limit and the bit count apply to significant bytes
    // and exact_bits sees a nonzero first byte. Input of zeros alone, or none, gives a number
    // without limbs.
    while (nbytes && !*p) {
        p++;
        nbytes--;
    }
    if (nbytes > MPI_MAX_BITS / 8) {
        pr_info("MPI: mpi too large (%u bits)\n", static_cast<unsigned int>(nbytes * 8));
        return nullptr;
    }
    MPI a = alloc_for_bytes(nbytes, exact_bits(p, nbytes));
    if (!a || !nbytes)
        return a;
    limb_packer pk(a->d, nbytes);
    for (size_t k = 0; k < nbytes; k++)
        pk.put(p[k]);
    return a;
}

// Reads a two-byte big-endian bit count and then the number. *ret_nread is the buffer size on
// entry and the bytes used on success; failures leave it unchanged. A header of 00 11 means 17
// bits, so 3 bytes follow and 5 are used.
MPI mpi_read_from_buffer(const void *xbuffer, unsigned int *ret_nread)
{
    const u8 *p = static_cast<const u8 *>(xbuffer);
    if (*ret_nread < 2)
        return static_cast<MPI>(ERR_PTR(-EINVAL));
    const unsigned int nbits = static_cast<unsigned int>(p[0]) << 8 | p[1];
    if (nbits > MPI_MAX_BITS) {
        pr_info("MPI: mpi too large (%u bits)\n", nbits);
        return static_cast<MPI>(ERR_PTR(-EINVAL));
    }
    const unsigned int nbytes = (nbits + 7) / 8;
    if (nbytes + 2 > *ret_nread) {
        pr_info("MPI: mpi larger than buffer nbytes=%u ret_nread=%u\n", nbytes, *ret_nread);
        return static_cast<MPI>(ERR_PTR(-EINVAL));
    }
    MPI a = mpi_read_raw_data(p + 2, nbytes);
    if (!a)
        return static_cast<MPI>(ERR_PTR(-ENOMEM));
    *ret_nread = nbytes + 2;
    return a;
}

MPI mpi_read_raw_from_sgl(sg_entry *sgl, unsigned int nbytes)
{
    const int ents = sg_nents_for_len(sgl, nbytes);
    if (ents < 0)
        return nullptr;
    // First pass: skip the leading zeros, wherever the entries break.
    sg_mapping_cursor miter;
    sg_miter_start(&miter, sgl, static_cast<unsigned int>(ents), SG_CURSOR_ATOMIC | SG_CURSOR_FROM_LIST);
    unsigned int lzeros = 0;
    // Stays 0 when the whole input is zero; len is then 0 too, and exact_bits does not look at it.
    u8 first = 0;
    size_t left = nbytes;
    while (left && sg_miter_next(&miter)) {
        const u8 *buf = static_cast<const u8 *>(miter.addr);
        size_t len = miter.length < left ? miter.length : left;
        size_t k = 0;
        while (k < len && !buf[k])
            k++;
        lzeros += static_cast<unsigned int>(k);
        left -= k;
        if (k < len) {
            first = buf[k];
            break;
        }
    }
    // The first cursor ends before the allocation, so no atomic mapping is held while memory is
    // requested. The second pass starts again from the head of the list.
    sg_miter_stop(&miter);

    const unsigned int len = nbytes - lzeros;
    if (len > MPI_MAX_BITS / 8) {
        pr_info("MPI: mpi too large (%u bits)\n", len * 8);
        return nullptr;
    }
    MPI a = alloc_for_bytes(len, exact_bits(&first, len));
    if (!a || !len)
        return a;

    sg_miter_start(&miter, sgl, static_cast<unsigned int>(ents), SG_CURSOR_ATOMIC | SG_CURSOR_FROM_LIST);
    sg_miter_skip(&miter, lzeros);
    limb_packer pk(a->d, len);
    left = len;
    while (left && sg_miter_next(&miter)) {
        const u8 *buf = static_cast<const u8 *>(miter.addr);
        // The last entry may reach beyond the bytes asked for, so its length is cut to what is
        // left.
        const size_t n = miter.length < left ? miter.length : left;
        for (size_t k = 0; k < n; k++)
            pk.put(buf[k]);
        left -= n;
    }
    sg_miter_stop(&miter);
    return a;
}

int mpi_fromstr(MPI val, const char *str)
{
    bool negative = false;
    if (*str == '-') {
        negative = true;
        str++;
    }
    if (str[0] == '0' && str[1] == 'x')
        str += 2;
    size_t ndigits = strlen(str);
    if (ndigits > MPI_MAX_HEX_DIGITS)
        return -EINVAL;
    const mpi_size_t nlimbs = static_cast<mpi_size_t>((ndigits + 7) / 8);
    if (room(val, nlimbs))
        return -ENOMEM;
    val->nlimbs = nlimbs;
    val->sign = negative;
    if (!nlimbs)
        return 0;
    // An odd count reads as if a 0 came first.
    limb_packer pk(val->d, (ndigits + 1) / 2);
    // With an odd count the first digit is a low half by itself: "1F3" packs as 01, F3. From then
    // on the digits come in pairs.
    bool high_pending = ndigits & 1;
    while (*str) {
        int hi = 0;
        if (!high_pending) {
            hi = hex_to_bin(static_cast<unsigned char>(*str++));
            // val already has its final limb count, so a bad digit clears it rather than leave it
            // half filled.
            if (hi < 0 || !*str) {
                mpi_clear(val);
                return -EINVAL;
            }
        }
        high_pending = false;
        const int lo = hex_to_bin(static_cast<unsigned char>(*str++));
        if (lo < 0) {
            mpi_clear(val);
            return -EINVAL;
        }
        pk.put(static_cast<u8>(hi << 4 | lo));
    }
    return 0;
}

MPI mpi_scanval(const char *str)
{
    MPI a = mpi_alloc(0);
    if (!a)
        return nullptr;
    if (mpi_fromstr(a, str)) {
        mpi_free(a);
        return nullptr;
    }
    // mpi_fromstr sizes the number by its digit count, so leading zeros in the text can leave zero
    // limbs on top; they are dropped here.
    return mpi_normalize(a);
}

namespace {
unsigned int magnitude_bytes(MPI a)
{
    // Starts from all limbs and takes off 4 for each zero limb on top, then the zero bytes of the
    // first nonzero one. Limbs 0 and 0x1234 from the top give 8 - 4 - 2 = 2; a zero number gives
    // 0.
    unsigned int n = 4U * static_cast<unsigned int>(a->nlimbs);
    for (mpi_size_t i = a->nlimbs - 1; i >= 0; i--) {
        const mpi_limb_t l = a->d[i];
        if (l) {
            n -= static_cast<unsigned int>(__builtin_clz(l)) / 8;
            break;
        }
        n -= 4;
    }
    return n;
}
} // namespace

int mpi_read_buffer(MPI a, u8 *buf, unsigned int buf_len, unsigned int *nbytes, int *sign)
{
    if (!buf || !nbytes)
        return -EINVAL;
    if (sign)
        *sign = a->sign;
    const unsigned int n = magnitude_bytes(a);
    *nbytes = n;
    // *nbytes is already set here, so a caller with too small a buffer learns the size it needs.
    if (buf_len < n)
        return -EOVERFLOW;
    for (unsigned int k = 0; k < n; k++) {
        const unsigned int pos = n - 1 - k; // byte index from the least significant
        buf[k] = static_cast<u8>(a->d[pos / 4] >> (8 * (pos % 4)));
    }
    return 0;
}

void *mpi_get_buffer(MPI a, unsigned int *nbytes, int *sign)
{
    if (!nbytes)
        return nullptr;
    // Room for whole limbs is enough for mpi_read_buffer, whatever the leading zeros. A zero
    // number still gets one byte, so that success returns a real allocation, with *nbytes = 0. The
    // caller frees the buffer.
    const unsigned int size = a->nlimbs ? 4U * static_cast<unsigned int>(a->nlimbs) : 1;
    u8 *buf = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
    if (!buf)
        return nullptr;
    if (mpi_read_buffer(a, buf, size, nbytes, sign)) {
        kfree(buf);
        return nullptr;
    }
    return buf;
}

int mpi_write_to_sgl(MPI a, sg_entry *sgl, unsigned int nbytes, int *sign)
{
    if (sign)
        *sign = a->sign;
    // Counts whole limbs, leading zero bytes included: a one-limb number needs 4 bytes of space
    // even if its value is 5.
    const unsigned int n = 4U * static_cast<unsigned int>(a->nlimbs);
    if (nbytes < n)
        return -EOVERFLOW;
    const int ents = sg_nents_for_len(sgl, nbytes);
    if (ents < 0)
        return -EINVAL;
    sg_mapping_cursor miter;
    sg_miter_start(&miter, sgl, static_cast<unsigned int>(ents), SG_CURSOR_ATOMIC | SG_CURSOR_TO_LIST);
    unsigned int pos = 0; // bytes of the nbytes written so far
    while (pos < nbytes && sg_miter_next(&miter)) {
        u8 *buf = static_cast<u8 *>(miter.addr);
        const size_t len = miter.length < nbytes - pos ? miter.length : nbytes - pos;
        for (size_t k = 0; k < len; k++, pos++) {
            // The number is right-aligned in the nbytes. One limb 0x01020304 written to 6 bytes
            // comes out as 00 00 01 02 03 04.
            if (pos < nbytes - n) {
                buf[k] = 0;
                continue;
            }
            const unsigned int from_top = pos - (nbytes - n);
            const unsigned int limb = static_cast<unsigned int>(a->nlimbs) - 1 - from_top / 4;
            buf[k] = static_cast<u8>(a->d[limb] >> (8 * (3 - from_top % 4)));
        }
    }
    sg_miter_stop(&miter);
    return 0;
}

namespace {
// Invert every byte and add one, from the last byte backwards.
void mpi_bytes_negate(u8 *p, unsigned int n)
{
    // The carry starts as the added one and moves on while bytes wrap to 0: 01 00 becomes FF 00.
    unsigned int carry = 1;
    for (unsigned int k = n; k-- > 0;) {
        const unsigned int v = static_cast<u8>(~p[k]) + carry;
        p[k] = static_cast<u8>(v);
        carry = v >> 8;
    }
}

struct byte_image {
    u8 *tmp = nullptr;
    unsigned int n = 0;
    // Covers each return of mpi_print, and wipes the copy of the number before freeing it.
    ~byte_image()
    {
        if (tmp)
            kfree_sensitive(tmp);
    }
};
} // namespace

int mpi_print(int format, u8 *buf, size_t buflen, size_t *nwritten, MPI a)
{
    size_t dummy;
    if (!nwritten)
        nwritten = &dummy;
    *nwritten = 0;
    if (format < MPI_FORMAT_SIGNED || format > MPI_FORMAT_UNSIGNED)
        return -EINVAL;
    const unsigned int nbits = mpi_get_nbits(a);
    // A zero with its sign set counts as non-negative.
    const bool negative = a->sign && a->nlimbs;
    if (format == MPI_FORMAT_BITLEN && negative)
        return -EINVAL;
    byte_image img;
    img.tmp = static_cast<u8 *>(mpi_get_buffer(a, &img.n, nullptr));
    if (!img.tmp)
        return -EINVAL;
    const u8 *mag = img.tmp;
    const unsigned int n = img.n;

    if (format == MPI_FORMAT_SIGNED || format == MPI_FORMAT_LENGTH) {
        int prefix = -1;
        if (negative) {
            // Two's complement needs a top bit that agrees with the sign, else one more byte in
            // front. -128 is 80 and needs none, -200 is 38 and becomes FF 38, and +128 becomes 00
            // 80. mag points to the same bytes, so it sees the negated form.
            mpi_bytes_negate(img.tmp, n);
            if (!(img.tmp[0] & 0x80))
                prefix = 0xff;
        } else if (n && (mag[0] & 0x80)) {
            prefix = 0;
        }
        const size_t body = n + (prefix >= 0);
        const size_t need = body + (format == MPI_FORMAT_LENGTH ? 4 : 0);
        // With a null buf the size is still reported through nwritten and nothing is stored. The
        // length header counts the prefix byte but not its own four bytes.
        if (buf) {
            if (buflen < need)
                return -E2BIG;
            u8 *s = buf;
            if (format == MPI_FORMAT_LENGTH) {
                *s++ = static_cast<u8>(body >> 24);
                *s++ = static_cast<u8>(body >> 16);
                *s++ = static_cast<u8>(body >> 8);
                *s++ = static_cast<u8>(body);
            }
            if (prefix >= 0)
                *s++ = static_cast<u8>(prefix);
            memcpy(s, mag, n);
        }
        *nwritten = need;
        return 0;
    }
    if (format == MPI_FORMAT_BITLEN || format == MPI_FORMAT_UNSIGNED) {
        // The two-byte header holds the bit count, as mpi_read_from_buffer expects: 0x1234 has 13
        // bits and gives 00 0D 12 34. The unsigned form has no header and drops the sign.
        const size_t hdr = format == MPI_FORMAT_BITLEN ? 2 : 0;
        const size_t need = (nbits + 7) / 8 + hdr;
        if (buf) {
            if (buflen < need)
                return -E2BIG;
            if (hdr) {
                buf[0] = static_cast<u8>(nbits >> 8);
                buf[1] = static_cast<u8>(nbits);
            }
            memcpy(buf + hdr, mag, n);
        }
        *nwritten = need;
        return 0;
    }
    // Hexadecimal text.
    static const char digits[] = "0123456789ABCDEF";
    // Two zero digits precede a magnitude whose top bit is set, and stand alone for zero: 255
    // prints as 00FF, -255 as -00FF. The size includes the terminating zero byte.
    const bool zero_prefix = !n || (mag[0] & 0x80);
    const size_t need = 2 * n + (zero_prefix ? 2 : 0) + (negative ? 1 : 0) + 1;
    if (buf) {
        if (buflen < need)
            return -E2BIG;
        u8 *s = buf;
        if (negative)
            *s++ = '-';
        if (zero_prefix) {
            *s++ = '0';
            *s++ = '0';
        }
        for (unsigned int k = 0; k < n; k++) {
            *s++ = static_cast<u8>(digits[mag[k] >> 4]);
            *s++ = static_cast<u8>(digits[mag[k] & 15]);
        }
        *s++ = 0;
        *nwritten = static_cast<size_t>(s - buf);
        return 0;
    }
    *nwritten = need;
    return 0;
}
