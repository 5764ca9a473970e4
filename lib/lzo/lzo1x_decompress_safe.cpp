// The bounds-testing LZO1X decompressor for plain and versioned streams:
// every copy is checked against both buffers before it is made.
#include <morvu/lzo.h>
#include "lzodefs.h"
#include <morvu/byteorder.h>
#include <morvu/compiler.h>
#include <morvu/string.h>

using namespace lzo_detail;

// Compares the room left instead of adding x to a pointer, which could wrap for a huge x. ip must
// not pass ip_end, or the difference would become a very large size_t.
#define HAVE_IP(x) (static_cast<size_t>(ip_end - ip) >= static_cast<size_t>(x))
#define HAVE_OP(x) (static_cast<size_t>(op_end - op) >= static_cast<size_t>(x))
#define NEED_IP(x)        \
    if (!HAVE_IP(x))      \
    goto input_overrun
#define NEED_OP(x)        \
    if (!HAVE_OP(x))      \
    goto output_overrun
// Distances are tested before an address is formed from them.
#define TEST_LB(dist)                                  \
    if ((dist) > static_cast<size_t>(op - out))        \
    goto lookbehind_overrun

namespace {
// A length extension: one zero byte for every 255, then a final byte.
// Adds base plus the extension to *t; 0, or the error code.
int length_extension(const u8 **ipp, const u8 *ip_end, size_t base, size_t *t)
{
    const u8 *ip = *ipp;
    const u8 *const ip_last = ip;
    // The first read needs no test, because at least two bytes follow each instruction byte; every
    // further step checks for one.
    while (unlikely(*ip == 0)) {
        ip++;
        if (!HAVE_IP(1))
            return LZO_E_INPUT_OVERRUN;
    }
    // Shifting by 8 and subtracting is a product with 255: two zeros and then 45, with base 15,
    // add 510 + 15 + 45 = 570.
    const size_t zeros = static_cast<size_t>(ip - ip_last);
    if (unlikely(zeros > MAX_255_COUNT))
        return LZO_E_ERROR;
    *t += (zeros << 8) - zeros + base + *ip++;
    *ipp = ip;
    return 0;
}
} // namespace

// Decodes one instruction per loop turn; a match is followed by the 0 to 3 literals counted in its
// low bits. *out_len is the room in out on entry and the number of bytes written on every return.
int lzo1x_decompress_safe(const u8 *in, size_t in_len, u8 *out, size_t *out_len)
{
    const u8 *ip = in;
    u8 *op = out;
    const u8 *const ip_end = in + in_len;
    u8 *const op_end = out + *out_len;
    const u8 *m_pos;
    size_t t, next, dist;
    // Decides what an instruction byte below 16 means: 0 after a match without trailing literals,
    // 1 to 3 after that many, 4 after a longer literal run.
    size_t state = 0;
    unsigned char version = 0;

    if (unlikely(in_len < 3))
        goto input_overrun;
    // Five bytes are the two of the header plus the three that every later step relies on.
    if (in_len >= 5 && *ip == 17) {
        version = ip[1];
        ip += 2;
    }

    // Three bytes (the end marker at least) remain before every
    // instruction byte is read; each step below keeps that true.
    if (*ip > 17) {
        // A first byte above 17 is a bare literal count: 22 means five. Counts below 4 take the
        // path of literals trailing a match, so that state is set the same way.
        t = *ip++ - 17u;
        if (t < 4) {
            next = t;
            goto match_next;
        }
        goto copy_literal_run;
    }

    for (;;) {
        t = *ip++;
        if (t < 16) {
            if (likely(state == 0)) {
                if (unlikely(t == 0)) {
                    if (const int e = length_extension(&ip, ip_end, 15, &t)) {
                        if (e == LZO_E_ERROR)
                            return *out_len = static_cast<size_t>(op - out), LZO_E_ERROR;
                        goto input_overrun;
                    }
                }
                t += 3;
            copy_literal_run:
                if (likely(HAVE_IP(t + 15) && HAVE_OP(t + 15))) {
                    // 16 bytes at a time; the over-copy stays inside both
                    // buffers by the test above.
                    const u8 *ie = ip + t;
                    u8 *oe = op + t;
                    do {
                        memcpy(op, ip, 16);
                        op += 16;
                        ip += 16;
                    } while (ip < ie);
                    ip = ie;
                    op = oe;
                } else {
                    NEED_OP(t);
                    // The three extra bytes are room for the end marker, so the next instruction
                    // byte and its two followers can be read untested.
                    NEED_IP(t + 3);
                    do {
                        *op++ = *ip++;
                    } while (--t > 0);
                }
                state = 4;
                continue;
            } else if (state != 4) {
                // A two-byte match after 1 to 3 trailing literals.
                next = t & 3;
                dist = 1 + (t >> 2) + (static_cast<size_t>(*ip++) << 2);
                TEST_LB(dist);
                m_pos = op - dist;
                NEED_OP(2);
                op[0] = m_pos[0];
                op[1] = m_pos[1];
                op += 2;
                goto match_next;
            } else {
                // A three-byte match after a run of four literals or more.
                next = t & 3;
                dist = 1 + M2_MAX_OFFSET + (t >> 2) + (static_cast<size_t>(*ip++) << 2);
                t = 3;
            }
        } else if (t >= 64) {
            // Bytes 140 and 12 give distance 1 + 3 + 96 = 100, length 4 - 1 + 2 = 5 and no
            // trailing literals.
            next = t & 3;
            dist = 1 + ((t >> 2) & 7) + (static_cast<size_t>(*ip++) << 3);
            t = (t >> 5) - 1 + (3 - 1);
        } else if (t >= 32) {
            t = (t & 31) + (3 - 1);
            if (unlikely(t == 2)) {
                if (const int e = length_extension(&ip, ip_end, 31, &t)) {
                    if (e == LZO_E_ERROR)
                        return *out_len = static_cast<size_t>(op - out), LZO_E_ERROR;
                    goto input_overrun;
                }
                // The extension used up bytes that the three-byte rule had covered, so the two
                // distance bytes need their own test.
                NEED_IP(2);
            }
            next = get_unaligned_le16(ip);
            ip += 2;
            dist = 1 + (next >> 2);
            next &= 3;
        } else {
            NEED_IP(2);
            next = get_unaligned_le16(ip);
            // In a versioned stream a far match with all its distance bits set is a zero run
            // instead. Bytes 0x18, 0xfc, 0xff, 0x0c give 12 << 3 plus 4, which is 100 zeros.
            if ((next & 0xfffc) == 0xfffc && (t & 0xf8) == 0x18 && likely(version)) {
                NEED_IP(3);
                t &= 7;
                t |= static_cast<size_t>(ip[2]) << 3;
                t += MIN_ZERO_RUN_LENGTH;
                NEED_OP(t);
                memset(op, 0, t);
                op += t;
                next &= 3;
                ip += 3;
                goto match_next;
            }
            dist = (t & 8) << 11;
            t = (t & 7) + (3 - 1);
            if (unlikely(t == 2)) {
                if (const int e = length_extension(&ip, ip_end, 7, &t)) {
                    if (e == LZO_E_ERROR)
                        return *out_len = static_cast<size_t>(op - out), LZO_E_ERROR;
                    goto input_overrun;
                }
                NEED_IP(2);
                // The extension moved ip, so the two bytes read earlier were not the distance.
                next = get_unaligned_le16(ip);
            }
            ip += 2;
            dist += next >> 2;
            next &= 3;
            // Zero before the 0x4000 bias marks the end. The closing bytes 17, 0, 0 leave t = 3,
            // which eof_found tests.
            if (dist == 0)
                goto eof_found;
            dist += 0x4000;
        }
        TEST_LB(dist);
        m_pos = op - dist;
        {
            u8 *const oe = op + t;
            // The 15 spare bytes cover what the last step writes too much. Shorter distances go
            // byte by byte, so that a repeating pattern can build on its own output.
            if (likely(HAVE_OP(t + 15)) && dist >= 8) {
                // Eight bytes at a time: source and destination are at least
                // eight apart, so each step reads only bytes already there.
                do {
                    memcpy(op, m_pos, 8);
                    op += 8;
                    m_pos += 8;
                } while (op < oe);
                op = oe;
            } else {
                NEED_OP(t);
                do {
                    *op++ = *m_pos++;
                } while (op < oe);
            }
        }
    match_next:
        state = next;
        t = next;
        // Copies four bytes whatever t is and advances by t; six input bytes leave at least three
        // after the literals.
        if (likely(HAVE_IP(6) && HAVE_OP(4))) {
            memcpy(op, ip, 4);
            op += t;
            ip += t;
        } else {
            NEED_IP(t + 3);
            NEED_OP(t);
            while (t > 0) {
                *op++ = *ip++;
                t--;
            }
        }
    }

eof_found:
    *out_len = static_cast<size_t>(op - out);
    // An end marker with another length is an error. Input left after a proper one is reported
    // too, though the output is complete.
    return t != 3 ? LZO_E_ERROR : ip == ip_end ? LZO_E_OK : ip < ip_end ? LZO_E_INPUT_NOT_CONSUMED : LZO_E_INPUT_OVERRUN;

input_overrun:
    *out_len = static_cast<size_t>(op - out);
    return LZO_E_INPUT_OVERRUN;

output_overrun:
    *out_len = static_cast<size_t>(op - out);
    return LZO_E_OUTPUT_OVERRUN;

lookbehind_overrun:
    *out_len = static_cast<size_t>(op - out);
    return LZO_E_LOOKBEHIND_OVERRUN;
}
