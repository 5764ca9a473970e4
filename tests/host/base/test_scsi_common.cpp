// SCSI helpers: device type names, LUN words, and sense data of both
// formats built, read and extended within the caller's buffer.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include <morvu/scsi_common.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

TEST(scsi_common, device_type_names_are_17_characters)
{
    EXPECT_STREQ(scsi_device_type(0x00), "Direct-Access    ");
    EXPECT_STREQ(scsi_device_type(0x0b), "ASC IT8          ");
    EXPECT_STREQ(scsi_device_type(0x14), "Direct-Access-ZBC");
    EXPECT_STREQ(scsi_device_type(0x15), "Unknown          ");
    EXPECT_STREQ(scsi_device_type(0x1e), "Well-known LUN   ");
    EXPECT_STREQ(scsi_device_type(0x1f), "No Device        ");
    EXPECT_STREQ(scsi_device_type(0x20), "Unknown          ");
    for (unsigned t = 0; t < 0x40; t++)
        EXPECT_EQ(strlen(scsi_device_type(t)), 17u) << t;
}

TEST(scsi_common, lun_levels_swap_in_16_bit_steps_and_round_trip)
{
    const scsi_lun in = {{1, 2, 3, 4, 5, 6, 7, 8}};
    const u64 v = scsilun_to_int(&in);
    EXPECT_EQ(v, 0x0708050603040102ull);
    scsi_lun out;
    memset(&out, 0xee, sizeof(out));
    int_to_scsilun(v, &out);
    EXPECT_EQ(memcmp(&in, &out, 8), 0);
    int_to_scsilun(5, &out);
    const scsi_lun five = {{0, 5, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(memcmp(&five, &out, 8), 0);
}

TEST(scsi_common, built_sense_reads_back_in_both_formats)
{
    u8 fixed[18] = {};
    scsi_build_sense_buffer(0, fixed, 0x5, 0x24, 0x01);
    scsi_sense_header h;
    ASSERT_TRUE(scsi_normalize_sense(fixed, sizeof(fixed), &h));
    EXPECT_EQ(h.response_code, 0x70);
    EXPECT_EQ(h.sense_key, 0x5);
    EXPECT_EQ(h.asc, 0x24);
    EXPECT_EQ(h.ascq, 0x01);
    EXPECT_EQ(fixed[7], 0x0a);

    u8 desc[8] = {0xff, 0xff, 0xff, 0xff, 0xaa, 0xbb, 0xcc, 0xff};
    scsi_build_sense_buffer(1, desc, 0x3, 0x11, 0x02);
    const u8 want[8] = {0x72, 0x3, 0x11, 0x02, 0xaa, 0xbb, 0xcc, 0};
    EXPECT_EQ(memcmp(desc, want, 8), 0) << "bytes 4 to 6 are left as they were";
    ASSERT_TRUE(scsi_normalize_sense(desc, sizeof(desc), &h));
    EXPECT_EQ(h.response_code, 0x72);
    EXPECT_EQ(h.sense_key, 0x3);
    EXPECT_EQ(h.asc, 0x11);
    EXPECT_EQ(h.ascq, 0x02);
}

TEST(scsi_common, normalize_refuses_non_sense_and_honours_the_lengths)
{
    scsi_sense_header h;
    memset(&h, 0xff, sizeof(h));
    EXPECT_FALSE(scsi_normalize_sense(nullptr, 18, &h));
    EXPECT_EQ(h.sense_key, 0) << "the header is cleared first";
    const u8 not_sense[4] = {0x60, 0, 5, 0};
    EXPECT_FALSE(scsi_normalize_sense(not_sense, 4, &h));
    EXPECT_FALSE(scsi_normalize_sense(not_sense, 0, &h));
    // The additional length (4) cuts fixed sense to 12 bytes: no asc.
    u8 fixed[18] = {0xf0, 0, 0x6, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0x29, 0x07};
    ASSERT_TRUE(scsi_normalize_sense(fixed, sizeof(fixed), &h));
    EXPECT_EQ(h.response_code, 0x70);
    EXPECT_EQ(h.sense_key, 0x6);
    EXPECT_EQ(h.asc, 0);
    EXPECT_EQ(h.ascq, 0);
    fixed[7] = 6;
    ASSERT_TRUE(scsi_normalize_sense(fixed, sizeof(fixed), &h));
    EXPECT_EQ(h.asc, 0x29);
    EXPECT_EQ(h.ascq, 0x07);
    // Descriptor sense only as long as it is given.
    const u8 desc[3] = {0x73, 0x2, 0x3a};
    ASSERT_TRUE(scsi_normalize_sense(desc, 3, &h));
    EXPECT_EQ(h.sense_key, 0x2);
    EXPECT_EQ(h.asc, 0x3a);
    EXPECT_EQ(h.ascq, 0);
}

TEST(scsi_common, descriptor_search_walks_within_the_given_lengths)
{
    // Descriptors: type 1 (2 data bytes), type 0 (10), then type 5 on the last byte.
    std::vector<u8> s = {0x72, 0, 0, 0, 0, 0, 0, 17, 1, 2, 0xa, 0xb, 0, 10, 0x80, 0, 1, 2, 3, 4, 5, 6, 7, 8, 5};
    EXPECT_EQ(scsi_sense_desc_find(s.data(), (int)s.size(), 0), s.data() + 12);
    EXPECT_EQ(scsi_sense_desc_find(s.data(), (int)s.size(), 1), s.data() + 8);
    EXPECT_EQ(scsi_sense_desc_find(s.data(), (int)s.size(), 5), s.data() + 24);
    EXPECT_EQ(scsi_sense_desc_find(s.data(), (int)s.size(), 7), nullptr);
    EXPECT_EQ(scsi_sense_desc_find(s.data(), 12, 0), nullptr) << "the length given bounds the walk";
    s[7] = 4;
    EXPECT_EQ(scsi_sense_desc_find(s.data(), (int)s.size(), 0), nullptr) << "and so does byte 7";
    s[7] = 0;
    EXPECT_EQ(scsi_sense_desc_find(s.data(), (int)s.size(), 1), nullptr);
    s[7] = 17;
    s[0] = 0x70;
    EXPECT_EQ(scsi_sense_desc_find(s.data(), (int)s.size(), 1), nullptr) << "fixed format has none";
    EXPECT_EQ(scsi_sense_desc_find(s.data(), 7, 1), nullptr);
}

TEST(scsi_common, information_in_fixed_and_descriptor_sense)
{
    u8 fixed[18] = {0x70, 0, 0, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(scsi_set_sense_information(fixed, sizeof(fixed), 0x12345678), 0);
    EXPECT_EQ(fixed[0], 0xf0);
    EXPECT_EQ(fixed[3], 0x12);
    EXPECT_EQ(fixed[6], 0x78);
    EXPECT_EQ(scsi_set_sense_information(fixed, sizeof(fixed), 1ull << 32), 0);
    EXPECT_EQ(fixed[0], 0x70) << "a value wider than 32 bits is not valid";
    EXPECT_EQ(fixed[3] | fixed[4] | fixed[5] | fixed[6], 0);

    u8 desc[32] = {};
    scsi_build_sense_buffer(1, desc, 0x4, 0x44, 0);
    ASSERT_EQ(scsi_set_sense_information(desc, sizeof(desc), 0x0102030405060708ull), 0);
    EXPECT_EQ(desc[7], 12);
    const u8 want[12] = {0, 0x0a, 0x80, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(desc + 8, want, 12), 0);
    // A second call rewrites the same descriptor.
    ASSERT_EQ(scsi_set_sense_information(desc, sizeof(desc), 9), 0);
    EXPECT_EQ(desc[7], 12);
    EXPECT_EQ(desc[19], 9);

    // No room for the descriptor: refused with nothing written.
    u8 small[24] = {};
    scsi_build_sense_buffer(1, small, 0x4, 0x44, 0);
    small[7] = 8;
    small[8] = 1; // one 8-byte descriptor of another type
    small[9] = 6;
    u8 before[24];
    memcpy(before, small, sizeof(small));
    EXPECT_EQ(scsi_set_sense_information(small, sizeof(small), 1), -EINVAL);
    EXPECT_EQ(memcmp(before, small, sizeof(small)), 0);

    // Codes 0x71 and 0x73 are left alone.
    u8 other[18] = {0x71};
    EXPECT_EQ(scsi_set_sense_information(other, sizeof(other), 1), 0);
    EXPECT_EQ(other[0], 0x71);
    EXPECT_EQ(other[6], 0);
}

TEST(scsi_common, field_pointer_in_fixed_and_descriptor_sense)
{
    struct {
        u8 bp;
        bool cd;
        u8 flags;
    } cases[] = {{3, true, 0x80 | 0x40 | 0x08 | 3}, {8, false, 0x80}, {0, false, 0x88}};
    for (const auto &c : cases) {
        u8 fixed[18] = {0x70};
        fixed[7] = 10;
        ASSERT_EQ(scsi_set_sense_field_pointer(fixed, sizeof(fixed), 0x1234, c.bp, c.cd), 0);
        EXPECT_EQ(fixed[7], 18);
        EXPECT_EQ(fixed[15], c.flags) << (int)c.bp;
        EXPECT_EQ(fixed[16], 0x12);
        EXPECT_EQ(fixed[17], 0x34);

        u8 desc[24] = {};
        scsi_build_sense_buffer(1, desc, 0x5, 0x24, 0);
        ASSERT_EQ(scsi_set_sense_field_pointer(desc, sizeof(desc), 0xbeef, c.bp, c.cd), 0);
        EXPECT_EQ(desc[7], 8);
        EXPECT_EQ(desc[8], 2);
        EXPECT_EQ(desc[9], 6);
        EXPECT_EQ(desc[12], c.flags);
        EXPECT_EQ(desc[13], 0xbe);
        EXPECT_EQ(desc[14], 0xef);
    }
    u8 tight[15] = {};
    scsi_build_sense_buffer(1, tight, 0x5, 0x24, 0);
    EXPECT_EQ(scsi_set_sense_field_pointer(tight, sizeof(tight), 1, 0, false), -EINVAL);
    EXPECT_EQ(tight[7], 0);
}

} // namespace
