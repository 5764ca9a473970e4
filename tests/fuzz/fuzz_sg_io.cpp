// SCSI pass-through records from the input against a SCSI-mode queue whose
// driver answers INQUIRY, READ(10) and WRITE(10) over a small store and
// refuses other opcodes with sense data: SG_IO headers (with command,
// data, vector and sense pointers into a user window or its faulting
// guard), legacy send-command blocks, CD packet records and version-4
// headers through the queue's bsg node, from openers with and without
// write mode and raw-I/O rights.
// Invariants: only the errors the requests define come back; no byte of
// the window changes outside the buffers the record declares; without the
// right, no opcode outside the command filter reaches the driver.
#include <sys/mman.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam.h"
#include "seam_sched.h"
#include "seam_uaccess.h"
#include "seam_pid.h"
#include "../../fs/proc/internal.h"
#include <morvu/blk-mq.h>
#include <morvu/blkdev.h>
#include <morvu/bsg.h>
#include <morvu/cdev.h>
#include <morvu/device.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/kdev_t.h>
#include <morvu/radix-tree.h>
#include <morvu/sysfs.h>
#include <morvu/err.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include <morvu/scsi_ioctl.h>
#include <morvu/uio.h>
#include "../../block/blk.h"
#include "../../block/blk-throttle.h"

namespace {

constexpr u32 store_sectors = 64;
u8 store[store_sectors * 512];

struct pdu {
    scsi_request sreq;
    u8 sense[18];
};

struct driver_log {
    unsigned calls;
    bool forbidden;
    u32 mode;
} seen;

pdu *pdu_of(request *rq) { return static_cast<pdu *>(blk_mq_rq_to_pdu(rq)); }

void check_condition(request *rq)
{
    pdu *p = pdu_of(rq);
    memset(p->sense, 0, sizeof(p->sense));
    p->sense[0] = 0x70;
    p->sense[2] = 5;
    p->sense[7] = 10;
    p->sreq.sense = p->sense;
    p->sreq.sense_len = sizeof(p->sense);
    p->sreq.result = 2;
}

u32 copy(request *rq, u8 *buf, u32 len, bool to_request)
{
    u32 done = 0;
    for (bio *b = rq->bio; b && done < len; b = b->next) {
        bio_vector bv;
        bio_iter it;
        bio_for_each_segment(bv, b, it) {
            const u32 n = min(bv.len, len - done);
            char *mem = static_cast<char *>(page_address(bv.page)) + bv.offset;
            if (to_request)
                memcpy(mem, buf + done, n);
            else
                memcpy(buf + done, mem, n);
            done += n;
            if (done == len)
                break;
        }
    }
    return done;
}

blk_status_code queue_request(blk_mq_hw_queue *, const queue_request_args *args)
{
    request *rq = args->rq;
    blk_mq_start_request(rq);
    scsi_request *sr = &pdu_of(rq)->sreq;
    const u8 *cdb = sr->cmd;
    seen.calls++;
    // What the filter lets an opener without the right send.
    if (!seam_capable && blk_verify_command(cdb, seen.mode))
        seen.forbidden = true;
    sr->result = 0;
    sr->resid_len = 0;
    const u32 bytes = blk_rq_bytes(rq);
    switch (sr->cmd_len ? cdb[0] : 0) {
    case 0x00:
        break;
    case 0x12: {
        u8 inq[36] = {0, 0, 5, 2, 31};
        memcpy(inq + 8, "MORVU   FUZZ DISK       0001", 28);
        const u32 n = copy(rq, inq, min<u32>(bytes, sizeof(inq)), true);
        sr->resid_len = bytes - n;
        break;
    }
    case 0x28:
    case 0x2A: {
        const u32 lba = (u32)cdb[2] << 24 | (u32)cdb[3] << 16 | (u32)cdb[4] << 8 | cdb[5];
        const u32 count = (u32)cdb[7] << 8 | cdb[8];
        if (sr->cmd_len < 10 || lba >= store_sectors || count > store_sectors - lba) {
            check_condition(rq);
            break;
        }
        const u32 moved = copy(rq, store + lba * 512, min<u32>(count * 512, bytes), cdb[0] == 0x28);
        sr->resid_len = bytes - moved;
        break;
    }
    default:
        check_condition(rq);
        break;
    }
    blk_mq_end_request(rq, blk_sts_ok);
    return blk_sts_ok;
}

void init_passthrough(request *rq) { scsi_req_init(&pdu_of(rq)->sreq); }

blk_mq_ops ops = {};
blk_mq_tag_set set = {};
request_queue *queue;

// User memory below 4 GiB, then a faulting guard page.
constexpr size_t window_size = 64 << 10;
u8 *window;
u8 *shadow;

void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    nr_kernel_pages = nr_all_pages = size >> PAGE_SHIFT;
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
}

// A 32-bit user pointer from two input bytes: into the window, or into
// the guard after it.
u32 user_at(u16 v)
{
    const size_t off = v % (window_size + 4096);
    return (u32)reinterpret_cast<uintptr_t>(window + off);
}

struct input {
    const u8 *p;
    size_t n;
    u8 byte() { return n ? (n--, *p++) : 0; }
    u16 word() { return (u16)(byte() | byte() << 8); }
    u32 dword() { return (u32)word() | (u32)word() << 16; }
};

// Bytes of the window a request may write: [from, to) ranges.
struct ranges {
    size_t from[8], to[8];
    unsigned n = 0;
    void add(u32 addr, size_t len)
    {
        const uintptr_t a = addr, base = reinterpret_cast<uintptr_t>(window);
        if (!len || a < base || a >= base + window_size || n == 8)
            return;
        from[n] = a - base;
        to[n] = min<size_t>(window_size, from[n] + len);
        n++;
    }
    bool covers(size_t i) const
    {
        for (unsigned k = 0; k < n; k++)
            if (i >= from[k] && i < to[k])
                return true;
        return false;
    }
};

bool sg_io_error(long r)
{
    return r == 0 || r == -EINVAL || r == -EFAULT || r == -EPERM || r == -EIO || r == -ENOMEM || r == -ENOSPC ||
           r == -EOPNOTSUPP || r == -EINTR || r == -EOVERFLOW || r == -ENXIO;
}

long run_sg_io(input &in, u32 mode, ranges &w)
{
    auto *hdr = reinterpret_cast<sg_io_hdr *>(window);
    u8 raw[sizeof(sg_io_hdr)];
    for (u8 &b : raw)
        b = in.byte();
    memcpy(hdr, raw, sizeof(*hdr));
    if (in.byte() & 1)
        hdr->interface_id = 'S';
    hdr->cmdp = user_at(in.word());
    hdr->dxferp = user_at(in.word());
    hdr->sbp = user_at(in.word());
    hdr->dxfer_len %= 16384;
    hdr->iovec_count %= 4;
    // The command bytes and any vector records come from the input too.
    for (unsigned i = 0; i < 32; i++) {
        const u8 b = in.byte();
        const uintptr_t at = hdr->cmdp + i;
        if (at >= reinterpret_cast<uintptr_t>(window + sizeof(*hdr)) &&
            at < reinterpret_cast<uintptr_t>(window + window_size))
            *reinterpret_cast<u8 *>(at) = b;
    }
    // Vector records, when asked for, point into the window as well.
    iovec vecs[4];
    const bool reads = hdr->dxfer_direction == -3 || hdr->dxfer_direction == -4;
    for (unsigned i = 0; i < hdr->iovec_count; i++) {
        vecs[i].base = reinterpret_cast<void *>((uintptr_t)user_at(in.word()));
        vecs[i].len = in.word() % 8192;
    }
    const uintptr_t at = hdr->dxferp;
    if (hdr->iovec_count && at >= reinterpret_cast<uintptr_t>(window + sizeof(*hdr)) &&
        at + hdr->iovec_count * sizeof(iovec) <= reinterpret_cast<uintptr_t>(window + window_size))
        memcpy(reinterpret_cast<void *>(at), vecs, hdr->iovec_count * sizeof(iovec));
    const sg_io_hdr copy = *hdr;
    memcpy(shadow, window, window_size);
    w.add((u32)reinterpret_cast<uintptr_t>(window), sizeof(*hdr));
    w.add(copy.sbp, copy.mx_sb_len);
    if (reads && copy.iovec_count) {
        // The records as the kernel will read them (they may overlap the
        // command or each other).
        iovec seen_vecs[4];
        if (at >= reinterpret_cast<uintptr_t>(window) &&
            at + copy.iovec_count * sizeof(iovec) <= reinterpret_cast<uintptr_t>(window + window_size)) {
            memcpy(seen_vecs, reinterpret_cast<void *>(at), copy.iovec_count * sizeof(iovec));
            for (unsigned i = 0; i < copy.iovec_count; i++)
                w.add((u32)reinterpret_cast<uintptr_t>(seen_vecs[i].base), seen_vecs[i].len);
        }
    } else if (reads) {
        w.add(copy.dxferp, copy.dxfer_len);
    }
    return scsi_cmd_ioctl(queue, nullptr, mode, SG_IO, window);
}

long run_legacy(input &in, u32 mode, ranges &w)
{
    auto *sic = reinterpret_cast<legacy_scsi_command *>(window);
    sic->inlen = in.word() % 5000;
    sic->outlen = in.word() % 5000;
    // The call maps a kernel buffer, which host heap memory cannot back:
    // lengths here are none, or past the limit.
    if (sic->inlen <= 4096 && sic->outlen <= 4096)
        sic->inlen = sic->outlen = 0;
    for (unsigned i = 0; i < 64; i++)
        sic->data[i] = in.byte();
    memcpy(shadow, window, window_size);
    // The answer (sense or data) goes back over the data area.
    w.add((u32)reinterpret_cast<uintptr_t>(window), 8 + (size_t)max(sic->outlen, 18u));
    return scsi_cmd_ioctl(queue, nullptr, mode, SCSI_IOCTL_SEND_COMMAND, window);
}

long run_packet(input &in, u32 mode, ranges &w)
{
    auto *p = reinterpret_cast<cd_packet_request *>(window);
    u8 raw[sizeof(cd_packet_request)];
    for (u8 &b : raw)
        b = in.byte();
    memcpy(p, raw, sizeof(*p));
    p->buffer = user_at(in.word());
    p->buflen %= 16384;
    p->sense = (in.byte() & 1) ? user_at(in.word()) : 0;
    const cd_packet_request copy = *p;
    memcpy(shadow, window, window_size);
    w.add((u32)reinterpret_cast<uintptr_t>(window), sizeof(*p));
    w.add(copy.buffer, copy.buflen);
    if (copy.sense)
        w.add(copy.sense, 64);
    return scsi_cmd_ioctl(queue, nullptr, mode, CDROM_SEND_PACKET, window);
}

// The queue's bsg node, opened once per mode.
file bsg_files[2];
inode bsg_inode;
const file_operations *bsg_ops;

long run_bsg(input &in, u32 mode, ranges &w)
{
    auto *h = reinterpret_cast<bsg_v4_header *>(window);
    u8 raw[sizeof(bsg_v4_header)];
    for (u8 &b : raw)
        b = in.byte();
    memcpy(h, raw, sizeof(*h));
    const u8 shape = in.byte();
    if (shape & 1)
        h->guard = 'Q';
    if (shape & 2)
        h->protocol = h->subprotocol = 0;
    h->request_len %= 64;
    h->request = user_at(in.word());
    h->response = user_at(in.word());
    h->max_response_len %= 256;
    h->dout_xfer_len = (shape & 4) ? h->dout_xfer_len % 16384 : 0;
    h->din_xfer_len = (shape & 8) ? h->din_xfer_len % 16384 : 0;
    h->dout_xferp = user_at(in.word());
    h->din_xferp = user_at(in.word());
    for (unsigned i = 0; i < 32; i++) {
        const u8 b = in.byte();
        const uintptr_t at = (uintptr_t)h->request + i;
        if (at >= reinterpret_cast<uintptr_t>(window + sizeof(*h)) &&
            at < reinterpret_cast<uintptr_t>(window + window_size))
            *reinterpret_cast<u8 *>(at) = b;
    }
    const bsg_v4_header copy = *h;
    memcpy(shadow, window, window_size);
    w.add((u32)reinterpret_cast<uintptr_t>(window), sizeof(*h));
    w.add((u32)copy.response, copy.max_response_len);
    w.add((u32)copy.din_xferp, copy.din_xfer_len);
    return bsg_ops->ioctl_op(&bsg_files[(mode & FMODE_WRITE) ? 1 : 0], SG_IO,
                             reinterpret_cast<unsigned long>(window));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memory();
    block_core_start();
    // What the start-up calls would have registered before any queue; the
    // control-group files need the cgroup core, which is not here.
    throttle_policy.v2_files = throttle_policy.v1_files = nullptr;
    if (bio_init_caches() || blkcg_policy_register(&throttle_policy))
        abort();
    blk_cmd_filter_init();
    ops.queue_request = queue_request;
    ops.init_passthrough_request = init_passthrough;
    set.ops = &ops;
    set.nr_hw_queues = 1;
    set.queue_depth = 4;
    set.numa_node = -1;
    set.cmd_size = sizeof(pdu);
    if (blk_mq_alloc_tag_set(&set))
        abort();
    queue = blk_mq_init_queue(&set);
    if (IS_ERR(queue))
        abort();
    blk_queue_flag_set(qflag_scsi_passthrough, queue);
    // The device model and a bsg node for the queue, opened read-only and
    // read-write.
    proc_caches_create();
    seam_cred_caches_init();
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    if (kernfs_caches_init() || sysfs_boot_init())
        abort();
    device_model_start();
    chrdev_registry_init();
    device *parent = root_device_register("fuzzdisk");
    if (bsg_start() || IS_ERR(parent) || bsg_scsi_register_queue(queue, parent))
        abort();
    bsg_inode.i_rdev = queue->bsg_link.class_dev->devt;
    cdev *cd = chrdev_lookup(bsg_inode.i_rdev);
    if (!cd)
        abort();
    bsg_ops = cd->ops;
    for (int i = 0; i < 2; i++) {
        bsg_files[i].f_inode = &bsg_inode;
        bsg_files[i].f_modebits = FMODE_READ | (i ? FMODE_WRITE : 0);
        if (bsg_ops->open(&bsg_inode, &bsg_files[i]))
            abort();
    }
    void *m = mmap(nullptr, window_size + 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS
#if defined(__x86_64__)
                       | MAP_32BIT
#endif
                   ,
                   -1, 0);
    if (m == MAP_FAILED)
        abort();
    window = static_cast<u8 *>(m);
    seam_set_user_fault_range(window + window_size, 4096);
    // Nothing else is mapped to the user: a vector base read from bytes of
    // the command (64 bits wide on this host) faults as it would there.
    seam_set_user_space(window, window_size + 4096);
    shadow = static_cast<u8 *>(malloc(window_size));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in{data, size};
    const u8 how = in.byte();
    const u32 mode = (how & 4) ? FMODE_READ | FMODE_WRITE : FMODE_READ;
    seam_capable = how & 8;
    seen = {0, false, mode};
    memset(window, 0, window_size);
    ranges w;
    long r;
    switch (how % 4) {
    case 0:
        r = run_sg_io(in, mode, w);
        break;
    case 1:
        r = run_legacy(in, mode, w);
        break;
    case 2:
        r = run_packet(in, mode, w);
        break;
    default:
        r = run_bsg(in, mode, w);
        break;
    }
    seam_capable = true;
    // The legacy call answers the SCSI status byte or a driver error.
    const bool legacy_answer = how % 4 == 1 && (r == 0x04000000 || (r > 0 && r <= 0xff));
    if (!sg_io_error(r) && !legacy_answer)
        abort();
    if (seen.forbidden)
        abort();
    for (size_t i = 0; i < window_size; i++)
        if (window[i] != shadow[i] && !w.covers(i))
            abort();
    return 0;
}
