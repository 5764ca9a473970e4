// SCSI pass-through on block queues: the SG_IO-style request, the legacy
// send-command and CD packet requests, and the command filter that limits
// what openers without raw-I/O rights may send.
#include <morvu/scsi_ioctl.h>
#include <morvu/blkdev.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>
#include <morvu/blk_map.h>
#include <morvu/err.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/uaccess.h>
#include <morvu/uio.h>

// Sends SCSI commands from user space to a block queue and reports status, sense and data back.
// scsi_cmd_blk_ioctl screens out partitions and passes on to scsi_cmd_ioctl, which dispatches by
// request number. SG_IO and the CD packet request meet in scsi_sg_io_run, while the legacy command
// has its own path in sg_scsi_ioctl; both call blk_verify_command on the kernel's copy before
// executing it. That check reads this filter, a pair of bitmaps filled once at start-up by
// blk_cmd_filter_init.
scsi_cmd_filter blk_default_cmd_filter;

namespace {

// Opcodes that pass whatever the open mode.
constexpr u8 read_allowed[] = {
    0x00, 0x03, 0x08, 0x12, 0x1A, 0x1B, 0x1C, 0x23, 0x25, 0x28, 0x2B, 0x2F, 0x37, 0x3C, 0x3E,
    0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4D, 0x4E, 0x51, 0x52, 0x5A, 0x5C,
    0x88, 0x8F, 0x95, 0x9E, 0xA0, 0xA3, 0xA4, 0xA8, 0xAC, 0xAD, 0xB9, 0xBA, 0xBC, 0xBE,
};
static_assert(sizeof(read_allowed) == 44);

// Opcodes that also need FMODE_WRITE. 0xA3 is in both lists, and the read list is tested first, so
// it passes without write mode.
constexpr u8 write_allowed[] = {
    0x04, 0x0A, 0x0D, 0x15, 0x19, 0x1E, 0x2A, 0x2E, 0x35, 0x3F, 0x41, 0x4C, 0x53, 0x54, 0x55, 0x58,
    0x5B, 0x5D, 0x8A, 0x93, 0x94, 0xA1, 0xA2, 0xA3, 0xA6, 0xA7, 0xAA, 0xAE, 0xB6, 0xBB, 0xBF, 0xEA,
};
static_assert(sizeof(write_allowed) == 32);

// Indexed by the top three bits of the opcode: 0x2A is in group 1 and takes 10 bytes, 0x88 in
// group 4 takes 16.
constexpr u8 command_size_by_group[8] = {6, 10, 10, 12, 16, 12, 10, 10};

// One bit per opcode in 32-bit words: 0x2A is 42, so word 1, bit 10.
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

// Returns 0 if the command may be sent, else -EPERM. Only the first byte is examined, and
// CAP_SYS_RAWIO bypasses the lists.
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

// The caller's timeout comes first, then the queue's, then 60 seconds, and the result is at least
// 7 seconds. So 1000 ms becomes 7 seconds, while 0 with no queue timeout becomes 60.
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

// Points cmd at the built-in buffer; free_scsi_request compares the two pointers to know whether a
// separate buffer must be freed.
void scsi_req_init(scsi_request *req)
{
    memset(req->__cmd, 0, sizeof(req->__cmd));
    req->cmd = req->__cmd;
    req->cmd_len = BLK_MAX_CDB;
    req->sense_len = 0;
}

int sg_io_check_header(const sg_io_hdr *hdr, unsigned max_hw_sectors, bool *write)
{
    if (hdr->interface_id != 'S')
        return -EINVAL;
    // The limit is in 512-byte sectors and is widened before the shift, so a large limit does not
    // wrap.
    if (hdr->dxfer_len > ((u64)max_hw_sectors << 9))
        return -EIO;
    *write = false;
    // Without data the direction is not looked at, so even an unknown one is accepted.
    if (!hdr->dxfer_len)
        return 0;
    switch (hdr->dxfer_direction) {
    case SG_DXFER_TO_DEV:
        *write = true;
        return 0;
    case SG_DXFER_FROM_DEV:
    // Two-way transfers run as reads: write stays false.
    case SG_DXFER_TO_FROM_DEV:
        return 0;
    default:
        return -EINVAL;
    }
}

int get_sg_io_hdr(sg_io_hdr *hdr, const void __user *argp)
{
    return _copy_from_user(hdr, argp, sizeof(*hdr)) ? -EFAULT : 0;
}

int put_sg_io_hdr(const sg_io_hdr *hdr, void __user *argp)
{
    return _copy_to_user(argp, hdr, sizeof(*hdr)) ? -EFAULT : 0;
}

namespace {

// A pass-through request with its SCSI area ready; an error pointer.
request *alloc_scsi_request(request_queue *q, bool write)
{
    request *rq = blk_get_request(q, write ? req_op_scsi_out : req_op_scsi_in, 0);
    if (!IS_ERR(rq))
        scsi_req_init(scsi_req(rq));
    return rq;
}

// Frees a command buffer only if it was allocated separately, and does so before the request goes
// back, since sreq belongs to it.
void free_scsi_request(request *rq)
{
    scsi_request *sreq = scsi_req(rq);
    if (sreq->cmd != sreq->__cmd)
        kfree(sreq->cmd);
    blk_put_request(rq);
}

// Splits the result word into its four bytes, copies sense data out and unmaps the user pages. A
// result of 2 gives status 2 and masked status 1, so info is SG_INFO_CHECK.
int fill_from_result(request *rq, sg_io_hdr *hdr, bio *b)
{
    scsi_request *sreq = scsi_req(rq);
    const u32 res = sreq->result;
    hdr->status = (u8)(res & 0xff);
    hdr->masked_status = (u8)((res >> 1) & 0x7f);
    hdr->msg_status = (u8)((res >> 8) & 0xff);
    hdr->host_status = (u16)((res >> 16) & 0xff);
    hdr->driver_status = (u16)((res >> 24) & 0xff);
    hdr->info = (hdr->masked_status || hdr->host_status || hdr->driver_status) ? SG_INFO_CHECK : 0;
    hdr->resid = (s32)sreq->resid_len;
    hdr->sb_len_wr = 0;
    int ret = 0;
    if (sreq->sense_len && hdr->sbp) {
        // Limited by the caller's buffer as well as by the sense data present.
        const unsigned len = min<unsigned>(hdr->mx_sb_len, sreq->sense_len);
        if (_copy_to_user(reinterpret_cast<void __user *>((unsigned long)hdr->sbp), sreq->sense, len))
            ret = -EFAULT;
        else
            hdr->sb_len_wr = (u8)len;
    }
    // Done even if the sense copy failed, as the pages must be released; the copy error is
    // reported first.
    const int r = blk_rq_unmap_user(b);
    return ret ? ret : r;
}

} // namespace

// Runs one SG_IO request and waits for it. A return of 0 means the command was carried through,
// not that the device accepted it: device errors are in the status fields of hdr.
int scsi_sg_io_run(request_queue *q, gendisk *disk, sg_io_hdr *hdr, u32 mode)
{
    bool write;
    int ret = sg_io_check_header(hdr, q->limits.max_hw_sectors, &write);
    if (ret)
        return ret;
    const bool at_head = hdr->flags & SG_FLAG_Q_AT_HEAD;
    request *rq = alloc_scsi_request(q, write);
    if (IS_ERR(rq))
        return (int)PTR_ERR(rq);
    scsi_request *sreq = scsi_req(rq);
    // Commands longer than the built-in buffer get their own allocation.
    if (hdr->cmd_len > BLK_MAX_CDB) {
        sreq->cmd = static_cast<u8 *>(kzalloc(hdr->cmd_len, GFP_KERNEL));
        if (!sreq->cmd) {
            // Puts the built-in buffer back so that cmd is not left null when the request is
            // returned.
            sreq->cmd = sreq->__cmd;
            blk_put_request(rq);
            return -ENOMEM;
        }
    }
    bio *b = nullptr;
    if (_copy_from_user(sreq->cmd, reinterpret_cast<const void __user *>((unsigned long)hdr->cmdp), hdr->cmd_len)) {
        ret = -EFAULT;
        goto out;
    }
    ret = blk_verify_command(sreq->cmd, mode);
    if (ret)
        goto out;
    sreq->cmd_len = hdr->cmd_len;
    rq->timeout = (u32)sg_io_timeout_ticks(hdr->timeout, q->pt_timeout);

    if (hdr->iovec_count) {
        iovec *iov = nullptr;
        iov_iter i;
        ssize_t n = import_iovec(write ? ITER_SOURCE : ITER_DEST,
                                 reinterpret_cast<const iovec __user *>((unsigned long)hdr->dxferp),
                                 hdr->iovec_count, 0, &iov, &i);
        if (n < 0) {
            ret = (int)n;
            goto out;
        }
        // dxfer_len passed the queue limit check, the vector's total did not, so the shorter
        // length is used.
        if (i.count > hdr->dxfer_len)
            i.count = hdr->dxfer_len;
        ret = blk_rq_map_user_iov(q, rq, nullptr, &i, GFP_KERNEL);
        // The segment array is needed only while mapping and is freed whether or not that worked.
        kfree(iov);
    } else if (hdr->dxfer_len) {
        ret = blk_rq_map_user(q, rq, nullptr, reinterpret_cast<void __user *>((unsigned long)hdr->dxferp),
                              hdr->dxfer_len, GFP_KERNEL);
    }
    if (ret)
        goto out;
    {
        // Saved before execution, because completion may advance rq->bio and unmapping needs the
        // original head.
        b = rq->bio;
        sreq->retries = 0;
        const u32 start = jiffies;
        blk_execute_rq(q, disk, rq, at_head);
        hdr->duration = jiffies_to_msecs(jiffies - start);
        ret = fill_from_result(rq, hdr, b);
    }
out:
    free_scsi_request(rq);
    return ret;
}

namespace {

constexpr unsigned legacy_max = 4096;

// Sends a six-byte command with data in byte 4, with no filter check because the kernel builds it.
// Any nonzero result becomes -EIO.
int send_start_stop(request_queue *q, gendisk *disk, u8 data)
{
    request *rq = alloc_scsi_request(q, true);
    if (IS_ERR(rq))
        return (int)PTR_ERR(rq);
    scsi_request *sreq = scsi_req(rq);
    rq->timeout = 60 * HZ;
    sreq->cmd[0] = 0x1B;
    sreq->cmd[4] = data;
    sreq->cmd_len = 6;
    blk_execute_rq(q, disk, rq, false);
    const int ret = sreq->result ? -EIO : 0;
    free_scsi_request(rq);
    return ret;
}

// Translates a CD packet request into an SG_IO header and runs it through scsi_sg_io_run, so the
// same filter and limits apply.
int scsi_cd_packet_request(request_queue *q, gendisk *disk, u32 mode, void __user *arg)
{
    ::cd_packet_request cgc;
    if (_copy_from_user(&cgc, arg, sizeof(cgc)))
        return -EFAULT;
    sg_io_hdr hdr = {};
    hdr.interface_id = 'S';
    hdr.cmd_len = 12;
    // The packet command is the first 12 bytes of the user structure, so its address serves as the
    // command address.
    hdr.cmdp = (u32)(unsigned long)arg;
    hdr.dxfer_len = cgc.buflen;
    hdr.dxferp = cgc.buffer;
    hdr.sbp = cgc.sense;
    if (hdr.sbp)
        hdr.mx_sb_len = 64;
    hdr.timeout = jiffies_to_msecs(clock_t_to_jiffies((u32)cgc.timeout));
    switch (cgc.data_direction) {
    case CGC_DATA_UNKNOWN:
        hdr.dxfer_direction = SG_DXFER_UNKNOWN;
        break;
    case CGC_DATA_WRITE:
        hdr.dxfer_direction = SG_DXFER_TO_DEV;
        break;
    case CGC_DATA_READ:
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        break;
    case CGC_DATA_NONE:
        hdr.dxfer_direction = SG_DXFER_NONE;
        break;
    default:
        return -EINVAL;
    }
    int ret = scsi_sg_io_run(q, disk, &hdr, mode);
    if (ret == -EFAULT)
        return ret;
    // A failure before the command ran, such as -EPERM, leaves status at zero; it goes on to be
    // stored in stat and returned.
    if (hdr.status)
        return -EIO;
    cgc.stat = ret;
    cgc.buflen = (u32)hdr.resid;
    if (_copy_to_user(arg, &cgc, sizeof(cgc)))
        return -EFAULT;
    return ret;
}

// The sector cap keeps the byte count within a signed int: 0x3FFFFF sectors are 2147483136 bytes,
// just under 2^31.
u32 reserved_cap(const request_queue *q) { return min<u32>(q->limits.max_sectors, 0x3FFFFF) << 9; }

// The queue's timeout and reserved size are shared by all its users.
bool may_change_shared(u32 mode) { return (mode & FMODE_WRITE) || capable(CAP_SYS_RAWIO); }

int get_int(const void __user *arg, int *v) { return _copy_from_user(v, arg, sizeof(*v)) ? -EFAULT : 0; }
int put_int(void __user *arg, int v) { return _copy_to_user(arg, &v, sizeof(v)) ? -EFAULT : 0; }

} // namespace

// The user block holds two 32-bit lengths, then the command, then any data to send. Results
// overwrite it from the command onwards. Returns a negative errno, or the low status byte once the
// command has run.
int sg_scsi_ioctl(request_queue *q, gendisk *disk, u32 mode, legacy_scsi_command __user *sic)
{
    if (!sic)
        return -EINVAL;
    u32 lens[2];
    if (_copy_from_user(lens, sic, sizeof(lens)))
        return -EFAULT;
    const u32 in_len = lens[0], out_len = lens[1];
    if (in_len > legacy_max || out_len > legacy_max)
        return -EINVAL;
    u8 __user *data = reinterpret_cast<u8 __user *>(sic) + 8;
    u8 opcode;
    if (_copy_from_user(&opcode, data, 1))
        return -EFAULT;
    // One buffer serves both directions, so it takes the larger length. It is zeroed, so bytes the
    // device does not fill reach the user as zeros.
    const u32 bytes = max(in_len, out_len);
    u8 *buf = nullptr;
    if (bytes) {
        buf = static_cast<u8 *>(kzalloc(bytes, GFP_KERNEL | __GFP_NOWARN | q->copy_page_gfp));
        if (!buf)
            return -ENOMEM;
    }
    // Any input length makes this a write to the device, even if output is wanted too.
    request *rq = alloc_scsi_request(q, in_len > 0);
    if (IS_ERR(rq)) {
        kfree(buf);
        return (int)PTR_ERR(rq);
    }
    scsi_request *sreq = scsi_req(rq);
    // The length comes from the opcode group, as the user block does not state it; input data
    // starts right after that many bytes.
    const unsigned cmd_len = scsi_command_size(opcode);
    int ret = 0;
    if (_copy_from_user(sreq->cmd, data, cmd_len) || (in_len && _copy_from_user(buf, data + cmd_len, in_len))) {
        ret = -EFAULT;
        goto out;
    }
    ret = blk_verify_command(sreq->cmd, mode);
    if (ret)
        goto out;
    sreq->cmd_len = (u16)cmd_len;
    sreq->retries = 5;
    rq->timeout = 60 * HZ;
    switch (opcode) {
    case 0x04:
    case 0x1D:
        // These two opcodes may run for two hours and get one retry instead of five.
        rq->timeout = 2 * 60 * 60 * HZ;
        sreq->retries = 1;
        break;
    case 0x37:
        sreq->retries = 1;
        break;
    case 0xA5:
    case 0xB8:
        rq->timeout = 5 * 60 * HZ;
        break;
    default:
        break;
    }
    if (bytes && blk_rq_map_kern(q, rq, buf, bytes, GFP_NOIO)) {
        // A mapping failure is reported as a positive value with only the top byte set, not as an
        // errno.
        ret = 0x04000000;
        goto out;
    }
    blk_execute_rq(q, disk, rq, false);
    ret = (int)(sreq->result & 0xff);
    if (ret && sreq->sense_len) {
        // On a nonzero status, at most 16 bytes of sense data take the place of the output.
        if (_copy_to_user(data, sreq->sense, min<u32>(16, sreq->sense_len)))
            ret = -EFAULT;
    } else if (!ret && out_len && _copy_to_user(data, buf, out_len)) {
        ret = -EFAULT;
    }
out:
    free_scsi_request(rq);
    kfree(buf);
    return ret;
}

// Dispatches by request number and returns -ENOTTY for one it does not know. Changing shared queue
// settings needs write mode or CAP_SYS_RAWIO; reading them does not.
int scsi_cmd_ioctl(request_queue *q, gendisk *disk, u32 mode, unsigned cmd, void __user *arg)
{
    if (!q)
        return -ENXIO;
    int v, ret;
    switch (cmd) {
    case SCSI_IOCTL_SEND_COMMAND:
        pr_warn("program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n", get_current()->comm);
        if (!arg)
            return -EINVAL;
        return sg_scsi_ioctl(q, disk, mode, static_cast<legacy_scsi_command __user *>(arg));
    case SG_SET_TIMEOUT:
        if (!may_change_shared(mode))
            return -EPERM;
        if ((ret = get_int(arg, &v)))
            return ret;
        // User space counts in clock ticks, the queue in jiffies.
        q->pt_timeout = clock_t_to_jiffies((u32)v);
        return 0;
    case SG_GET_TIMEOUT:
        // The timeout is the return value itself; arg is not used.
        return (int)jiffies_to_clock_t(q->pt_timeout);
    case SG_EMULATED_HOST:
        return put_int(arg, 1);
    case SG_GET_RESERVED_SIZE:
        return put_int(arg, (int)min(q->pt_reserved_size, reserved_cap(q)));
    case SG_SET_RESERVED_SIZE:
        if (!may_change_shared(mode))
            return -EPERM;
        if ((ret = get_int(arg, &v)))
            return ret;
        // Tested before the cast to u32, where a negative size would turn into a huge one and be
        // stored as the cap.
        if (v < 0)
            return -EINVAL;
        q->pt_reserved_size = min((u32)v, reserved_cap(q));
        return 0;
    case SG_GET_VERSION_NUM:
        return put_int(arg, SG_VERSION_NUM);
    case SG_IO: {
        sg_io_hdr hdr;
        if (get_sg_io_hdr(&hdr, arg))
            return -EFAULT;
        ret = scsi_sg_io_run(q, disk, &hdr, mode);
        if (ret == -EFAULT)
            return ret;
        // The header is copied back even after other errors; only -EFAULT skips it.
        if (put_sg_io_hdr(&hdr, arg))
            return -EFAULT;
        return ret;
    }
    case CDROMEJECT:
        return send_start_stop(q, disk, 2);
    case CDROMCLOSETRAY:
        return send_start_stop(q, disk, 3);
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
        return put_int(arg, 0);
    case CDROM_SEND_PACKET:
        return scsi_cd_packet_request(q, disk, mode, arg);
    default:
        return -ENOTTY;
    }
}

// A command to a partition could reach the whole disk, so partitions need CAP_SYS_RAWIO here.
int scsi_verify_blk_ioctl(block_device *bdev, unsigned)
{
    if (bdev && bdev_is_partition(bdev) && !capable(CAP_SYS_RAWIO))
        return -ENOIOCTLCMD;
    return 0;
}

// Entry for block devices: the partition check must come first, since scsi_cmd_ioctl sees only the
// disk and its queue.
int scsi_cmd_blk_ioctl(block_device *bdev, u32 mode, unsigned cmd, void __user *arg)
{
    const int ret = scsi_verify_blk_ioctl(bdev, cmd);
    if (ret)
        return ret;
    return scsi_cmd_ioctl(bdev->bd_disk->queue, bdev->bd_disk, mode, cmd, arg);
}
