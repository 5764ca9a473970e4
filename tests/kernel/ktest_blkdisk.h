// The test disk: a multi-queue RAM disk with one hardware queue, built by
// the block cases with the depth, driver area, limits and driver answers
// each needs, and a log of what the driver saw. Modes: "memory" copies data
// to and from vmalloc pages, "null" moves nothing and ends requests inline,
// "irq" ends them through the completion path from an interrupt: a real one
// (an MSI line raised at dispatch) without a delay, a timer with one. A bare disk record (queue, capacity, name, partitions)
// and block-device records for it come with the disk.
#pragma once
#include "ktest_fixture.h"
#include <morvu/blk-mq.h>
#include <morvu/hrtimer.h>
#include <morvu/badblocks.h>
#include <morvu/scsi_ioctl.h>

namespace ktd {

enum class mode { memory, null, irq };

struct config {
    mode how = mode::memory;
    u32 depth = 64;
    u32 reserved = 0;
    u32 cmd_size = 0;
    u32 set_flags = tagset_should_merge;
    u64 sectors = 2048;
    const char *name = "ktd0";
    u32 logical_block_size = 512;
    bool write_cache = false;
    bool fua = false;
    bool discard = false;
    u32 discard_granularity = 0; // bytes
    u32 max_discard_sectors = 0;
    u32 max_write_zeroes_sectors = 0;
    u32 max_hw_sectors = 0; // 0: the default
    bool budget = false;
    int budget_tokens = 1 << 30;
    bool commit = false;
    bool poll = false;     // three maps, a poll queue and a poll operation
    int timeout_answer = -1; // -1: no on_timeout operation
    u32 irq_delay_ns = 0;
    // "memory" mode: each request is copied at once but completes from a
    // timer, in order, this long per 4 KiB after the one before it (a disk
    // with a rate).
    u32 completion_delay_us = 0;
    bool nonrotational = false;
    bool unlogged = false; // no log entries (the bench cases)
    // Partitions: start and size in sectors; a size of 0 ends the list.
    struct part {
        u64 start, sectors;
        bool read_only;
    } parts[4] = {};
    bool add_device = false; // register the disk's device (sysfs cases)
    // Registration as a disk of major "ktd": partitions come from the
    // image's table, the device from the bdev file system.
    bool register_disk = false;
    int minors = 16;
    int disk_flags = 0;
    device *parent = nullptr;
    const u8 *image = nullptr; // copied to the start of the disk
    u32 image_len = 0;
    // Or written straight into the zeroed store, before the partition scan:
    // a sparse image needs no second buffer of the disk's size.
    void (*fill)(u8 *store) = nullptr;
    // Memory the disk's data lives in instead of its own pages (the disks
    // of the tree's ramdisk nodes): never freed by the disk.
    u8 *backing = nullptr;
    bool read_only = false;
    bool bad_blocks = false; // registered disks: an empty bad-block list
    // Registered disks: media events the driver may report (removable mode).
    unsigned events = 0;
    u16 event_flags = 0;
    // SCSI mode: pass-through requests carry SCSI commands, which the
    // driver answers for a small command set; SCSI ioctls reach the queue.
    bool scsi = false;
    // Reads starting at a sector answered "try again" that many times
    // (blk_sts_again, each logged), then served as usual.
    struct again_at {
        u64 sector;
        u32 count;
    } again[4] = {};
};

struct logged {
    u32 op_flags;
    u64 sector;
    u32 len;
    bool last;
    u32 seq;
    u32 when; // jiffies
    request *rq;
    s32 sched_tag;
};

constexpr unsigned log_max = 160;
constexpr unsigned script_max = 16;

struct disk;

// The driver's area behind each request; the SCSI part comes first, where
// the pass-through code looks for it.
struct pdu {
    scsi_request sreq;
    u8 sense[18];
    hr_timer timer;
    pdu *msi_next; // on the completion line's queue
    disk *d;
    blk_status_code status;
};

struct disk {
    config cfg;
    blk_mq_tag_set set;
    blk_mq_ops ops;
    request_queue *q;
    gendisk *gd;
    block_device bdev;
    block_device part_bdev[4];
    u8 *store;
    logged log[log_max];
    unsigned nlog;
    blk_status_code script[script_max];
    unsigned nscript, script_pos;
    bool hold;
    list_head held;
    unsigned nheld;
    u64 fail_start, fail_end; // sectors [start, end) end with status 10
    u32 slot_frees;           // swap slots the disk was told are free
    bool stamp_next;          // the next request's arrival stamps stamp_tb
    bool scsi_or_answers;     // SCSI commands or read answers configured
    unsigned long stamp_tb;   // the time base then
    ktime_t busy_until;       // completion_delay_us: when the last request ends
    int budget_tokens;
    unsigned budget_returns;
    unsigned commits;
    unsigned timeouts;
    unsigned completions;
    request *completed[16];
    unsigned ncompleted;
    bool device_added;
    int index; // registered disks: first minor / 16
    unsigned last_ioctl;
    unsigned ioctls;
    badblocks *bb;
    unsigned report_events; // handed to the next check, then cleared
    unsigned checks;
    unsigned last_clearing;
    bool media_changed_at_open;
    // SCSI mode: commands the driver was given, and the last one.
    unsigned scsi_cmds;
    u8 last_cdb[16];
    unsigned start_stops;
};

// Everything built, or null (the cases then fail on it).
disk *create(const config &c);
void destroy(disk *d);

// Requests held by the driver: completed now with a status, in order.
void release_held(disk *d, blk_status_code status = blk_sts_ok);
// The answers of the next requests the driver is given (0: take it as
// usual).
void script_set(disk *d, const blk_status_code *answers, unsigned n);
template <unsigned N> void script(disk *d, const blk_status_code (&answers)[N]) { script_set(d, answers, N); }
void log_clear(disk *d);
// A global ordering counter shared with the cases' own markers.
u32 next_seq();

// A bio of one page of the disk's own buffer pages, or of the given page.
bio *make_bio(disk *d, u32 op, u64 sector, unsigned bytes, page *pg = nullptr);
// Reads or writes bytes at a sector through submit_bio_wait: 0 or error.
int rw(block_device *bdev, u32 op, u64 sector, void *buf, unsigned bytes);

// The major every registered test disk uses.
int major();
// The number of a registered disk's partition.
inline dev_t devt(disk *d, int partno = 0) { return disk_to_dev(d->gd)->devt + (dev_t)partno; }

// The bare disk record the cases use instead of a registered disk.
gendisk *make_gendisk(request_queue *q, u64 sectors, const char *name, const config::part *parts);
void free_gendisk(gendisk *gd);
void bdev_init(block_device *bdev, gendisk *gd, int partno);

} // namespace ktd
