// The types block I/O is built of: the bio with its vectors and position,
// bio sets, the operation word, the status byte and the poll cookie.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/spinlock.h>
#include <morvu/mempool.h>
#include <morvu/workqueue_types.h>
#include <morvu/uio.h>

struct bio;
struct bio_set;
struct gendisk;
struct block_device;
struct page;
struct workqueue;
struct kmem_cache;

// Completion status of a bio or request: an index into blk_status_table.
using blk_status_code = u8;
using blk_status = blk_status_code;
constexpr blk_status_code blk_sts_ok = 0;
constexpr blk_status_code blk_sts_notsupp = 1;
constexpr blk_status_code blk_sts_timeout = 2;
constexpr blk_status_code blk_sts_nospc = 3;
constexpr blk_status_code blk_sts_transport = 4;
constexpr blk_status_code blk_sts_target = 5;
constexpr blk_status_code blk_sts_nexus = 6;
constexpr blk_status_code blk_sts_medium = 7;
constexpr blk_status_code blk_sts_protection = 8;
constexpr blk_status_code blk_sts_resource = 9;
constexpr blk_status_code blk_sts_ioerr = 10;
constexpr blk_status_code blk_sts_dm_requeue = 11;
constexpr blk_status_code blk_sts_again = 12;
constexpr blk_status_code blk_sts_dev_resource = 13;
constexpr blk_status_code blk_sts_zone_resource = 14;
constexpr blk_status_code blk_sts_zone_open_resource = 15;
constexpr blk_status_code blk_sts_zone_active_resource = 16;
constexpr blk_status_code blk_sts_max = 16;

// Operation codes: bits 0-7 of the op word; an odd code writes.
constexpr u32 req_op_read = 0;
constexpr u32 req_op_write = 1;
constexpr u32 req_op_flush = 2;
constexpr u32 req_op_discard = 3;
constexpr u32 req_op_secure_erase = 5;
constexpr u32 req_op_write_same = 7;
constexpr u32 req_op_write_zeroes = 9;
constexpr u32 req_op_zone_open = 10;
constexpr u32 req_op_zone_close = 11;
constexpr u32 req_op_zone_finish = 12;
constexpr u32 req_op_zone_append = 13;
constexpr u32 req_op_zone_reset = 15;
constexpr u32 req_op_zone_reset_all = 17;
constexpr u32 req_op_scsi_in = 32;
constexpr u32 req_op_scsi_out = 33;
constexpr u32 req_op_drv_in = 34;
constexpr u32 req_op_drv_out = 35;
constexpr u32 req_op_last = 35;
constexpr u32 req_op_mask = 0xff;

// Flags of the op word.
constexpr u32 failfast_dev = 1u << 8;
constexpr u32 failfast_transport = 1u << 9;
constexpr u32 failfast_driver = 1u << 10;
constexpr u32 op_sync = 1u << 11;
constexpr u32 op_meta = 1u << 12;
constexpr u32 op_prio = 1u << 13;
constexpr u32 op_nomerge = 1u << 14;
constexpr u32 op_idle = 1u << 15;
constexpr u32 op_fua = 1u << 17;
constexpr u32 op_preflush = 1u << 18;
constexpr u32 op_readahead = 1u << 19;
constexpr u32 op_background = 1u << 20;
constexpr u32 op_nowait = 1u << 21;
constexpr u32 op_cgroup_punt = 1u << 22;
constexpr u32 op_nounmap = 1u << 23;
constexpr u32 op_hipri = 1u << 24;
constexpr u32 op_driver_private = 1u << 25;
constexpr u32 op_swap = 1u << 26;

constexpr u32 op_failfast_mask = failfast_dev | failfast_transport | failfast_driver;
constexpr u32 op_nomerge_flags = op_nomerge | op_preflush | op_fua;
constexpr u32 op_sync_flags = op_sync | op_fua | op_preflush;
constexpr u32 op_flush_flags = op_fua | op_preflush;
static_assert(op_failfast_mask == 0x700);
static_assert(op_nomerge_flags == 0x64000);
static_assert(op_sync_flags == 0x60800);
static_assert(op_flush_flags == 0x60000);
static_assert(op_hipri == 0x1000000 && op_nowait == 0x200000 && op_readahead == 0x80000);

inline u32 op_code(u32 opf) { return opf & req_op_mask; }
inline bool op_is_write(u32 opf) { return opf & 1; }
inline bool op_is_sync(u32 opf) { return op_code(opf) == req_op_read || (opf & op_sync_flags); }
inline bool op_is_flush(u32 opf) { return opf & op_flush_flags; }
inline bool op_is_passthrough(u32 opf) { return op_code(opf) >= req_op_scsi_in && op_code(opf) <= req_op_drv_out; }
inline bool op_is_discard(u32 opf) { return op_code(opf) == req_op_discard; }
inline bool op_is_zone(u32 opf)
{
    switch (op_code(opf)) {
    case req_op_zone_open: case req_op_zone_close: case req_op_zone_finish:
    case req_op_zone_append: case req_op_zone_reset: case req_op_zone_reset_all:
        return true;
    default:
        return false;
    }
}
// Statistics group: 0 read, 1 write, 2 discard.
inline int op_stat_group(u32 opf) { return op_is_discard(opf) ? 2 : (int)(opf & 1); }

// State bits of a bio's flag word (bit numbers).
constexpr unsigned bio_flag_no_page_ref = 0;
constexpr unsigned bio_flag_cloned = 1;
constexpr unsigned bio_flag_workingset = 3;
constexpr unsigned bio_flag_quiet = 4;
constexpr unsigned bio_flag_chain = 5;
constexpr unsigned bio_flag_referenced = 6;
constexpr unsigned bio_flag_throttled = 7;
constexpr unsigned bio_flag_trace_completion = 8;
constexpr unsigned bio_flag_cgroup_accounted = 9;
constexpr unsigned bio_flag_tracked = 10;
// Bits 13-15 hold the vector size class + 1.
constexpr unsigned bio_pool_shift = 13;
constexpr u16 bio_pool_mask = 0xe000;

// A bio's segments: the page may start a run of contiguous pages.
using bio_vector = bvec;
static_assert(sizeof(void *) != 4 || sizeof(bio_vector) == 12);

struct bio_iter {
    u64 sector;
    u32 size; // bytes left
    u32 idx;  // current vector
    u32 done; // bytes consumed of the current vector
};

using bio_end_io_fn = void (*)(bio *b);

struct bio {
    bio *next;
    gendisk *disk;
    u32 opf;
    u16 flags;
    u16 ioprio;
    u16 write_hint;
    blk_status_code status;
    u8 partno;
    atomic_t remaining;
    bio_iter iter;
    bio_end_io_fn end_io;
    void *private_data;
    void *blkg;
    u64 issue_stamp;
    u16 vcnt; // vectors in use
    // End of the area bio_reset clears.
    u16 max_vecs;
    atomic_t refs;
    bio_vector *vecs;
    bio_set *pool;
    bio_vector inline_vecs[];
};

// Vectors every bio of a set holds inline.
constexpr unsigned bio_inline_vecs = 4;
constexpr unsigned bio_max_vecs = 256;

// A singly linked list of bios through their next links.
struct bio_fifo {
    bio *head;
    bio *tail;
};

struct bio_set {
    kmem_cache *slab;
    u32 front_pad;
    mempool bio_pool;
    mempool vec_pool;
    spinlock_t rescue_lock;
    bio_fifo rescue_list;
    work_item rescue_work;
    workqueue *rescue_wq;
};

// bioset_init flags.
constexpr int bioset_need_vecs = 1;
constexpr int bioset_need_rescuer = 2;

// Poll cookie: hardware queue in bits 16-30, tag in bits 0-15, bit 31 for
// a scheduler tag; all ones for none.
using blk_qc = u32;
constexpr blk_qc blk_qc_none = 0xffffffffu;
constexpr blk_qc blk_qc_sched_tag = 0x80000000u;
constexpr unsigned blk_qc_queue_shift = 16;
inline bool blk_qc_valid(blk_qc c) { return c != blk_qc_none; }
inline unsigned blk_qc_queue(blk_qc c) { return (c & ~blk_qc_sched_tag) >> blk_qc_queue_shift; }
inline unsigned blk_qc_tag(blk_qc c) { return c & 0xffff; }
inline bool blk_qc_is_sched(blk_qc c) { return c & blk_qc_sched_tag; }
