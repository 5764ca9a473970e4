// SCSI pass-through on block queues: the command filter for openers without
// raw-I/O rights, the command lengths and the SG_IO timeout rule.
#include <morvu/scsi_ioctl.h>
#include <morvu/blkdev.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>

scsi_cmd_filter blk_default_cmd_filter;

namespace {

constexpr u8 read_allowed[] = {
    0x00, 0x03, 0x08, 0x12, 0x1A, 0x1B, 0x1C, 0x23, 0x25, 0x28, 0x2B, 0x2F, 0x37, 0x3C, 0x3E,
    0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4D, 0x4E, 0x51, 0x52, 0x5A, 0x5C,
    0x88, 0x8F, 0x95, 0x9E, 0xA0, 0xA3, 0xA4, 0xA8, 0xAC, 0xAD, 0xB9, 0xBA, 0xBC, 0xBE,
};
static_assert(sizeof(read_allowed) == 44);

constexpr u8 write_allowed[] = {
    0x04, 0x0A, 0x0D, 0x15, 0x19, 0x1E, 0x2A, 0x2E, 0x35, 0x3F, 0x41, 0x4C, 0x53, 0x54, 0x55, 0x58,
    0x5B, 0x5D, 0x8A, 0x93, 0x94, 0xA1, 0xA2, 0xA3, 0xA6, 0xA7, 0xAA, 0xAE, 0xB6, 0xBB, 0xBF, 0xEA,
};
static_assert(sizeof(write_allowed) == 32);

constexpr u8 command_size_by_group[8] = {6, 10, 10, 12, 16, 12, 10, 10};

bool filter_has(const u32 *set, u8 op) { return (set[op / 32] >> (op % 32)) & 1; }

} // namespace

unsigned scsi_command_size(u8 opcode) { return command_size_by_group[opcode >> 5]; }

int __init blk_cmd_filter_init()
{
    for (u8 op : read_allowed)
        blk_default_cmd_filter.read_ok[op / 32] |= 1u << (op % 32);
    for (u8 op : write_allowed)
        blk_default_cmd_filter.write_ok[op / 32] |= 1u << (op % 32);
    return 0;
}
fs_startup_call(blk_cmd_filter_init);

int blk_verify_command(const u8 *cmd, u32 mode)
{
    if (capable(CAP_SYS_RAWIO))
        return 0;
    if (filter_has(blk_default_cmd_filter.read_ok, cmd[0]))
        return 0;
    if (filter_has(blk_default_cmd_filter.write_ok, cmd[0]) && (mode & FMODE_WRITE))
        return 0;
    return -EPERM;
}

unsigned long sg_io_timeout_ticks(u32 timeout_ms, unsigned long queue_timeout)
{
    unsigned long t = msecs_to_jiffies(timeout_ms);
    if (!t)
        t = queue_timeout;
    if (!t)
        t = 60 * HZ;
    if (t < 7 * HZ)
        t = 7 * HZ;
    return t;
}

void scsi_req_init(scsi_request *req)
{
    memset(req->__cmd, 0, sizeof(req->__cmd));
    req->cmd = req->__cmd;
    req->cmd_len = BLK_MAX_CDB;
    req->sense_len = 0;
}
