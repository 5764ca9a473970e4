// rtime: each byte, then how many of the bytes that followed its previous
// occurrence repeat here (at most 255).
#include "compr.h"
#include "jffs2_fs.h"
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

// Packs data into pairs of a byte and a run length, unpacks them again, and registers both
// directions as one compressor record. Each direction keeps its own table of the position after
// the last occurrence of each byte value and updates it at the same points, so the table is never
// stored. The input "aaaa" becomes the pair 'a', 3.
int jffs2_rtime_compress(const u8 *data_in, u8 *cpage_out, u32 *sourcelen, u32 *dstlen)
{
    u16 positions[256];
    u32 outpos = 0, pos = 0;

    // Also keeps *dstlen - 2 below from wrapping around.
    if (*dstlen <= 3)
        return -1;
    memset(positions, 0, sizeof(positions));

    while (pos < *sourcelen && outpos <= *dstlen - 2) {
        u8 value = data_in[pos];
        cpage_out[outpos++] = value;
        pos++;
        u32 backpos = positions[value];
        positions[value] = (u16)pos;
        int runlen = 0;
        while (backpos < pos && pos < *sourcelen && data_in[pos] == data_in[backpos] && runlen < 255) {
            pos++;
            backpos++;
            runlen++;
        }
        cpage_out[outpos++] = (u8)runlen;
    }
    // No gain counts as failure. Otherwise *sourcelen may come back smaller than it was, when the
    // output filled up first.
    if (outpos >= pos)
        return -1;
    *sourcelen = pos;
    *dstlen = outpos;
    return 0;
}

// Bounded at both ends: data that passed its CRC may still be damaged.
int jffs2_rtime_decompress(const u8 *data_in, u8 *cpage_out, u32 srclen, u32 destlen)
{
    u16 positions[256];
    u32 outpos = 0, pos = 0;

    memset(positions, 0, sizeof(positions));
    while (outpos < destlen) {
        if (srclen - pos < 2)
            return -EIO;
        u8 value = data_in[pos++];
        u32 repeat = data_in[pos++];
        cpage_out[outpos++] = value;
        u32 backoffs = positions[value];
        positions[value] = (u16)outpos;
        if (!repeat)
            continue;
        if (repeat > destlen - outpos)
            return -EIO;
        // The run reaches into bytes still being produced: for 'a', 3 at the start, backoffs is 0
        // and outpos 1. Each copied byte feeds the next, which memcpy would not ensure.
        if (backoffs + repeat >= outpos) {
            while (repeat--)
                cpage_out[outpos++] = cpage_out[backoffs++];
        } else {
            memcpy(&cpage_out[outpos], &cpage_out[backoffs], repeat);
            outpos += repeat;
        }
    }
    return 0;
}

constinit jffs2_compressor_record jffs2_rtime_comp = {
    .list = {},
    .priority = JFFS2_RTIME_PRIORITY,
    .name = "rtime",
    .compr = JFFS2_COMPR_RTIME,
    .compress = jffs2_rtime_compress,
    .decompress = jffs2_rtime_decompress,
    .usecount = 0,
};

} // namespace

int jffs2_rtime_init()
{
    return jffs2_compressor_add(&jffs2_rtime_comp);
}

void jffs2_rtime_exit()
{
    jffs2_compressor_remove(&jffs2_rtime_comp);
}
