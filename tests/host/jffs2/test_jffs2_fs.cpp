// The node formats: the CRC scheme, the header check with the accurate bit
// forced on, the CRC fields writers fill in, and the device-number forms.
#include <gtest/gtest.h>
#include <cstring>
#include "../seam/host_names.h"
#include "../../../fs/jffs2/jffs2_fs.h"

namespace {

TEST(Jffs2Format, crc_is_preset_zero_without_inversion)
{
    EXPECT_EQ(0xca6598d0u, jffs2_crc("abc", 3));
    EXPECT_NE(0x352441c2u, jffs2_crc("abc", 3));
    EXPECT_EQ(0u, jffs2_crc("", 0));
}

TEST(Jffs2Format, header_crc_ignores_a_cleared_accurate_bit)
{
    jffs2_node_header h{JFFS2_NODE_MAGIC, JFFS2_NODETYPE_INODE, 100, 0};
    jffs2_fill_hdr_crc(&h);
    EXPECT_EQ(h.hdr_crc, jffs2_hdr_crc(&h));
    // Obsoleted in place: the bit is cleared on flash, the CRC still holds.
    h.nodetype &= (u16)~JFFS2_NODE_ACCURATE_BIT;
    EXPECT_EQ(h.hdr_crc, jffs2_hdr_crc(&h));
    // Over the header as stored it no longer matches.
    EXPECT_NE(h.hdr_crc, jffs2_crc(&h, 8));
    h.totlen = 104;
    EXPECT_NE(h.hdr_crc, jffs2_hdr_crc(&h));
}

TEST(Jffs2Format, inode_and_dirent_crcs_cover_their_fixed_parts)
{
    alignas(4) u8 buf[68 + 8] = {};
    auto *ri = reinterpret_cast<jffs2_raw_inode *>(buf);
    ri->magic = JFFS2_NODE_MAGIC;
    ri->nodetype = JFFS2_NODETYPE_INODE;
    ri->totlen = 68 + 8;
    ri->ino = 5;
    ri->version = 7;
    ri->csize = ri->dsize = 8;
    memcpy(ri->data, "12345678", 8);
    jffs2_fill_inode_crcs(ri, ri->data);
    EXPECT_EQ(jffs2_crc(buf, 60), ri->node_crc);
    EXPECT_EQ(jffs2_crc("12345678", 8), ri->data_crc);
    EXPECT_EQ(jffs2_crc(buf, 8), ri->hdr_crc);

    // A metadata node carries no data: its data CRC is 0.
    ri->csize = ri->dsize = 0;
    jffs2_fill_inode_crcs(ri, nullptr);
    EXPECT_EQ(0u, ri->data_crc);

    alignas(4) u8 dbuf[40 + 3] = {};
    auto *rd = reinterpret_cast<jffs2_raw_dirent *>(dbuf);
    rd->magic = JFFS2_NODE_MAGIC;
    rd->nodetype = JFFS2_NODETYPE_DIRENT;
    rd->totlen = 43;
    rd->nsize = 3;
    memcpy(rd->name, "abc", 3);
    jffs2_fill_dirent_crcs(rd, rd->name);
    EXPECT_EQ(jffs2_crc(dbuf, 32), rd->node_crc);
    EXPECT_EQ(0xca6598d0u, rd->name_crc);
    EXPECT_EQ(44u, PAD(rd->totlen));
}

TEST(Jffs2Format, device_numbers_take_the_short_form_when_both_fit_a_byte)
{
    struct {
        u32 major, minor, len;
    } cases[] = {{8, 1, 2}, {4, 64, 2}, {255, 255, 2}, {8, 300, 4}, {300, 1, 4}, {4095, 0xfffff, 4}};
    for (auto &t : cases) {
        u8 out[4];
        ASSERT_EQ(t.len, jffs2_encode_dev(out, t.major, t.minor)) << t.major << ":" << t.minor;
        u32 ma = 0, mi = 0;
        ASSERT_TRUE(jffs2_decode_dev(out, t.len, &ma, &mi));
        EXPECT_EQ(t.major, ma);
        EXPECT_EQ(t.minor, mi);
    }
    // The 2-byte form in host order: (major << 8) | minor.
    u8 out[4];
    jffs2_encode_dev(out, 8, 1);
    u16 v;
    memcpy(&v, out, 2);
    EXPECT_EQ(0x0801, v);
    u32 ma, mi;
    EXPECT_FALSE(jffs2_decode_dev(out, 3, &ma, &mi));
    EXPECT_FALSE(jffs2_decode_dev(out, 0, &ma, &mi));
}

} // namespace
