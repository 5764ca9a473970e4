// SCSI pass-through: which opcodes an opener may send by its open mode and
// rights, the command length of each opcode group, and the SG_IO timeout.
#include <cerrno>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/blkdev.h>
#include <morvu/scsi_ioctl.h>
#include <morvu/string.h>

extern bool seam_capable;

namespace {

struct ScsiFilter : ::testing::Test {
    void SetUp() override { blk_cmd_filter_init(); }
    void TearDown() override { seam_capable = true; }
};

TEST_F(ScsiFilter, opener_rights_decide_the_opcode)
{
    struct { u8 op; int read_only; int writer; } cases[] = {
        {0x12, 0, 0},           // INQUIRY: read set
        {0x00, 0, 0},           // TEST UNIT READY
        {0x28, 0, 0},           // READ(10)
        {0x2A, -EPERM, 0},      // WRITE(10): write set only
        {0xA3, 0, 0},           // in both sets
        {0xEA, -EPERM, 0},      // last of the write set
        {0xBE, 0, 0},           // last of the read set
        {0x1D, -EPERM, -EPERM}, // SEND DIAGNOSTIC: in neither
        {0xFF, -EPERM, -EPERM},
    };
    seam_capable = false;
    for (auto &c : cases) {
        u8 cmd[16] = {c.op};
        EXPECT_EQ(blk_verify_command(cmd, 0x1), c.read_only) << std::hex << (int)c.op;
        EXPECT_EQ(blk_verify_command(cmd, FMODE_WRITE), c.writer) << std::hex << (int)c.op;
    }
    // Raw-I/O rights pass anything.
    seam_capable = true;
    u8 cmd[16] = {0x1D};
    EXPECT_EQ(blk_verify_command(cmd, 0), 0);
}

TEST_F(ScsiFilter, filter_holds_exactly_the_listed_opcodes)
{
    int reads = 0, writes = 0;
    for (int w = 0; w < 8; w++) {
        reads += __builtin_popcount(blk_default_cmd_filter.read_ok[w]);
        writes += __builtin_popcount(blk_default_cmd_filter.write_ok[w]);
    }
    EXPECT_EQ(reads, 44);
    EXPECT_EQ(writes, 32);
    // 0x2A is bit 10 of word 1.
    EXPECT_EQ(blk_default_cmd_filter.write_ok[1] & (1u << 10), 1u << 10);
}

TEST(ScsiCommand, length_by_opcode_group)
{
    struct { u8 op; unsigned len; } cases[] = {
        {0x12, 6}, {0x28, 10}, {0x5A, 10}, {0x7F, 12}, {0x88, 16}, {0xA8, 12}, {0xC0, 10}, {0xEA, 10},
    };
    for (auto &c : cases)
        EXPECT_EQ(scsi_command_size(c.op), c.len) << std::hex << (int)c.op;
}

TEST(ScsiCommand, sg_io_timeout_rule)
{
    EXPECT_EQ(sg_io_timeout_ticks(1, 0), 700u);           // raised to 7 s
    EXPECT_EQ(sg_io_timeout_ticks(0, 0), 6000u);          // default 60 s
    EXPECT_EQ(sg_io_timeout_ticks(0, 3000), 3000u);       // the queue's
    EXPECT_EQ(sg_io_timeout_ticks(0, 100), 700u);
    EXPECT_EQ(sg_io_timeout_ticks(120000, 3000), 12000u); // the header's, in ticks
}

TEST(ScsiCommand, request_area_init_points_at_the_inline_buffer)
{
    scsi_request r;
    memset(&r, 0xAA, sizeof(r));
    scsi_req_init(&r);
    EXPECT_EQ(r.cmd, r.__cmd);
    EXPECT_EQ(r.cmd_len, 16);
    EXPECT_EQ(r.sense_len, 0u);
    for (u8 b : r.__cmd)
        EXPECT_EQ(b, 0);
}

TEST(ScsiCommand, sg_io_header_checks)
{
    struct {
        s32 id, dir;
        u32 len;
        int ret;
        bool write;
    } cases[] = {
        {'S', SG_DXFER_UNKNOWN, 512, -EINVAL, false}, // unspecified with data
        {'S', SG_DXFER_UNKNOWN, 0, 0, false},         // without data: a read
        {'S', SG_DXFER_NONE, 512, -EINVAL, false},
        {'S', SG_DXFER_NONE, 0, 0, false},
        {'S', SG_DXFER_TO_DEV, 0, 0, false}, // no data is never a write
        {'S', SG_DXFER_TO_DEV, 512, 0, true},
        {'S', SG_DXFER_FROM_DEV, 512, 0, false},
        {'S', SG_DXFER_TO_FROM_DEV, 512, 0, false},
        {'S', 7, 512, -EINVAL, false},
        {'Q', SG_DXFER_FROM_DEV, 512, -EINVAL, false},
        {'S', SG_DXFER_FROM_DEV, 255 * 512, 0, false}, // at the limit
        {'S', SG_DXFER_FROM_DEV, 255 * 512 + 1, -EIO, false},
        {'S', SG_DXFER_UNKNOWN, 0xffffffffu, -EIO, false}, // the size test comes first
    };
    for (auto &c : cases) {
        sg_io_hdr h = {};
        h.interface_id = c.id;
        h.dxfer_direction = c.dir;
        h.dxfer_len = c.len;
        bool write = !c.write;
        EXPECT_EQ(sg_io_check_header(&h, 255, &write), c.ret) << c.id << " " << c.dir << " " << c.len;
        if (!c.ret) {
            EXPECT_EQ(write, c.write) << c.dir << " " << c.len;
        }
    }
}

} // namespace
