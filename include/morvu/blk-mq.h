// The multi-queue request layer: requests, tag sets and their pools, the
// hardware and software queue contexts, the driver operation table, and
// the statistics, QoS and I/O-scheduler hooks around them.
#pragma once
#include <morvu/blkdev.h>
#include <morvu/rbtree.h>
#include <morvu/refcount.h>
#include <morvu/sbitmap.h>
#include <morvu/smp.h>
#include <morvu/sysfs.h>

// Declares the records through which block I/O reaches a driver. A request gathers bios and
// carries a tag; it points to its software queue and hardware queue, and the driver's own area
// lies directly behind it in memory. A tag set holds the driver's operation table, the queue maps
// and the tag tables. Scheduler, QoS and statistics hooks take the same request pointer, so the
// unions inside it are shared state: one use must end before another member is written. Hardware
// queue state is a word of bits, changed by atomic operations that give no ordering.
struct flush_sequencer;
struct iosched_kind;
struct sg_entry;

using rq_end_io_fn = void (*)(request *rq, blk_status_code status);

// Request states.
constexpr u32 rq_idle = 0;
// States are exclusive values, not bits like state_flags, so they are compared for equality. With
// rq_idle as 0, a request in zeroed memory reads as idle.
constexpr u32 rq_in_flight = 1;
constexpr u32 rq_complete = 2;

// Request flags (state_flags).
namespace rqf {
constexpr u32 sorted = 1u << 0;
constexpr u32 started = 1u << 1;
constexpr u32 soft_barrier = 1u << 3;
constexpr u32 in_flush_seq = 1u << 4;
constexpr u32 mixed_merge = 1u << 5;
constexpr u32 inflight_counted = 1u << 6;
constexpr u32 dont_prep = 1u << 7;
constexpr u32 quiet = 1u << 11;
constexpr u32 elv_private = 1u << 12;
constexpr u32 io_stat = 1u << 13;
constexpr u32 power_mgmt = 1u << 15;
constexpr u32 hashed = 1u << 16;
constexpr u32 stats = 1u << 17;
constexpr u32 special_payload = 1u << 18;
constexpr u32 poll_slept = 1u << 20;
constexpr u32 timed_out = 1u << 21;
// Tested as one mask, so a single AND against state_flags finds out whether one of the four bits
// forbids merging.
constexpr u32 nomerge_flags = started | soft_barrier | in_flush_seq | special_payload;
} // namespace rqf
// Bits 1, 3, 4 and 18 give 0x2 + 0x8 + 0x10 + 0x40000 = 0x4001a; renumbering one of these flags
// stops the build here.
static_assert(rqf::nomerge_flags == 0x4001a);
static_assert(rqf::hashed == 0x10000 && rqf::timed_out == 0x200000 && rqf::quiet == 0x800);

// Fixed head of a pool element. The driver's area is not a member, so sizeof(request) leaves it
// out, and copying or allocating a bare request leaves it behind; rq_pool_element_size gives the
// full size.
struct request {
    request_queue *queue;
    blk_mq_sw_queue *sw_queue;
    blk_mq_hw_queue *hw_queue;
    u32 op_flags;
    u32 state_flags;
    // tag and sched_tag are numbers from different tables (tags and sched_tags of the hardware
    // queue), so equal numbers need not name the same request.
    s32 tag;
    s32 sched_tag;
    u32 data_len;
    u64 sector;
    // Head of a chain through the bios' next links. biotail spares a walk when appending, so both
    // pointers have to be updated together.
    struct bio *bio;
    struct bio *biotail;
    list_head queue_link;
    union {
        // Shares storage with hash_link: a request must be out of the scheduler's hash before it
        // goes on a list through done_link, or the bucket's chain is overwritten.
        list_head done_link;
        hlist_node hash_link;
    };
    union {
        // The tree node, the special payload vector and the driver's completion pointer overlap as
        // well. A request still linked in a sort tree cannot carry either of the others without
        // corrupting that tree.
        rb_node sort_node;
        bio_vector special_vec;
        void *completion_data;
    };
    union {
        // Overlaps the flush record below: flush_seq occupies the first bytes of icq, so a request
        // cannot hold scheduler data and flush progress at the same time.
        struct {
            void *icq;
            void *priv[2];
        } elv;
        struct {
            u32 flush_seq;
            list_head flush_link;
            rq_end_io_fn saved_end_io;
        } flush;
    };
    gendisk *disk;
    disk_part *part;
    u64 start_time_ns;
    u64 io_start_time_ns;
    // Sixteen bits hold at most 65535 sectors, one sector short of 32 MiB; a larger count would be
    // cut to its low bits.
    u16 stats_sectors;
    u16 phys_segments;
    u16 write_hint;
    u16 ioprio;
    u32 state;
    refcount_t ref;
    u32 timeout;
    u32 deadline;
    union {
        // Valid only until csd is filled for a remote completion, which overwrites it.
        u64 fifo_time;
        call_single_data csd;
    };
    rq_end_io_fn end_io;
    void *end_io_data;
};
// Checked only where pointers are 32 bits wide; elsewhere the first operand is true and the size
// is left open.
static_assert(sizeof(void *) != 4 || sizeof(call_single_data) == 16, "the remote-completion record is four words");

// One pool element: the record and the driver's area, in whole cache lines.
constexpr unsigned rq_pool_align = 32;
// Adding 31 and clearing the low five bits rounds up to the next multiple of 32. If
// sizeof(request) were 200, a cmd_size of 1 would give 201 + 31 = 232, cut to 224. A sum that is
// already a multiple stays as it is, so no line is wasted.
constexpr unsigned rq_pool_element_size(unsigned cmd_size)
{
    return (unsigned)((sizeof(request) + cmd_size + rq_pool_align - 1) & ~(rq_pool_align - 1));
}
static_assert(rq_pool_element_size(0) % 32 == 0 && rq_pool_element_size(0) >= sizeof(request));
// One extra byte must fit in the rounding slack, except when the record fills its lines exactly
// and there is no slack.
static_assert(rq_pool_element_size(1) == rq_pool_element_size(0) || sizeof(request) % 32 == 0);

// Pointer arithmetic in units of request: the area begins sizeof(request) bytes after the record,
// with no stored pointer. It has cmd_size usable bytes, and is valid only for requests that were
// allocated with such an area.
inline void *blk_mq_rq_to_pdu(request *rq) { return rq + 1; }
// Exact inverse of blk_mq_rq_to_pdu. It must get the start of the area; a pointer to a field
// inside the driver's record would yield a wrong request.
inline request *blk_mq_rq_from_pdu(void *pdu) { return static_cast<request *>(pdu) - 1; }
inline u32 req_op(const request *rq) { return op_code(rq->op_flags); }
// True means write. The answer is the lowest bit of the operation code, so it holds for
// pass-through codes too: 32 reads, 33 writes. A flush, code 2, counts as a read here.
inline bool rq_data_dir(const request *rq) { return op_is_write(rq->op_flags); }
inline u64 blk_rq_pos(const request *rq) { return rq->sector; }
inline u32 blk_rq_bytes(const request *rq) { return rq->data_len; }
// Whole 512-byte sectors, rounded down: 4096 bytes give 8, and 511 bytes give 0.
inline u32 blk_rq_sectors(const request *rq) { return rq->data_len >> 9; }
inline bool blk_rq_is_passthrough(const request *rq) { return op_is_passthrough(rq->op_flags); }
// Bytes of the first segment still to do.
u32 blk_rq_cur_bytes(const request *rq);
bool rq_mergeable(const request *rq);
// Reads are always sync; other operations are sync only with op_sync, op_fua or op_preflush set,
// so a plain write is not.
inline bool rq_is_sync(const request *rq) { return op_is_sync(rq->op_flags); }

// CPU maps: default, read and poll queue types.
constexpr unsigned hctx_type_default = 0;
constexpr unsigned hctx_type_read = 1;
constexpr unsigned hctx_type_poll = 2;
// Sizes the per-type arrays in blk_mq_tag_set and blk_mq_sw_queue. A new type needs this raised
// along with it, or its index runs past their ends.
constexpr unsigned hctx_max_types = 3;

struct cpu_queue_map {
    unsigned int *mq_map;
    u32 nr_queues;
    u32 queue_offset;
};

// Tag-set flags.
constexpr u32 tagset_should_merge = 0x1;
constexpr u32 tagset_queue_shared = 0x2;
constexpr u32 tagset_stacking = 0x4;
constexpr u32 tagset_hctx_shared = 0x8;
constexpr u32 tagset_blocking = 0x20;
constexpr u32 tagset_no_sched = 0x40;
constexpr u32 tagset_alloc_round_robin = 0x100;

// Tags below this bound fit the 16-bit tag field of a poll cookie, which ends at 65535.
constexpr u32 blk_mq_max_depth = 10240;
constexpr u32 blk_mq_default_timeout = 3000; // ticks

struct blk_mq_tag_table;

struct blk_mq_tag_set {
    cpu_queue_map maps[hctx_max_types];
    // Must not exceed hctx_max_types, the number of entries in maps.
    u32 nr_maps;
    const blk_mq_ops *ops;
    u32 nr_hw_queues;
    u32 queue_depth;
    u32 reserved_tags;
    u32 cmd_size;
    s32 numa_node;
    u32 timeout;
    u32 flags;
    void *driver_data;
    atomic_t active_queues_shared;
    sbitmap_queue shared_tags;
    sbitmap_queue shared_reserved;
    blk_mq_tag_table **tags;
    sleep_mutex tag_list_lock;
    list_head tag_list;
};

struct queue_request_args {
    request *rq;
    bool last;
};

// on_timeout answers.
constexpr int blk_eh_done = 0;
constexpr int blk_eh_reset_timer = 1;

struct blk_mq_ops {
    blk_status_code (*queue_request)(blk_mq_hw_queue *h, const queue_request_args *args);
    void (*commit_requests)(blk_mq_hw_queue *h);
    bool (*take_budget)(request_queue *q);
    void (*return_budget)(request_queue *q);
    int (*on_timeout)(request *rq, bool reserved);
    int (*poll_completions)(blk_mq_hw_queue *h);
    void (*complete_request)(request *rq);
    int (*init_hw_queue)(blk_mq_hw_queue *h, void *driver_data, unsigned idx);
    void (*exit_hw_queue)(blk_mq_hw_queue *h, unsigned idx);
    int (*init_request)(blk_mq_tag_set *set, request *rq, unsigned hctx_idx, int node);
    void (*exit_request)(blk_mq_tag_set *set, request *rq, unsigned hctx_idx);
    void (*init_passthrough_request)(request *rq);
    void (*cleanup_request)(request *rq);
    bool (*is_busy)(request_queue *q);
    int (*map_queues)(blk_mq_tag_set *set);
};

// Bitmaps are reached through pointers, so a table can use its own embedded pair or others of the
// same type, such as shared_tags of the set. If a pointer refers to the embedded bitmap, copying
// the structure leaves the copy pointing into the old table.
struct blk_mq_tag_table {
    u32 nr_tags;
    u32 nr_reserved_tags;
    atomic_t active_queues;
    sbitmap_queue *tag_bitmap;
    sbitmap_queue *reserved_bitmap;
    sbitmap_queue own_tag_bitmap;
    sbitmap_queue own_reserved_bitmap;
    request **rq_by_tag;
    request **pool_rqs;
    list_head pool_pages;
    spinlock_t lock;
};

// Hardware queue state bits.
constexpr unsigned hq_stopped = 0;
// These are bit numbers for the hctx_state helpers, which do the shifting themselves:
// hq_sched_restart, 2, stands for mask 4. Passing a ready-made mask would touch a different bit.
constexpr unsigned hq_tag_active = 1;
constexpr unsigned hq_sched_restart = 2;
constexpr unsigned hq_inactive = 3;

constexpr unsigned blk_nr_cpus = 1;

// With tagset_blocking a lock lies behind the last member, so sizeof is too small for the
// allocation, and the structure can be neither an array element nor followed by other data in an
// enclosing record.
struct blk_mq_hw_queue {
    list_head dispatch;
    unsigned long hq_state;
    delayed_work_item run_work;
    cpumask cpu_set;
    s32 next_cpu;
    s32 next_cpu_batch;
    u32 flags;
    void *sched_data;
    request_queue *queue;
    flush_sequencer *flush;
    void *driver_data;
    sbitmap ctx_map;
    blk_mq_sw_queue *dispatch_from;
    u32 dispatch_busy;
    u16 type;
    u16 nr_ctx;
    blk_mq_sw_queue **ctxs;
    wait_entry dispatch_wait;
    atomic_t wait_index;
    blk_mq_tag_table *tags;
    blk_mq_tag_table *sched_tags;
    u32 queued;
    u32 run;
    u32 dispatched[7];
    s32 numa_node;
    u32 queue_num;
    atomic_t nr_active;
    atomic_t elevator_queued;
    hlist_node cpuhp_online;
    hlist_node cpuhp_dead;
    kobject kobj;
    u32 poll_considered;
    u32 poll_invoked;
    u32 poll_success;
    list_head hw_link;
    spinlock_t lock;
    // A sleepable read lock follows when the set has tagset_blocking.
};

// A relaxed load gives an untorn value but orders nothing around it. Code that must see list or
// queue changes together with the bit needs its own barrier or lock.
inline bool hctx_state_test(const blk_mq_hw_queue *h, unsigned bit)
{
    return __atomic_load_n(&h->hq_state, __ATOMIC_RELAXED) & (1ul << bit);
}
// The atomic read-modify-write keeps concurrent changes to the other bits of the word; a plain OR
// and store could lose them.
inline void hctx_state_set(blk_mq_hw_queue *h, unsigned bit) { __atomic_or_fetch(&h->hq_state, 1ul << bit, __ATOMIC_RELAXED); }
inline void hctx_state_clear(blk_mq_hw_queue *h, unsigned bit)
{
    __atomic_and_fetch(&h->hq_state, ~(1ul << bit), __ATOMIC_RELAXED);
}
// The fetch form returns the word as it was before the change, so when several callers race to set
// a clear bit, exactly one gets false and knows it made the change.
inline bool hctx_state_test_and_set(blk_mq_hw_queue *h, unsigned bit)
{
    return __atomic_fetch_or(&h->hq_state, 1ul << bit, __ATOMIC_RELAXED) & (1ul << bit);
}
// Also answers from the old word: of several callers racing to clear a set bit, exactly one gets
// true, which lets it claim the work the bit announces.
inline bool hctx_state_test_and_clear(blk_mq_hw_queue *h, unsigned bit)
{
    return __atomic_fetch_and(&h->hq_state, ~(1ul << bit), __ATOMIC_RELAXED) & (1ul << bit);
}
inline bool blk_mq_hctx_stopped(const blk_mq_hw_queue *h) { return hctx_state_test(h, hq_stopped); }
// Needs both a software queue feeding it and a tag table; a hardware queue lacking either one
// counts as unmapped.
inline bool blk_mq_hw_queue_mapped(const blk_mq_hw_queue *h) { return h->nr_ctx && h->tags; }

struct sw_queue_set;

struct blk_mq_sw_queue {
    // Indexed by queue type, as are index_hw and hw_queues below, so one CPU's software queue can
    // feed a different hardware queue for each type: reads, for instance, use entry 1 of all three
    // arrays.
    list_head rq_lists[hctx_max_types];
    u32 cpu;
    u16 index_hw[hctx_max_types];
    blk_mq_hw_queue *hw_queues[hctx_max_types];
    u32 rq_dispatched[2];
    u32 rq_merged;
    u32 rq_completed[2];
    request_queue *queue;
    sw_queue_set *sw_set;
    kobject kobj;
    spinlock_t lock;
};

struct sw_queue_set {
    kobject kobj;
    blk_mq_sw_queue *queues;
};

// Allocation flags of requests.
constexpr unsigned alloc_nowait = 1;
// The flags are bits and may be combined: alloc_nowait with alloc_reserved is 3.
constexpr unsigned alloc_reserved = 2;
constexpr unsigned alloc_pm = 4;

// Only now has a default. A variable declared without braces leaves the other members
// indeterminate, so initialize with {} or name the fields.
struct alloc_request_args {
    request_queue *queue;
    unsigned alloc_flags;
    u32 shallow_depth;
    u32 op_flags;
    blk_mq_sw_queue *sw_queue;
    blk_mq_hw_queue *hw_queue;
    u64 now = 0; // the submission's clock read, or 0: the request reads its own
};

// Flush sequencing steps.
constexpr u32 fseq_preflush = 1;
// The steps are distinct bits, so one word can hold a set of them: preflush and data together are
// 3, whose lowest clear bit, 4, is postflush. With all three the word is 7 and the next bit is
// fseq_done.
constexpr u32 fseq_data = 2;
constexpr u32 fseq_postflush = 4;
constexpr u32 fseq_done = 8;
constexpr u32 flush_pending_timeout = 500; // ticks

struct flush_sequencer {
    // One bit wide to match the two entries of flush_lists: adding 1 to an index of 1 wraps to 0.
    // Both indexes share a memory location, so even writes to different ones must be serialized.
    u8 pending_idx : 1;
    u8 running_idx : 1;
    blk_status_code rq_status;
    unsigned long pending_since;
    list_head flush_lists[2];
    list_head data_in_flight;
    request *flush_rq;
    spinlock_t lock;
};

// Statistics callbacks.
struct queue_stat_set {
    list_head callbacks;
    spinlock_t lock;
    bool enable_accounting;
};

struct stat_window_callback {
    list_head cb_link;
    wheel_timer window_timer;
    io_stat_bucket *cpu_stat;
    int (*bucket_fn)(const request *rq);
    unsigned int buckets;
    io_stat_bucket *stat;
    // Gets only the callback itself; the owner's context has to be fetched from data.
    void (*window_fn)(stat_window_callback *cb);
    void *data;
    rcu_callback_node rcu;
};

// QoS policies.
struct qos_ops {
    void (*qos_throttle)(qos_policy *p, bio *b);
    void (*qos_track)(qos_policy *p, request *rq, bio *b);
    void (*qos_merge)(qos_policy *p, request *rq, bio *b);
    void (*qos_issue)(qos_policy *p, request *rq);
    void (*qos_requeue)(qos_policy *p, request *rq);
    void (*qos_done)(qos_policy *p, request *rq);
    void (*qos_done_bio)(qos_policy *p, bio *b);
    void (*qos_cleanup)(qos_policy *p, bio *b);
    void (*qos_depth_changed)(qos_policy *p);
    void (*qos_exit)(qos_policy *p);
    const void *debugfs_attrs;
};

// Policies of a queue form a singly linked chain through next, so removing one means walking from
// the head to find its predecessor.
struct qos_policy {
    const qos_ops *ops;
    request_queue *queue;
    int id;
    qos_policy *next;
};

// I/O-scheduler kinds and their per-queue instances.
struct iosched_queue;
struct iosched_ops {
    int (*init_sched)(request_queue *q, iosched_kind *kind);
    void (*exit_sched)(iosched_queue *eq);
    int (*init_hctx)(blk_mq_hw_queue *h, unsigned idx);
    void (*exit_hctx)(blk_mq_hw_queue *h, unsigned idx);
    void (*depth_updated)(blk_mq_hw_queue *h);
    bool (*allow_merge)(request_queue *q, request *rq, bio *b);
    bool (*bio_merge)(request_queue *q, bio *b, unsigned nr_segs);
    int (*request_merge)(request_queue *q, request **rq, bio *b);
    void (*request_merged)(request_queue *q, request *rq, int kind);
    void (*requests_merged)(request_queue *q, request *rq, request *next);
    // Gets the allocation arguments through a non-const pointer, so a scheduler can restrict an
    // allocation by writing to them, for example to shallow_depth.
    void (*limit_depth)(u32 op_flags, alloc_request_args *args);
    void (*prepare_request)(request *rq);
    void (*finish_request)(request *rq);
    void (*insert_requests)(blk_mq_hw_queue *h, list_head *list, bool at_head);
    request *(*dispatch_request)(blk_mq_hw_queue *h);
    bool (*has_work)(blk_mq_hw_queue *h);
    void (*completed_request)(request *rq, u64 now);
    void (*requeue_request)(request *rq);
    request *(*former_request)(request_queue *q, request *rq);
    request *(*next_request)(request_queue *q, request *rq);
    void (*init_icq)(void *icq);
    void (*exit_icq)(void *icq);
};

struct iosched_attr {
    attribute attr;
    ssize_t (*show)(iosched_queue *eq, char *page);
    ssize_t (*store)(iosched_queue *eq, const char *text, size_t len);
};

struct iosched_kind {
    kmem_cache *icq_cache;
    // Held by value, unlike the table pointer in blk_mq_tag_set, so each kind carries its own copy
    // of the hooks.
    iosched_ops ops;
    u32 icq_size;
    u32 icq_align;
    iosched_attr *attrs;
    const char *name;
    const char *alias;
    u32 features;
    module *owner;
    // Room for 21 characters and the terminator; a longer composed name has to be cut.
    char icq_cache_name[22];
    list_head list;
};

constexpr unsigned elv_hash_bits = 6;
struct iosched_queue {
    iosched_kind *kind;
    void *elevator_data;
    kobject kobj;
    sleep_mutex sysfs_lock;
    unsigned registered : 1;
    // Two to the power of elv_hash_bits gives 64 buckets, stored inside each scheduler instance.
    // Requests are chained in through hash_link.
    hlist_head hash[1u << elv_hash_bits];
};

// Merge kinds.
constexpr int elv_no_merge = 0;
// Kinds are numbers, not bits. As elv_no_merge is 0, a result can be tested directly for whether a
// merge is possible.
constexpr int elv_front_merge = 1;
constexpr int elv_back_merge = 2;
constexpr int elv_discard_merge = 3;

// Tag sets and queues.
[[nodiscard]] int blk_mq_alloc_tag_set(blk_mq_tag_set *set);
void blk_mq_free_tag_set(blk_mq_tag_set *set);
request_queue *blk_mq_init_sq_queue(blk_mq_tag_set *set, const blk_mq_ops *ops, unsigned queue_depth, u32 flags);
void blk_mq_update_nr_hw_queues(blk_mq_tag_set *set, unsigned nr);
[[nodiscard]] int blk_mq_update_nr_requests(request_queue *q, unsigned depth);
request_queue *blk_mq_init_queue(blk_mq_tag_set *set);
request_queue *blk_mq_init_queue_data(blk_mq_tag_set *set, void *queue_data);
request_queue *blk_mq_init_allocated_queue(blk_mq_tag_set *set, request_queue *q, bool with_scheduler);
unsigned blk_mq_rq_cpu(request *rq);
int blk_mq_map_queues(cpu_queue_map *map);
struct pci_dev;
int blk_mq_pci_map_queues(cpu_queue_map *map, pci_dev *pdev, int offset);
int hw_queue_to_node(const cpu_queue_map *map, unsigned index);

// Tags.
request *blk_mq_tag_to_rq(blk_mq_tag_table *tags, unsigned tag);
u32 blk_mq_unique_tag(const request *rq);
using busy_tag_iter_fn = bool (*)(request *rq, void *data, bool reserved);
using busy_hctx_iter_fn = bool (*)(blk_mq_hw_queue *h, request *rq, void *data, bool reserved);
void blk_mq_tagset_busy_iter(blk_mq_tag_set *set, busy_tag_iter_fn fn, void *data);
void blk_mq_tagset_wait_completed_request(blk_mq_tag_set *set);

// Requests.
request *blk_mq_alloc_request(request_queue *q, u32 op_flags, unsigned alloc_flags);
request *blk_mq_alloc_request_hctx(request_queue *q, u32 op_flags, unsigned alloc_flags, unsigned hctx_idx);
void blk_mq_start_request(request *rq);
void blk_mq_end_request(request *rq, blk_status_code status);
void __blk_mq_end_request(request *rq, blk_status_code status);
void blk_mq_free_request(request *rq);
void blk_mq_requeue_request(request *rq, bool kick);
void blk_mq_kick_requeue_list(request_queue *q);
// The delay is in milliseconds, whereas blk_mq_default_timeout and flush_pending_timeout are in
// ticks; convert before mixing them.
void blk_mq_delay_kick_requeue_list(request_queue *q, unsigned long msecs);
bool blk_mq_queue_inflight(request_queue *q);
unsigned mq_in_flight(request_queue *q, disk_part *part);
// The array parameter is really a pointer, so the compiler does not enforce the size: the caller
// must supply two counters.
void mq_in_flight_rw(request_queue *q, disk_part *part, unsigned inflight[2]);
blk_status_code blk_mq_request_issue_directly(request *rq, bool last);
blk_qc blk_mq_bio_submit(bio *b);
void mq_plug_list_flush(task_plug *plug, bool from_schedule);

// Dispatch.
void blk_mq_run_hw_queue(blk_mq_hw_queue *h, bool async);
void blk_mq_run_hw_queues(request_queue *q, bool async);
void blk_mq_delay_run_hw_queue(blk_mq_hw_queue *h, unsigned long msecs);
void blk_mq_delay_run_hw_queues(request_queue *q, unsigned long msecs);
void blk_mq_stop_hw_queue(blk_mq_hw_queue *h);
void blk_mq_stop_hw_queues(request_queue *q);
void blk_mq_start_hw_queue(blk_mq_hw_queue *h);
void blk_mq_start_hw_queues(request_queue *q);
void blk_mq_start_stopped_hw_queue(blk_mq_hw_queue *h, bool async);
void blk_mq_start_stopped_hw_queues(request_queue *q, bool async);
bool blk_mq_queue_stopped(request_queue *q);

// Completion, timeouts, freezing, polling.
bool blk_mq_complete_request_remote(request *rq);
void blk_mq_complete_request(request *rq);
void blk_abort_request(request *rq);
void blk_freeze_queue_start(request_queue *q);
void blk_mq_freeze_queue_wait(request_queue *q);
long blk_mq_freeze_queue_wait_timeout(request_queue *q, unsigned long timeout);
void blk_mq_freeze_queue(request_queue *q);
void blk_mq_unfreeze_queue(request_queue *q);
void blk_mq_quiesce_queue_nowait(request_queue *q);
void blk_mq_quiesce_queue(request_queue *q);
void blk_mq_unquiesce_queue(request_queue *q);
// A cookie packs the queue above the tag: queue 2 with tag 5 is 0x20005, and 0x80020005 if the tag
// is a scheduler tag. Check blk_qc_valid first, because blk_qc_none has all bits set and would
// also pass blk_qc_is_sched.
int blk_poll(request_queue *q, blk_qc cookie, bool spin);

// Splitting and scatter lists.
void blk_queue_split(bio **bp);
int __blk_rq_map_sg(request_queue *q, request *rq, sg_entry *sglist, sg_entry **last_sg);

// Statistics callbacks.
stat_window_callback *stat_callback_alloc(void (*window_fn)(stat_window_callback *),
                                          int (*bucket_fn)(const request *), unsigned buckets, void *data);
void stat_callback_add(request_queue *q, stat_window_callback *cb);
void stat_callback_remove(request_queue *q, stat_window_callback *cb);
void stat_callback_free(stat_window_callback *cb);
void stat_window_start(stat_window_callback *cb, unsigned msecs);
// The pending timer itself marks an open window, so there is no separate flag to keep in step. The
// answer may be out of date as soon as it is returned if the timer expires meanwhile.
inline bool stat_window_active(const stat_window_callback *cb) { return timer_pending(&cb->window_timer); }
void blk_stat_enable_accounting(request_queue *q);

// Scheduler kinds.
[[nodiscard]] int elv_register(iosched_kind *kind);
void elv_unregister(iosched_kind *kind);
iosched_queue *elevator_alloc(request_queue *q, iosched_kind *kind);
