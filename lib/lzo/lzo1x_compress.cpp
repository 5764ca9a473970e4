// LZO1X-1 compression. Input is cut into blocks of at most the largest far
// distance + 1 bytes, so the 13-bit dictionary can hold 16-bit offsets.
#include <morvu/lzo.h>
#include "lzodefs.h"
#include <morvu/byteorder.h>
#include <morvu/compiler.h>
#include <morvu/string.h>

using namespace lzo_detail;

namespace {
using lzo_dict_t = u16;

// Index of the first byte in which two words differ, as the bytes lie.
inline size_t first_diff_byte(u32 v)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // v must be non-zero, as counting zeros in 0 is undefined. On big-endian the first byte in
    // memory is the top one, so leading zeros are counted.
    return static_cast<size_t>(__builtin_clz(v)) / 8;
#else
    return static_cast<size_t>(__builtin_ctz(v)) / 8;
#endif
}

inline u32 load32(const u8 *p) { return get_unaligned<u32>(p); }

// Writes a zero byte, one more zero for each 255 taken off, then a last byte of 1 to 255; t must
// be at least 1. For 318 literals t is 300, giving 0, 0, 45, which the reader adds up as 255 + 45
// + 18.
u8 *put_length_extension(u8 *op, size_t t)
{
    *op++ = 0;
    while (t > 255) {
        t -= 255;
        *op++ = 0;
    }
    *op++ = static_cast<u8>(t);
    return op;
}

u8 *copy_literals(u8 *op, const u8 *ii, size_t t)
{
    while (t >= 16) {
        memcpy(op, ii, 16);
        op += 16;
        ii += 16;
        t -= 16;
    }
    memcpy(op, ii, t);
    return op + t;
}

// Zero bytes from ir up to limit: aligned words, then the first non-zero
// byte found by the leading-zero count.
const u8 *zero_run_end(const u8 *ir, const u8 *limit)
{
    while (ir < limit && (reinterpret_cast<uintptr_t>(ir) & 3) && !*ir)
        ir++;
    // If ir is still unaligned here, a non-zero byte or the limit stopped the loop above, and the
    // word scan is skipped.
    if (ir < limit && !(reinterpret_cast<uintptr_t>(ir) & 3)) {
        while (ir + 4 <= limit) {
            const u32 w = load32(ir);
            if (w) {
                ir += first_diff_byte(w);
                return ir;
            }
            ir += 4;
        }
    }
    while (ir < limit && !*ir)
        ir++;
    return ir;
}
} // namespace

// Compresses one block and returns how many bytes at its end are still unwritten literals; the
// caller hands that number to the next call as ti. Those bytes are read from just before in, so
// blocks must be contiguous in memory.
size_t lzo1x_compress_block(const u8 *in, size_t in_len, u8 *out, size_t *out_len, size_t ti, void *wrkmem,
                            signed char *state_offset, unsigned char version)
{
    const u8 *const in_end = in + in_len;
    // Matching stops 20 bytes short of the end, which keeps the four-byte loads and the match
    // extension inside the input.
    const u8 *const ip_end = in + in_len - 20;
    lzo_dict_t *const dict = static_cast<lzo_dict_t *>(wrkmem);
    u8 *op = out;
    const u8 *ip = in;
    const u8 *ii = ip;
    // With the step at the loop's top this puts at least five literals, carried ones included,
    // before the block's first instruction. The path for up to three literals, which would write
    // before the output's start, is then not taken.
    ip += ti < 4 ? 4 - ti : 0;

    for (;;) {
        const u8 *m_pos = nullptr;
        size_t run_length = 0;
        // A literal: the skip grows with the run, so incompressible data
        // costs little to scan.
        ip += 1 + ((ip - ii) >> 5);
    next:
        if (unlikely(ip >= ip_end))
            break;
        {
            const u32 dv = load32(ip);
            if (dv == 0 && version) {
                const u8 *limit = ip + MAX_ZERO_RUN_LENGTH + 1 < ip_end ? ip + MAX_ZERO_RUN_LENGTH + 1 : ip_end;
                // dv being zero proves the first four bytes, so a run is at least
                // MIN_ZERO_RUN_LENGTH long and the subtraction further down cannot wrap.
                run_length = static_cast<size_t>(zero_run_end(ip + 4, limit) - ip);
                if (run_length > MAX_ZERO_RUN_LENGTH)
                    run_length = MAX_ZERO_RUN_LENGTH;
            } else {
                const size_t t = ((get_unaligned_le32(ip) * 0x1824429dU) >> (32 - D_BITS)) & D_MASK;
                // The dictionary is zeroed before each block, so an unused slot points at the
                // block's first byte. The word comparison drops it unless the data matches, and ip
                // is already past that byte, so a distance is at least 1.
                m_pos = in + dict[t];
                dict[t] = static_cast<lzo_dict_t>(ip - in);
                if (unlikely(dv != load32(m_pos)))
                    continue;
            }
        }

        // The literals before this instruction.
        ii -= ti;
        ti = 0;
        {
            size_t t = static_cast<size_t>(ip - ii);
            if (t != 0) {
                if (t <= 3) {
                    // One to three literals get no instruction of their own: their count goes into
                    // the two low bits of a byte in the last instruction, found through
                    // state_offset.
                    op[*state_offset] |= static_cast<u8>(t);
                    memcpy(op, ii, t);
                    op += t;
                } else if (t <= 16) {
                    *op++ = static_cast<u8>(t - 3);
                    memcpy(op, ii, t);
                    op += t;
                } else {
                    if (t <= 18)
                        *op++ = static_cast<u8>(t - 3);
                    else
                        op = put_length_extension(op, t - 18);
                    op = copy_literals(op, ii, t);
                }
            }
        }

        if (unlikely(run_length)) {
            ip += run_length;
            const u32 r = static_cast<u32>(run_length - MIN_ZERO_RUN_LENGTH);
            // Four little-endian bytes: 0x18 with the low three bits of r, 0xfc, 0xff, then r >>
            // 3. A run of 100 has r = 96 and gives 0x18, 0xfc, 0xff, 0x0c; offset -3 then names
            // the 0xfc, whose low bits are free for a literal count.
            put_unaligned_le32((r << 21) | 0xfffc18U | (r & 7), op);
            op += 4;
            run_length = 0;
            *state_offset = -3;
            ii = ip;
            goto next;
        }

        {
            size_t m_len = 4;
            u32 v = load32(ip + m_len) ^ load32(m_pos + m_len);
            if (unlikely(v == 0)) {
                do {
                    m_len += 4;
                    v = load32(ip + m_len) ^ load32(m_pos + m_len);
                    // On this exit the word loaded last is ignored: m_len covers just the bytes
                    // already found equal.
                    if (unlikely(ip + m_len >= ip_end))
                        goto m_len_done;
                } while (v == 0);
            }
            m_len += first_diff_byte(v);
        m_len_done:
            size_t m_off = static_cast<size_t>(ip - m_pos);
            ip += m_len;
            if (m_len <= M2_MAX_LEN && m_off <= M2_MAX_OFFSET) {
                m_off -= 1;
                *op++ = static_cast<u8>(((m_len - 1) << 5) | ((m_off & 7) << 2));
                *op++ = static_cast<u8>(m_off >> 3);
            } else if (m_off <= M3_MAX_OFFSET) {
                m_off -= 1;
                if (m_len <= M3_MAX_LEN)
                    *op++ = static_cast<u8>(M3_MARKER | (m_len - 2));
                else {
                    // The marker's length field 0 starts the extension.
                    *op++ = M3_MARKER;
                    size_t t = m_len - M3_MAX_LEN;
                    while (unlikely(t > 255)) {
                        t -= 255;
                        *op++ = 0;
                    }
                    *op++ = static_cast<u8>(t);
                }
                *op++ = static_cast<u8>(m_off << 2);
                *op++ = static_cast<u8>(m_off >> 6);
            } else {
                // Bit 14 of what remains goes to the marker's bit 3, the lower 14 bits to two
                // bytes. Zero cannot occur, since the M3 form takes 0x4000 itself; the reader
                // relies on this to recognise the end marker.
                m_off -= 0x4000;
                if (m_len <= M4_MAX_LEN) {
                    *op++ = static_cast<u8>(M4_MARKER | ((m_off >> 11) & 8) | (m_len - 2));
                } else {
                    // A zero-run reader would take this far match for a
                    // zero run: lzo-rle never writes it.
                    if (unlikely((m_off & 0x403f) == 0x403f && m_len >= 261 && m_len <= 264) && version) {
                        // Lengths 261 to 264 would give extension bytes 0xfc to 0xff, as in a zero
                        // run. Length 260 gives 0xfb, and moving ip back leaves the dropped bytes
                        // to the next instruction.
                        ip -= m_len - 260;
                        m_len = 260;
                    }
                    *op++ = static_cast<u8>(M4_MARKER | ((m_off >> 11) & 8));
                    size_t t = m_len - M4_MAX_LEN;
                    while (unlikely(t > 255)) {
                        t -= 255;
                        *op++ = 0;
                    }
                    *op++ = static_cast<u8>(t);
                }
                *op++ = static_cast<u8>(m_off << 2);
                *op++ = static_cast<u8>(m_off >> 6);
            }
            *state_offset = -2;
        }
        ii = ip;
        goto next;
    }
    *out_len = static_cast<size_t>(op - out);
    return static_cast<size_t>(in_end - (ii - ti));
}

// Carries unwritten literals in t from block to block and closes with the end marker. op is not
// compared with any limit, so out must have room for the worst-case growth.
int lzo1x_compress_stream(const u8 *in, size_t in_len, u8 *out, size_t *out_len, void *wrkmem,
                          unsigned char version)
{
    const u8 *ip = in;
    u8 *op = out;
    size_t l = in_len, t = 0;
    signed char state_offset = -2;
    size_t m4_max_offset = M4_MAX_OFFSET_V0;
    // A plain stream never starts with 17 (but for empty input), which
    // marks the versioned form.
    if (version > 0) {
        *op++ = 17;
        *op++ = version;
        m4_max_offset = M4_MAX_OFFSET_V1;
    }
    u8 *const data_start = op;

    while (l > 20) {
        const size_t ll = l < m4_max_offset + 1 ? l : m4_max_offset + 1;
        const uintptr_t ll_end = reinterpret_cast<uintptr_t>(ip) + ll;
        // Stops when the skip step could wrap past the top of the address space; the rest then
        // goes out as literals.
        if (ll_end + ((t + ll) >> 5) <= ll_end)
            break;
        memset(wrkmem, 0, D_SIZE * sizeof(lzo_dict_t));
        t = lzo1x_compress_block(ip, ll, op, out_len, t, wrkmem, &state_offset, version);
        ip += ll;
        op += *out_len;
        l -= ll;
    }
    t += l;

    if (t > 0) {
        const u8 *ii = in + in_len - t;
        // With no instruction written there is no byte to patch, so up to 238 literals start with
        // 17 + t, at most 255: five literals give 22.
        if (op == data_start && t <= 238)
            *op++ = static_cast<u8>(17 + t);
        else if (t <= 3)
            op[state_offset] |= static_cast<u8>(t);
        else if (t <= 18)
            *op++ = static_cast<u8>(t - 3);
        else
            op = put_length_extension(op, t - 18);
        op = copy_literals(op, ii, t);
    }
    *op++ = M4_MARKER | 1;
    *op++ = 0;
    *op++ = 0;
    *out_len = static_cast<size_t>(op - out);
    return LZO_E_OK;
}

int lzo1x_1_compress(const u8 *in, size_t in_len, u8 *out, size_t *out_len, void *wrkmem)
{
    return lzo1x_compress_stream(in, in_len, out, out_len, wrkmem, 0);
}

int lzorle1x_1_compress(const u8 *in, size_t in_len, u8 *out, size_t *out_len, void *wrkmem)
{
    return lzo1x_compress_stream(in, in_len, out, out_len, wrkmem, 1);
}
