// The test disk of the block cases (see ktest_blkdisk.h).
#include "ktest_blkdisk.h"
#include <morvu/interrupt.h>
#include <morvu/irqdomain.h>
#include <morvu/spinlock.h>
#include <asm/io.h>
#include <morvu/bio.h>
#include <morvu/completion.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/jiffies.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/vmalloc.h>
#include <morvu/blk_ioctl.h>
#include "../../block/blk.h"

namespace ktd {

namespace {

// next_seq increments before it returns, so the first number handed out is 1. Log entries and the
// cases' own markers draw from this one counter, which makes their order comparable.
constinit u32 seq_counter;

// The cast holds because create never asks for a cmd_size below sizeof(pdu), whatever the
// configuration says.
pdu *rq_pdu(request *rq) { return static_cast<pdu *>(blk_mq_rq_to_pdu(rq)); }

// Once log_max entries are stored, later requests leave no entry and take no sequence number; nlog
// then stays at 160 until log_clear.
void log_request(disk *d, request *rq, bool last)
{
    if (d->nlog < log_max)
        d->log[d->nlog++] = {rq->op_flags, blk_rq_pos(rq), blk_rq_bytes(rq), last, next_seq(), jiffies, rq, rq->sched_tag};
}

void copy_data(disk *d, request *rq)
{
    // Counts 512-byte sectors and moves on with each segment, so the bounds test below is made per
    // segment. A segment that would pass the end is skipped without an error, while those before
    // it are still copied.
    u64 pos = blk_rq_pos(rq);
    const u32 op = req_op(rq);
    // These operations have no data pages to walk. The range is zeroed in one go, and only if it
    // lies wholly inside the disk; otherwise the store stays as it was.
    if (op == req_op_discard || op == req_op_write_zeroes || op == req_op_secure_erase) {
        if (pos + blk_rq_sectors(rq) <= d->cfg.sectors)
            memset(d->store + pos * 512, 0, blk_rq_bytes(rq));
        return;
    }
    if (op != req_op_read && op != req_op_write)
        return;
    for (bio *b = rq->bio; b; b = b->next) {
        bio_vector bv;
        bio_iter it;
        bio_for_each_segment(bv, b, it) {
            char *mem = static_cast<char *>(page_address(bv.page)) + bv.offset;
            if (pos * 512 + bv.len <= d->cfg.sectors * 512) {
                if (op == req_op_write)
                    memcpy(d->store + pos * 512, mem, bv.len);
                else
                    memcpy(mem, d->store + pos * 512, bv.len);
            }
            pos += bv.len >> 9;
        }
    }
}

// The SCSI answers: fixed-format sense with a key and an additional code.
void scsi_check(request *rq, u8 key, u8 asc)
{
    // The sense bytes live in the request's own driver area, so the pointer left in sreq stays
    // good as long as the request does. The failure is told through sreq.result alone: the block
    // status that scsi_answer's caller passes to complete is still blk_sts_ok.
    pdu *p = rq_pdu(rq);
    memset(p->sense, 0, sizeof(p->sense));
    p->sense[0] = 0x70;
    p->sense[2] = key;
    // Length of what follows byte 7: 18 bytes of sense less the first 8 leaves 10.
    p->sense[7] = 10;
    p->sense[12] = asc;
    p->sreq.sense = p->sense;
    p->sreq.sense_len = sizeof(p->sense);
    p->sreq.result = 2;
}

// Copies between a flat buffer and the request's pages; the bytes moved.
u32 scsi_copy(request *rq, u8 *buf, u32 len, bool to_request)
{
    // Counts across all bios and segments. The inner break leaves only the segment loop; the outer
    // condition then stops the bio walk. The result is below len when the request has fewer bytes
    // than asked for.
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

void scsi_answer(disk *d, request *rq)
{
    scsi_request *sr = &rq_pdu(rq)->sreq;
    const u8 *cdb = sr->cmd;
    d->scsi_cmds++;
    // Bounded by both lengths. A command shorter than 16 bytes leaves the tail of the previous one
    // in last_cdb, so only the first cmd_len bytes mean anything.
    memcpy(d->last_cdb, cdb, min<u32>(sr->cmd_len, sizeof(d->last_cdb)));
    // Success with nothing left over is set first; the cases below change only what differs, and
    // scsi_check overwrites the result.
    sr->result = 0;
    sr->resid_len = 0;
    const u32 bytes = blk_rq_bytes(rq);
    switch (cdb[0]) {
    case 0x00: // TEST UNIT READY
        return;
    case 0x1B: // START STOP UNIT
        d->start_stops++;
        return;
    case 0x12: { // INQUIRY
        // Byte 4 gives the count of bytes after it: 36 - 5 = 31. The text copied in next fills
        // bytes 8 to 35 exactly.
        u8 inq[36] = {0, 0, 5, 2, 31};
        memcpy(inq + 8, "MORVU   TEST DISK       0001", 28);
        // The answer is cut to the smallest of the length in the command, the request's size and
        // the 36 bytes there are. With 96 in both the command and the request, 36 bytes move and
        // resid_len becomes 60.
        const u32 want = min<u32>((u32)(cdb[3] << 8 | cdb[4]), bytes);
        const u32 n = scsi_copy(rq, inq, min<u32>(want, sizeof(inq)), true);
        sr->resid_len = bytes - n;
        return;
    }
    case 0x28:   // READ(10)
    case 0x2A: { // WRITE(10)
        // Held in 64 bits so that lba + count cannot wrap in the range check. On a disk of 2048
        // sectors, lba 2040 with count 8 just passes and lba 2041 with count 8 is refused.
        const u64 lba = (u32)cdb[2] << 24 | (u32)cdb[3] << 16 | (u32)cdb[4] << 8 | cdb[5];
        const u32 count = (u32)cdb[7] << 8 | cdb[8];
        if (!d->store || lba + count > d->cfg.sectors) {
            scsi_check(rq, 0x05, 0x21);
            return;
        }
        // The command's count and the request's size may disagree; the smaller one rules, and
        // resid_len reports whatever part of the request was not moved.
        const u32 n = min<u32>(count * 512, bytes);
        const u32 moved = scsi_copy(rq, d->store + lba * 512, n, cdb[0] == 0x28);
        sr->resid_len = bytes - moved;
        return;
    }
    default:
        scsi_check(rq, 0x05, 0x20);
        return;
    }
}

// The one place where a started request ends, reached inline from complete and queue_request or
// through complete_request after an interrupt. It needs p->d and p->status set beforehand.
// Everything is read and counted before blk_mq_end_request, since the request may be reused once
// that has been called.
[[gnu::always_inline]] inline void finish(request *rq)
{
    pdu *p = rq_pdu(rq);
    disk *d = p->d;
    // Keeps the order of the first 16 completions only; the completions counter goes on past that.
    if (d->ncompleted < 16)
        d->completed[d->ncompleted++] = rq;
    d->completions++;
    // The token taken for this request comes back before the request ends, so anything the ending
    // sets off already finds it free.
    if (d->cfg.budget)
        d->budget_tokens++;
    blk_mq_end_request(rq, p->status);
}

// Runs for both timed cases, the delayed interrupt and the completion delay. It only hands the
// request to the completion path, which calls complete_request and so finish; the timer is
// one-shot and is started anew for each use.
hrtimer_restart irq_fire(hr_timer *t)
{
    pdu *p = container_of(t, pdu, timer);
    blk_mq_complete_request(blk_mq_rq_from_pdu(p));
    return HRTIMER_NORESTART;
}

// Without a delay the completion interrupt is real: MSI register 7 of the
// SoC's MSI block (MPIC source 231, which nothing else uses), raised at
// dispatch, as a device raises its line; the handler ends what is queued.
constexpr phys_addr_t MSI_BLOCK = 0xe0041600;
// The registers are indexed as 32-bit words 16 bytes apart, so register 7 is word 28, at byte
// offset 0x70.
constexpr unsigned MSI_REG = 7, MSI_LINE_SOURCE = 224 + MSI_REG;
constexpr u32 MSIIR = 0x140;

u32 *msi_regs;
unsigned msi_irq;
DEFINE_SPINLOCK(msi_lock);
// A singly linked queue through pdu::msi_next. msi_tail points at the link to fill next, which is
// msi_head itself while the queue is empty, so appending needs no special case. Both are guarded
// by msi_lock.
pdu *msi_head, **msi_tail = &msi_head;

// The line is dropped before the queue is taken. A request queued after the take raises the line
// again and is served by the next run; in the other order its signal could be cleared while it
// still sat in the queue. One run may end many requests, and a run that finds the queue empty does
// nothing.
irqreturn_t msi_fire(int, void *)
{
    (void)ioread32be(msi_regs + MSI_REG * 4); // reading MSIR n (16 bytes apart) drops the line
    // A handler runs with interrupts off: the lock alone keeps the queue.
    spin_lock(&msi_lock);
    // The whole chain is detached under the lock and walked outside it, so completing requests
    // does not hold up msi_complete.
    pdu *p = msi_head;
    msi_head = nullptr;
    msi_tail = &msi_head;
    spin_unlock(&msi_lock);
    while (p) {
        // Read before completing, because the request and its driver area may be reused, and
        // msi_next rewritten, as soon as it is completed.
        pdu *next = p->msi_next;
        blk_mq_complete_request(blk_mq_rq_from_pdu(p));
        p = next;
    }
    return IRQ_RET_HANDLED;
}

// The line, asked for once and kept for every later disk.
bool msi_ready()
{
    // A nonzero msi_irq means the line is set up. A failed attempt leaves it 0, so the next disk
    // that wants the line tries again, and until then complete falls back to the timer.
    if (msi_irq)
        return true;
    u32 *regs = static_cast<u32 *>(ioremap(MSI_BLOCK, 0x1000));
    unsigned irq = regs ? irq_create_mapping(nullptr, MSI_LINE_SOURCE) : 0;
    if (!irq || request_irq(irq, msi_fire, IRQ_REQ_SHARED, "ktest-blkdisk", &msi_head)) {
        if (regs)
            iounmap(regs);
        return false;
    }
    msi_regs = regs;
    msi_irq = irq;
    return true;
}

// The request must be on the queue before the register write raises the line, or the handler could
// run without finding it. p->status has to be set by then too, since finish may read it from the
// interrupt.
[[gnu::always_inline]] inline void msi_complete(pdu *p)
{
    p->msi_next = nullptr;
    {
        spin_lock_irqsave_guard g(&msi_lock);
        *msi_tail = p;
        msi_tail = &p->msi_next;
    }
    // Register number 7 goes in the top three bits: 7 << 29 is 0xE0000000.
    iowrite32be(MSI_REG << 29, msi_regs + MSIIR / 4);
}

// Ends a request as the disk's mode says.
void complete(disk *d, request *rq, blk_status_code status)
{
    pdu *p = rq_pdu(rq);
    // Stored first because each path below may end the request later, from an interrupt, where
    // only the driver area carries the status.
    p->status = status;
    if (d->cfg.how == mode::irq) {
        // A zero delay without the line still completes from an interrupt, by a timer that expires
        // at once.
        if (!d->cfg.irq_delay_ns && msi_irq)
            msi_complete(p);
        else
            hrtimer_start(&p->timer, (ktime_t)d->cfg.irq_delay_ns, HRM_REL);
        return;
    }
    if (d->cfg.completion_delay_us) {
        // One request at a time, each for its size.
        const ktime_t now = ktime_get();
        // Rounded up to whole 4 KiB units, with at least one charged for a request without data.
        // With a delay of 100 us, 8192 bytes make 2 units and take 200000 ns, while 512 bytes take
        // 100000 ns.
        const u64 pages = (blk_rq_bytes(rq) + 4095) / 4096;
        // A busy disk starts this request when the previous one ends, an idle one starts now. If
        // busy_until is 50 us ahead and the request costs 100 us, its timer is set to 150 us,
        // which keeps completions in order.
        const ktime_t start = d->busy_until > now ? d->busy_until : now;
        d->busy_until = start + (ktime_t)(pages ? pages : 1) * d->cfg.completion_delay_us * 1000;
        hrtimer_start(&p->timer, d->busy_until - now, HRM_REL);
        return;
    }
    finish(rq);
}

// A read at a sector the configuration names, while it has answers left.
bool answered_again(disk *d, request *rq)
{
    // The match is on the first sector only; a read that merely covers the named sector is served
    // as usual. Several entries may name one sector, and they are then used up in turn.
    if (req_op(rq) != req_op_read)
        return false;
    for (config::again_at &a : d->cfg.again) {
        if (!a.count || a.sector != blk_rq_pos(rq))
            continue;
        a.count--;
        pr_info("%s: read at sector %llu answered again\n", d->cfg.name, (unsigned long long)a.sector);
        return true;
    }
    return false;
}

// Nothing asked of the driver beyond ending the request (the null and
// interrupt modes as the bench cases set them up): no stamp, log, script,
// answer, hold, failing range, SCSI command or data to move. The SCSI and
// answer settings are fixed at creation, where one flag sums them up.
bool plain(const disk *d)
{
    // Evaluated anew for each request, so setting hold, stamp_next, a script or a failing range on
    // a live disk moves the next request to the general path. Memory mode never passes, because it
    // has data to copy.
    const config &c = d->cfg;
    // The byte flags as one test.
    return !(d->stamp_next | d->hold | d->scsi_or_answers | !c.unlogged) && d->script_pos >= d->nscript &&
           !d->fail_end && c.how != mode::memory;
}

noinline blk_status_code queue_request_general(disk *d, request *rq, bool last)
{
    // Taken ahead of logging and all other work so that the stamp marks the arrival itself; the
    // flag clears so that only one request is stamped.
    if (d->stamp_next) {
        unsigned long t;
        asm volatile("mftb %0" : "=r"(t));
        d->stamp_tb = t;
        d->stamp_next = false;
    }
    // Logged before the script is consulted, so a request refused by a scripted answer appears in
    // the log, once for each time it is offered.
    if (!d->cfg.unlogged)
        log_request(d, rq, last);
    if (d->script_pos < d->nscript) {
        blk_status_code answer = d->script[d->script_pos++];
        // A nonzero answer goes back before blk_mq_start_request: the driver has not taken the
        // request and must not complete it. A zero uses up its place in the script and lets this
        // request through.
        if (answer)
            return answer;
    }
    blk_mq_start_request(rq);
    rq_pdu(rq)->d = d;
    // Comes before the hold and the failing range, so a read with answers left is completed with
    // blk_sts_again even while the disk is holding requests.
    if (answered_again(d, rq)) {
        complete(d, rq, blk_sts_again);
        return blk_sts_ok;
    }
    // A held request leaves here before any data is moved, and release_held only completes it. A
    // held read therefore finds its pages untouched and a held write never reaches the store.
    if (d->hold) {
        list_add_tail(&rq->queue_link, &d->held);
        d->nheld++;
        return blk_sts_ok;
    }
    blk_status_code status = blk_sts_ok;
    const u64 end = blk_rq_pos(rq) + blk_rq_sectors(rq);
    // Any overlap fails the whole request, and no data moves. With a range of [8, 16), sectors 0
    // to 7 pass because their end is 8, while sectors 4 to 11 fail. A fail_end of 0 turns the
    // range off.
    if (d->fail_end && blk_rq_pos(rq) < d->fail_end && end > d->fail_start)
        status = blk_sts_ioerr;
    else if (d->cfg.scsi && blk_rq_is_passthrough(rq))
        scsi_answer(d, rq);
    else if (d->cfg.how == mode::memory)
        copy_data(d, rq);
    complete(d, rq, status);
    return blk_sts_ok;
}

blk_status_code queue_request(blk_mq_hw_queue *h, const queue_request_args *args)
{
    disk *d = static_cast<disk *>(h->queue->queue_data);
    request *rq = args->rq;
    // The short path repeats the start and the setting of p->d but skips every check that plain
    // has ruled out. What it leaves to complete are the timed cases: null mode with a completion
    // delay, and irq mode with a delay or without the line.
    if (!plain(d))
        return queue_request_general(d, rq, args->last);
    blk_mq_start_request(rq);
    pdu *p = rq_pdu(rq);
    p->d = d;
    if (d->cfg.how == mode::null && !d->cfg.completion_delay_us) {
        p->status = blk_sts_ok;
        finish(rq);
    } else if (d->cfg.how == mode::irq && !d->cfg.irq_delay_ns && msi_irq) {
        p->status = blk_sts_ok;
        msi_complete(p);
    } else {
        complete(d, rq, blk_sts_ok);
    }
    return blk_sts_ok;
}

void complete_request(request *rq) { finish(rq); }

bool take_budget(request_queue *q)
{
    disk *d = static_cast<disk *>(q->queue_data);
    if (d->budget_tokens <= 0)
        return false;
    d->budget_tokens--;
    return true;
}

// Counts tokens handed back without a completion; those of finished requests return through finish
// and do not show in budget_returns.
void return_budget(request_queue *q)
{
    disk *d = static_cast<disk *>(q->queue_data);
    d->budget_tokens++;
    d->budget_returns++;
}

void commit_requests(blk_mq_hw_queue *h) { static_cast<disk *>(h->queue->queue_data)->commits++; }

int on_timeout(request *rq, bool)
{
    disk *d = static_cast<disk *>(rq->queue->queue_data);
    d->timeouts++;
    return d->cfg.timeout_answer;
}

int poll_completions(blk_mq_hw_queue *h)
{
    disk *d = static_cast<disk *>(h->queue->queue_data);
    // Sampled first, because release_held brings nheld down to zero.
    int n = (int)d->nheld;
    release_held(d);
    return n;
}

void init_passthrough(request *rq) { scsi_req_init(&rq_pdu(rq)->sreq); }

// The timer is set up once per request here; complete merely starts it, so the callback has to be
// in place before the request is first used.
int init_request(blk_mq_tag_set *, request *rq, unsigned, int)
{
    hrtimer_init(&rq_pdu(rq)->timer, CLOCK_MONOTONIC, HRM_REL);
    rq_pdu(rq)->timer.function = irq_fire;
    return 0;
}

// There is a single hardware queue, so every map, the poll one included, points at queue 0.
int map_queues(blk_mq_tag_set *set)
{
    for (u32 i = 0; i < set->nr_maps; i++) {
        set->maps[i].nr_queues = set->nr_hw_queues;
        set->maps[i].queue_offset = 0;
        set->maps[i].mq_map[0] = 0;
    }
    return 0;
}

// Deliberately empty: the devices are embedded in partition and disk records that free_gendisk
// frees itself after put_device, so a release that freed them would do it twice.
void dev_release(device *) {}

disk_part *part_alloc(gendisk *gd, int partno, u64 start, u64 sectors, bool ro)
{
    auto *p = static_cast<disk_part *>(kzalloc(sizeof(disk_part), GFP_KERNEL));
    if (!p)
        return nullptr;
    p->start_sect = start;
    p->nr_sects = sectors;
    p->partno = partno;
    p->policy = ro;
    p->io_stats = static_cast<part_io_stats *>(kzalloc(sizeof(part_io_stats), GFP_KERNEL));
    device_initialize(&p->dev);
    p->dev.release = dev_release;
    p->dev.parent = disk_to_dev(gd);
    (void)dev_set_name(&p->dev, "%sp%d", gd->disk_name, partno);
    if (!p->io_stats || disk_part_ref_init(p)) {
        kfree(p->io_stats);
        kfree(p);
        return nullptr;
    }
    return p;
}

// The driver side of a registered disk.
constinit int ktd_major;
// One bit for each index in use by a registered disk, 0 to 31; destroy gives the bit back.
constinit unsigned long index_bits;

int ktd_getgeo(block_device *bdev, void *rec)
{
    auto *geo = static_cast<hd_geometry *>(rec);
    geo->heads = 4;
    geo->sectors = 16;
    // 4 heads of 16 sectors make 64 sectors a cylinder, hence the shift by 6: a disk of 2048
    // sectors reports 32 cylinders.
    geo->cylinders = (u16)(get_capacity(bdev->bd_disk) >> 6);
    return 0;
}

// Answers one command of its own; the driver-first commands are only seen.
int ktd_ioctl(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg)
{
    disk *d = static_cast<disk *>(bdev->bd_disk->private_data);
    // Recorded before any decision, so commands answered with -ENOTTY are seen as well.
    d->last_ioctl = cmd;
    d->ioctls++;
    if (cmd == 0x20001266)
        return 0x66;
    if (d->cfg.scsi)
        return scsi_cmd_blk_ioctl(bdev, mode, cmd, reinterpret_cast<void __user *>(arg));
    return -ENOTTY;
}

// Removable mode: each check hands over the scripted events once; an open
// clears a media change as a removable-media driver's open does.
unsigned ktd_check_events(gendisk *gd, unsigned clearing)
{
    disk *d = static_cast<disk *>(gd->private_data);
    d->checks++;
    d->last_clearing = clearing;
    unsigned ev = d->report_events;
    d->report_events = 0;
    return ev;
}

// A swap slot on the disk is free again: its page of data goes, as a
// compressing RAM disk would drop its copy.
void ktd_slot_free_notify(block_device *bdev, unsigned long slot)
{
    disk *d = static_cast<disk *>(bdev->bd_disk->private_data);
    // A slot is one 4 KiB page, 8 sectors, counted from the start of the partition if there is
    // one. Slot 3 on a partition starting at sector 64 clears sectors 88 to 95.
    const u64 sector = (bdev->bd_partno && bdev->bd_part ? bdev->bd_part->start_sect : 0) + (u64)slot * 8;
    if (d->store && sector + 8 <= d->cfg.sectors)
        memset(d->store + sector * 512, 0, 8 * 512);
    d->slot_frees++;
}

int ktd_open(block_device *bdev, u32)
{
    disk *d = static_cast<disk *>(bdev->bd_disk->private_data);
    if (d->cfg.events)
        d->media_changed_at_open = bdev_check_media_change(bdev);
    return 0;
}

constexpr blk_disk_ops ktd_ops = {
    .submit_bio = nullptr,
    .open = ktd_open,
    .release = nullptr,
    .rw_page = nullptr,
    .ioctl = ktd_ioctl,
    .compat_ioctl = nullptr,
    .check_events = ktd_check_events,
    .unlock_native_capacity = nullptr,
    .revalidate = nullptr,
    .getgeo = ktd_getgeo,
    .read_only_set = nullptr,
    .swap_slot_free_notify = ktd_slot_free_notify,
    .report_zones = nullptr,
    .devnode = nullptr,
    .owner = nullptr,
    .pr_ops = nullptr,
};

bool register_as_disk(disk *d)
{
    const config &c = d->cfg;
    // The major is requested for the first registered disk and then kept for all later ones.
    if (!ktd_major) {
        int m = register_blkdev(0, "ktd");
        if (m < 0)
            return false;
        ktd_major = m;
    }
    int idx = 0;
    while (idx < 32 && (index_bits & (1ul << idx)))
        idx++;
    if (idx == 32)
        return false;
    gendisk *gd = __alloc_disk_node(c.minors, -1);
    if (!gd)
        return false;
    index_bits |= 1ul << idx;
    d->index = idx;
    gd->major = ktd_major;
    // Each index owns 16 minors, so index 2 starts at minor 32.
    gd->first_minor = idx * 16;
    gd->flags = c.disk_flags;
    gd->events = (u16)c.events;
    gd->event_flags = c.event_flags;
    gd->ops = &ktd_ops;
    gd->queue = d->q;
    gd->private_data = d;
    strlcpy(gd->disk_name, c.name, sizeof(gd->disk_name));
    set_capacity(gd, c.sectors);
    d->gd = gd;
    // The contents must be in the store before device_add_disk, as partitions are read from it.
    // The image goes in first, so a fill function writes over it where both are given.
    if (c.image && d->store)
        memcpy(d->store, c.image, min<u64>(c.image_len, c.sectors * 512));
    if (c.fill && d->store)
        c.fill(d->store);
    if (c.bad_blocks) {
        d->bb = static_cast<badblocks *>(kzalloc(sizeof(badblocks), GFP_KERNEL));
        if (!d->bb || badblocks_init(d->bb, 1)) {
            kfree(d->bb);
            d->bb = nullptr;
            return false;
        }
        gd->bad_blocks = d->bb;
    }
    device_add_disk(c.parent, gd, nullptr);
    if (c.read_only)
        set_disk_ro(gd, true);
    // SCSI mode: the disk's queue gets its bsg node too.
    if (c.scsi && bsg_scsi_register_queue(d->q, disk_to_dev(gd)))
        pr_warn("%s: no bsg node\n", gd->disk_name);
    return true;
}

} // namespace

int major() { return ktd_major; }

u32 next_seq() { return ++seq_counter; }

gendisk *make_gendisk(request_queue *q, u64 sectors, const char *name, const config::part *parts)
{
    auto *gd = static_cast<gendisk *>(kzalloc(sizeof(gendisk), GFP_KERNEL));
    if (!gd)
        return nullptr;
    strlcpy(gd->disk_name, name, sizeof(gd->disk_name));
    gd->queue = q;
    gd->minors = 16;
    gd->whole_part.nr_sects = sectors;
    gd->whole_part.io_stats = static_cast<part_io_stats *>(kzalloc(sizeof(part_io_stats), GFP_KERNEL));
    device_initialize(&gd->whole_part.dev);
    gd->whole_part.dev.release = dev_release;
    (void)dev_set_name(&gd->whole_part.dev, "%s", name);
    (void)disk_part_ref_init(&gd->whole_part);
    init_rwsem(&gd->lookup_sem);
    int n = 1;
    // The result counts the whole disk as entry 0. The n < 5 test comes before the access, so a
    // full list of four partitions stops at n = 5 without reading parts[4].
    while (parts && n < 5 && parts[n - 1].sectors)
        n++;
    gd->part_table = static_cast<part_ptr_table *>(kzalloc(sizeof(part_ptr_table) + n * sizeof(disk_part *), GFP_KERNEL));
    gd->part_table->len = n;
    gd->part_table->part[0] = &gd->whole_part;
    for (int i = 1; i < n; i++)
        gd->part_table->part[i] = part_alloc(gd, i, parts[i - 1].start, parts[i - 1].sectors, parts[i - 1].read_only);
    return gd;
}

void free_gendisk(gendisk *gd)
{
    if (!gd)
        return;
    // Starts at 1 because entry 0 is the whole disk, which is embedded in gd and released
    // separately below.
    for (int i = 1; i < gd->part_table->len; i++) {
        disk_part *p = gd->part_table->part[i];
        if (!p)
            continue;
        percpu_ref_exit(&p->ref);
        kfree(p->io_stats);
        put_device(&p->dev);
        kfree(p);
    }
    percpu_ref_exit(&gd->whole_part.ref);
    put_device(&gd->whole_part.dev);
    kfree(gd->whole_part.io_stats);
    kfree(gd->part_table);
    kfree(gd);
}

void bdev_init(block_device *bdev, gendisk *gd, int partno)
{
    memset(bdev, 0, sizeof(*bdev));
    bdev->bd_disk = gd;
    bdev->bd_partno = (u8)partno;
    // Looks the partition up in gd's table, so the table has to be filled before this is called.
    bdev->bd_part = disk_part_peek(gd, partno);
    bdev->bd_contains = bdev;
    mutex_init(&bdev->bd_mutex);
    mutex_init(&bdev->bd_fsfreeze_mutex);
    INIT_LIST_HEAD(&bdev->bd_holder_disks);
}

disk *create(const config &c)
{
    auto *d = static_cast<disk *>(kzalloc(sizeof(disk), GFP_KERNEL));
    if (!d)
        return nullptr;
    // The configuration is copied, so the caller's may be a temporary, but what it points to is
    // not. The backing memory in particular must outlive the disk.
    d->cfg = c;
    // Answers used up leave the flag set: the general path serves any disk.
    d->scsi_or_answers = c.scsi || (c.again[0].count | c.again[1].count | c.again[2].count | c.again[3].count);
    if (c.how == mode::irq && !c.irq_delay_ns)
        (void)msi_ready(); // without the line the timer serves
    INIT_LIST_HEAD(&d->held);
    d->budget_tokens = c.budget_tokens;
    // The operations table belongs to the disk, not to the driver, so each optional operation is
    // present only when its configuration asks for it.
    d->ops.queue_request = queue_request;
    d->ops.complete_request = complete_request;
    d->ops.init_request = init_request;
    if (c.budget) {
        d->ops.take_budget = take_budget;
        d->ops.return_budget = return_budget;
    }
    if (c.scsi)
        d->ops.init_passthrough_request = init_passthrough;
    if (c.commit)
        d->ops.commit_requests = commit_requests;
    if (c.timeout_answer >= 0)
        d->ops.on_timeout = on_timeout;
    if (c.poll) {
        d->ops.poll_completions = poll_completions;
        d->ops.map_queues = map_queues;
        d->set.nr_maps = hctx_max_types;
    }
    d->set.ops = &d->ops;
    d->set.nr_hw_queues = 1;
    d->set.queue_depth = c.depth;
    d->set.reserved_tags = c.reserved;
    d->set.cmd_size = max<u32>(c.cmd_size, sizeof(pdu));
    d->set.numa_node = -1;
    d->set.flags = c.set_flags;
    if (blk_mq_alloc_tag_set(&d->set)) {
        kfree(d);
        return nullptr;
    }
    d->q = blk_mq_init_queue_data(&d->set, d);
    if (IS_ERR(d->q)) {
        blk_mq_free_tag_set(&d->set);
        kfree(d);
        return nullptr;
    }
    request_queue *q = d->q;
    if (c.max_hw_sectors)
        blk_queue_max_hw_sectors(q, c.max_hw_sectors);
    blk_queue_logical_block_size(q, c.logical_block_size);
    blk_queue_write_cache(q, c.write_cache, c.fua);
    if (c.nonrotational)
        blk_queue_flag_set(qflag_nonrotational, q);
    if (c.scsi) {
        blk_queue_flag_set(qflag_scsi_passthrough, q);
        blk_queue_dma_alignment(q, 511);
    }
    if (c.discard) {
        blk_queue_flag_set(qflag_discard, q);
        q->limits.discard_granularity = c.discard_granularity;
        blk_queue_max_discard_sectors(q, c.max_discard_sectors);
    }
    blk_queue_max_write_zeroes_sectors(q, c.max_write_zeroes_sectors);
    if (c.backing) {
        d->store = c.backing;
    } else if (c.how == mode::memory) {
        // A store the address space cannot hold must not wrap to a small one.
        const bool fits = c.sectors && c.sectors <= (u64)ULONG_MAX / 512;
        // Zero sectors also count as not fitting. With a 32-bit unsigned long the largest accepted
        // count is 8388607 sectors; one more would make the byte size wrap to 0.
        d->store = fits ? static_cast<u8 *>(fixture_alloc((unsigned long)c.sectors * 512)) : nullptr;
        if (!d->store) {
            pr_info("ktd: no room for a %llu KiB disk store (%d)\n", (unsigned long long)c.sectors / 2, -ENOMEM);
            destroy(d);
            return nullptr;
        }
    }
    if (c.register_disk) {
        if (!register_as_disk(d)) {
            destroy(d);
            return nullptr;
        }
        // Registered disks return here with d->bdev and d->part_bdev still zeroed; only bare disks
        // get them filled, and make_bio relies on d->bdev.
        return d;
    }
    d->gd = make_gendisk(q, c.sectors, c.name, c.parts);
    bdev_init(&d->bdev, d->gd, 0);
    for (int i = 1; i < d->gd->part_table->len && i <= 4; i++)
        bdev_init(&d->part_bdev[i - 1], d->gd, i);
    if (c.add_device) {
        if (device_add(disk_to_dev(d->gd))) {
            destroy(d);
            return nullptr;
        }
        // Tells destroy whether there is a device to delete; a failed device_add leaves it false.
        d->device_added = true;
    }
    return d;
}

void destroy(disk *d)
{
    if (!d)
        return;
    // Cleared first so that newly arriving requests are no longer held, then the held ones are
    // ended, since nothing later in the teardown would complete them.
    d->hold = false;
    release_held(d);
    if (d->gd && d->cfg.register_disk) {
        bsg_unregister_queue(d->q);
        del_gendisk(d->gd);
        blk_cleanup_queue(d->q);
        put_disk(d->gd);
        if (d->bb) {
            badblocks_exit(d->bb);
            kfree(d->bb);
        }
        index_bits &= ~(1ul << d->index);
        blk_mq_free_tag_set(&d->set);
        if (!d->cfg.backing)
            fixture_free(d->store);
        kfree(d);
        return;
    }
    if (d->gd) {
        queue_sysfs_remove(d->gd);
        if (d->device_added)
            device_del(disk_to_dev(d->gd));
    }
    blk_cleanup_queue(d->q);
    blk_mq_free_tag_set(&d->set);
    free_gendisk(d->gd);
    if (!d->cfg.backing)
        fixture_free(d->store);
    kfree(d);
}

void release_held(disk *d, blk_status_code status)
{
    while (!list_empty(&d->held)) {
        request *rq = list_first_entry(&d->held, request, queue_link);
        // Unlinked before completing, because complete may end the request inline and it could
        // then be reused with its link still on the list. Taking from the front keeps arrival
        // order.
        list_del_init(&rq->queue_link);
        d->nheld--;
        complete(d, rq, status);
    }
}

void script_set(disk *d, const blk_status_code *answers, unsigned n)
{
    // Answers beyond script_max are dropped, and the clamped count also bounds the copy. A new
    // script replaces the old one, used up or not.
    d->nscript = min(n, script_max);
    d->script_pos = 0;
    memcpy(d->script, answers, d->nscript);
}

void log_clear(disk *d) { d->nlog = 0; }

bio *make_bio(disk *d, u32 op, u64 sector, unsigned bytes, page *pg)
{
    // Zero bytes give a bio without pages. With 4 KiB pages, 5000 bytes take two entries of 4096
    // and 904 bytes. A given page backs every entry; otherwise each gets a fresh zeroed one, which
    // the caller must free.
    bio *b = bio_alloc(GFP_KERNEL, bytes ? (bytes + PAGE_SIZE - 1) / PAGE_SIZE : 0);
    bio_set_device(b, &d->bdev);
    b->iter.sector = sector;
    b->opf = op;
    while (bytes) {
        unsigned n = min<unsigned>(bytes, PAGE_SIZE);
        (void)bio_add_page(b, pg ? pg : alloc_page(GFP_KERNEL | __GFP_ZERO), n, 0);
        bytes -= n;
    }
    return b;
}

int rw(block_device *bdev, u32 op, u64 sector, void *buf, unsigned bytes)
{
    unsigned pages = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
    bio *b = bio_alloc(GFP_KERNEL, pages);
    bio_set_device(b, bdev);
    b->iter.sector = sector;
    b->opf = op;
    // Bounds the transfer to 16 pages, which bytes must not exceed.
    page *pgs[16] = {};
    for (unsigned i = 0; i < pages && i < 16; i++) {
        unsigned n = min<unsigned>(bytes - i * PAGE_SIZE, PAGE_SIZE);
        pgs[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
        if (op_is_write(op))
            memcpy(page_address(pgs[i]), static_cast<char *>(buf) + i * PAGE_SIZE, n);
        (void)bio_add_page(b, pgs[i], n, 0);
    }
    int ret = submit_bio_wait(b);
    for (unsigned i = 0; i < pages && i < 16; i++) {
        unsigned n = min<unsigned>(bytes - i * PAGE_SIZE, PAGE_SIZE);
        // Read data is copied out even when the bio failed, so buf means something only if the
        // return value is 0.
        if (!op_is_write(op))
            memcpy(static_cast<char *>(buf) + i * PAGE_SIZE, page_address(pgs[i]), n);
        __free_page(pgs[i]);
    }
    bio_put(b);
    return ret;
}

} // namespace ktd
