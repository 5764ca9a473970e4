// Request queues and their limits, task plugs, disks, partitions and block
// devices, and the calls of the block core: submission, queue entry,
// plugging, the status table and request completion by bytes.
#pragma once
#include <morvu/bio.h>
#include <morvu/bsg.h>
#include <morvu/device.h>
#include <morvu/kdev_t.h>
#include <morvu/kobject.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/percpu_refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/rwsem.h>
#include <morvu/timer.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>

struct request;
struct request_queue;
struct blk_mq_ops;
struct blk_mq_tag_set;
struct blk_mq_hw_queue;
struct blk_mq_sw_queue;
struct iosched_queue;
struct queue_stat_set;
struct stat_window_callback;
struct qos_policy;
struct badblocks;
struct backing_dev_info;
struct dentry;
struct inode;
struct super_block;
struct module;
struct seq_file;
struct device_class;
struct attribute_group;

constexpr unsigned sector_shift = 9;
constexpr unsigned sector_size = 512;

// Zoned models; only none is supported.
constexpr u32 blk_zoned_none = 0;
constexpr u32 blk_zoned_host_aware = 1;
constexpr u32 blk_zoned_host_managed = 2;
using blk_zoned_model = u32;

struct blk_limits {
    u32 bounce_limit_pfn;
    u32 segment_boundary_mask;
    u32 virt_boundary_mask;
    u32 max_hw_sectors;
    u32 max_device_sectors;
    u32 chunk_sectors;
    u32 max_sectors;
    u32 max_segment_size;
    u32 physical_block_size;
    u32 logical_block_size;
    u32 alignment_offset;
    u32 io_min;
    u32 io_opt;
    u32 max_discard_sectors;
    u32 max_hw_discard_sectors;
    u32 max_write_same_sectors;
    u32 max_write_zeroes_sectors;
    u32 max_zone_append_sectors;
    u32 discard_granularity;
    u32 discard_alignment;
    u32 zone_write_granularity;
    u16 max_segments;
    u16 max_integrity_segments;
    u16 max_discard_segments;
    u8 misaligned;
    u8 discard_misaligned;
    u8 partial_stripes_expensive;
    blk_zoned_model zoned;
};

// Hybrid-polling latency bucket (values in nanoseconds).
struct io_stat_bucket {
    u64 mean;
    u64 min;
    u64 max;
    u32 nr_samples;
    u64 batch;
};

// Queue flag bits.
constexpr unsigned qflag_dying = 1;
constexpr unsigned qflag_nomerges = 3;
constexpr unsigned qflag_same_cpu_complete = 4;
constexpr unsigned qflag_nonrotational = 6;
constexpr unsigned qflag_io_stat = 7;
constexpr unsigned qflag_discard = 8;
constexpr unsigned qflag_no_extended_merges = 9;
constexpr unsigned qflag_add_random = 10;
constexpr unsigned qflag_secure_erase = 11;
constexpr unsigned qflag_same_cpu_force = 12;
constexpr unsigned qflag_dead = 13;
constexpr unsigned qflag_init_done = 14;
constexpr unsigned qflag_stable_writes = 15;
constexpr unsigned qflag_poll = 16;
constexpr unsigned qflag_write_cache = 17;
constexpr unsigned qflag_fua = 18;
constexpr unsigned qflag_dax = 19;
constexpr unsigned qflag_stats = 20;
constexpr unsigned qflag_poll_stats = 21;
constexpr unsigned qflag_registered = 22;
constexpr unsigned qflag_scsi_passthrough = 23;
constexpr unsigned qflag_quiesced = 24;
constexpr unsigned qflag_hctx_active = 28;
constexpr unsigned qflag_nowait = 29;

constexpr unsigned blk_poll_stat_buckets = 16;

struct request_queue {
    request *last_merge;
    iosched_queue *elevator;
    percpu_ref usage_counter;
    queue_stat_set *stats;
    qos_policy *qos_chain;
    const blk_mq_ops *mq_ops;
    unsigned int nr_hw_queues;
    backing_dev_info *backing_dev;
    unsigned long queue_flags;
    atomic_t pm_only;
    int id;
    kobject kobj;
    unsigned int nr_requests;
    wheel_timer timeout_timer;
    work_item timeout_work;
    atomic_t nr_active_requests_shared;
    list_head ioc_links;
    list_head group_list;
    blk_limits limits;
    unsigned int required_elevator_features;
    int node;
    sleep_mutex debug_dir_mutex;
    sleep_mutex attr_mutex;
    sleep_mutex dir_mutex;
    int freeze_depth;
    wait_queue freeze_wait;
    sleep_mutex freeze_lock;
    blk_mq_tag_set *tag_set;
    bio_set split_set;

    // The multi-queue layer's part.
    blk_mq_sw_queue *sw_queues; // one per CPU
    blk_mq_hw_queue **hw_queues;
    void *queue_data;
    kobject *mq_kobj;
    list_head tag_set_link;
    list_head spare_hw_queues;
    u32 request_timeout; // ticks
    s32 poll_delay_ns;
    stat_window_callback *poll_stats_cb;
    io_stat_bucket poll_stat[blk_poll_stat_buckets];
    spinlock_t requeue_lock;
    list_head requeue_list;
    delayed_work_item requeue_work;
    bool mq_sysfs_done;
    dentry *debug_dir;
    unsigned int sg_reserved_size;
    unsigned int dma_align_mask;
    unsigned int dma_padding_mask;
    gfp_t copy_page_gfp;
    unsigned int device_depth;
    unsigned long cgroup_policies;
    void *root_group;
    void *throttle_data;
    u32 pt_timeout;
    u32 pt_reserved_size;
    bsg_queue_link bsg_link;
    spinlock_t queue_lock;
    rcu_callback_node rcu;
};

inline bool blk_queue_flag_test(unsigned flag, const request_queue *q)
{
    return __atomic_load_n(&q->queue_flags, __ATOMIC_RELAXED) & (1ul << flag);
}
void blk_queue_flag_set(unsigned flag, request_queue *q);
void blk_queue_flag_clear(unsigned flag, request_queue *q);
bool blk_queue_flag_test_and_set(unsigned flag, request_queue *q);
inline bool queue_is_mq(const request_queue *q) { return q->mq_ops; }
inline bool blk_queue_dying(const request_queue *q) { return blk_queue_flag_test(qflag_dying, q); }
inline bool blk_queue_quiesced(const request_queue *q) { return blk_queue_flag_test(qflag_quiesced, q); }

// The task's plug, on its stack.
struct task_plug {
    list_head mq_list;
    list_head cb_list;
    u16 rq_count;
    u8 multiple_queues;
    u8 nowait;
};
struct plug_callback;
using plug_cb_fn = void (*)(plug_callback *cb, bool from_schedule);
struct plug_callback {
    list_head list;
    plug_cb_fn callback;
    void *data;
};

// Per-partition statistics; groups 0 read, 1 write, 2 discard, 3 flush.
struct part_io_stats {
    u64 nsecs[4];
    unsigned long sectors[4];
    unsigned long ios[4];
    unsigned long merges[4];
    unsigned long io_ticks;
    long in_flight[2];
};

struct part_info_record {
    char uuid[37];
    char volname[64];
};

struct gendisk;

struct disk_part {
    u64 start_sect;
    u64 nr_sects;
    unsigned long stamp;
    part_io_stats *io_stats;
    percpu_ref ref;
    device dev;
    kobject *holder_dir;
    int policy;
    int partno;
    part_info_record *info;
    rcu_work_item free_work;
};

struct part_ptr_table {
    rcu_callback_node rcu_head;
    int len;
    disk_part *last_lookup;
    disk_part *part[];
};

struct blk_disk_ops {
    blk_qc (*submit_bio)(bio *b);
    int (*open)(block_device *bdev, u32 mode);
    void (*release)(gendisk *disk, u32 mode);
    int (*rw_page)(block_device *bdev, u64 sector, page *pg, unsigned op);
    int (*ioctl)(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg);
    int (*compat_ioctl)(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg);
    unsigned (*check_events)(gendisk *disk, unsigned clearing);
    void (*unlock_native_capacity)(gendisk *disk);
    int (*revalidate)(gendisk *disk);
    int (*getgeo)(block_device *bdev, void *geo);
    int (*read_only_set)(block_device *bdev, bool ro);
    void (*swap_slot_free_notify)(block_device *bdev, unsigned long slot);
    int (*report_zones)(gendisk *disk, u64 sector, unsigned nr, void *cb, void *data);
    char *(*devnode)(gendisk *disk, umode_t *mode);
    module *owner;
    const void *pr_ops;
};

constexpr int disk_flag_removable = 0x001;
constexpr int disk_flag_up = 0x010;
constexpr int disk_flag_suppress_partinfo = 0x020;
constexpr int disk_flag_ext_devt = 0x040;
constexpr int disk_flag_native_capacity = 0x080;
constexpr int disk_flag_block_events_on_excl_write = 0x100;
constexpr int disk_flag_no_part_scan = 0x200;
constexpr int disk_flag_hidden = 0x400;
constexpr unsigned disk_state_need_part_scan = 0;
constexpr unsigned disk_name_len = 32;

struct gendisk {
    int major;
    int first_minor;
    int minors;
    char disk_name[disk_name_len];
    u16 events;
    u16 event_flags;
    part_ptr_table *part_table;
    disk_part whole_part;
    const blk_disk_ops *ops;
    request_queue *queue;
    void *private_data;
    int flags;
    unsigned long state;
    rw_sem lookup_sem;
    kobject *slaves_dir;
    void *random_state;
    void *ev;
    int node_id;
    badblocks *bad_blocks;
};

inline device *disk_to_dev(gendisk *disk) { return &disk->whole_part.dev; }
inline u64 get_capacity(const gendisk *disk) { return disk->whole_part.nr_sects; }
inline void set_capacity(gendisk *disk, u64 size) { disk->whole_part.nr_sects = size; }

struct block_device {
    dev_t bd_dev;
    int bd_openers;
    inode *bd_inode;
    super_block *bd_super;
    sleep_mutex bd_mutex;
    void *bd_claiming;
    void *bd_holder;
    int bd_holders;
    bool bd_write_holder;
    list_head bd_holder_disks;
    block_device *bd_contains;
    u8 bd_partno;
    disk_part *bd_part;
    unsigned bd_part_count;
    spinlock_t bd_size_lock;
    gendisk *bd_disk;
    backing_dev_info *bd_bdi;
    int bd_fsfreeze_count;
    sleep_mutex bd_fsfreeze_mutex;
};

inline request_queue *bdev_get_queue(block_device *bdev) { return bdev->bd_disk->queue; }
bool bdev_read_only(block_device *bdev);
inline bool bdev_is_partition(const block_device *bdev) { return bdev->bd_partno; }

// Partition table lookups of the disk code.
disk_part *disk_part_peek(gendisk *disk, int partno);
disk_part *disk_part_get(gendisk *disk, int partno);
void disk_part_put(disk_part *part);
disk_part *disk_part_by_sector(gendisk *disk, u64 sector);
[[nodiscard]] int disk_part_ref_init(disk_part *part);
bool disk_part_ref_get(disk_part *part);
void disk_part_ref_put(disk_part *part);
char *disk_part_name(gendisk *disk, int partno, char *buf);
const char *bdevname(block_device *bdev, char *buf);
// A partition's device has the disk's device as its parent.
inline gendisk *part_to_disk(disk_part *part)
{
    if (part->partno)
        part = container_of(part->dev.parent, disk_part, dev);
    return container_of(part, gendisk, whole_part);
}

// Open modes of a block device (the file's mode bits of an open node).
constexpr u32 FMODE_READ = 0x1;
constexpr u32 FMODE_WRITE = 0x2;
constexpr u32 FMODE_NDELAY = 0x40;
constexpr u32 FMODE_EXCL = 0x80;
constexpr u32 FMODE_WRITE_IOCTL = 0x100;
constexpr u32 FMODE_NOWAIT = 0x8000000;
constexpr u32 FMODE_BUF_RASYNC = 0x40000000;

// The class every disk and partition device belongs to, and their kinds.
extern device_class block_class;
extern const device_kind disk_type;
extern const device_kind part_type;
inline bool dev_is_partition(const device *dev) { return dev->kind == &part_type; }
inline disk_part *dev_to_part(device *dev) { return container_of(dev, disk_part, dev); }
inline gendisk *dev_to_disk(device *dev) { return part_to_disk(dev_to_part(dev)); }

// Disks: allocation, registration and removal.
gendisk *__alloc_disk_node(int minors, int node);
inline gendisk *alloc_disk(int minors) { return __alloc_disk_node(minors, -1); }
void device_add_disk(device *parent, gendisk *disk, const attribute_group **groups);
void device_add_disk_no_queue_reg(device *parent, gendisk *disk);
void del_gendisk(gendisk *disk);
void put_disk(gendisk *disk);
kobject *get_disk_and_module(gendisk *disk);
void put_disk_and_module(gendisk *disk);
void set_disk_ro(gendisk *disk, int flag);
void set_device_ro(block_device *bdev, int flag);
inline int get_disk_ro(gendisk *disk) { return disk->whole_part.policy; }
bool set_capacity_revalidate_and_notify(gendisk *disk, u64 size, bool update_bdev);
bool disk_has_partitions(gendisk *disk);
inline bool disk_part_scan_enabled(const gendisk *disk)
{
    return ((disk->flags & disk_flag_ext_devt) || disk->minors > 1) && !(disk->flags & disk_flag_no_part_scan);
}
inline int disk_max_parts(const gendisk *disk) { return (disk->flags & disk_flag_ext_devt) ? 256 : disk->minors; }
void add_disk_randomness(gendisk *disk);

// Walking the partitions of a disk.
constexpr unsigned part_iter_reverse = 0x1, part_iter_incl_empty = 0x2, part_iter_incl_part0 = 0x4,
                   part_iter_incl_empty_part0 = 0x8;
struct disk_part_iter {
    gendisk *disk;
    disk_part *part;
    int idx;
    unsigned flags;
};
void disk_part_iter_init(disk_part_iter *piter, gendisk *disk, unsigned flags);
disk_part *disk_part_iter_next(disk_part_iter *piter);
void disk_part_iter_exit(disk_part_iter *piter);
block_device *bdget_disk(gendisk *disk, int partno);

// Device numbers.
constexpr unsigned blkdev_major_max = 512;
constexpr unsigned blockext_major = 259;
[[nodiscard]] int register_blkdev(unsigned major, const char *name);
void unregister_blkdev(unsigned major, const char *name);
void blk_register_region(dev_t devt, unsigned long range, module *owner, kobject *(*probe)(dev_t, int *, void *),
                         int (*lock)(dev_t, void *), void *data);
void blk_unregister_region(dev_t devt, unsigned long range);
[[nodiscard]] int disk_devt_alloc(disk_part *part, dev_t *devt);
void disk_devt_free(dev_t devt);
void disk_devt_invalidate(dev_t devt);
gendisk *disk_get_by_devt(dev_t devt, int *partno);
dev_t disk_devt_by_name(const char *name, int partno);
inline dev_t part_devt(disk_part *part) { return part->dev.devt; }
void blk_major_show(seq_file *m, int major);

// Partition devices.
constexpr int add_part_flag_raid = 0x1, add_part_flag_whole_disk = 0x2;
disk_part *disk_part_add(gendisk *disk, int partno, u64 start, u64 len, int flags, const part_info_record *info);
void disk_part_delete(disk_part *part);
bool disk_part_overlaps(gendisk *disk, u64 start, u64 length, int skip_partno);
[[nodiscard]] int disk_parts_drop(block_device *bdev);
[[nodiscard]] int disk_parts_scan(gendisk *disk, block_device *bdev);
[[nodiscard]] int blkpg_part_add(block_device *bdev, int partno, u64 start, u64 length);
[[nodiscard]] int blkpg_part_del(block_device *bdev, int partno);
[[nodiscard]] int blkpg_part_resize(block_device *bdev, int partno, u64 start, u64 length);
[[nodiscard]] int disk_part_table_grow(gendisk *disk, int partno);

// Block-device inodes and opens (the "bdev" file system).
extern super_block *blockdev_superblock;
block_device *I_BDEV(inode *in);
bool sb_is_blkdev_sb(super_block *sb);
block_device *bdev_get_by_number(dev_t dev);
block_device *bdgrab(block_device *bdev);
void bdput(block_device *bdev);
block_device *bdev_get_of_part(disk_part *part);
block_device *bdev_acquire(inode *in);
void bdev_forget(inode *in);
block_device *lookup_bdev(const char *path);
void bd_set_nr_sectors(block_device *bdev, u64 sectors);
block_device *blkdev_get_by_dev(dev_t dev, u32 mode, void *holder);
block_device *blkdev_get_by_path(const char *path, u32 mode, void *holder);
void blkdev_put(block_device *bdev, u32 mode);
[[nodiscard]] int bd_prepare_to_claim(block_device *bdev, block_device *whole, void *holder);
void bd_abort_claiming(block_device *bdev, block_device *whole, void *holder);
[[nodiscard]] int bd_link_disk_holder(block_device *bdev, gendisk *disk);
void bd_unlink_disk_holder(block_device *bdev, gendisk *disk);
[[nodiscard]] int bdev_disk_changed(block_device *bdev, bool invalidate);
void revalidate_disk_size(gendisk *disk, bool verbose);
void bdev_size_change_check(gendisk *disk, block_device *bdev, bool verbose);
[[nodiscard]] int set_blocksize(block_device *bdev, int size);
int sb_set_blocksize(super_block *sb, int size);
int sb_min_blocksize(super_block *sb, int size);
unsigned block_size(block_device *bdev);
super_block *freeze_bdev(block_device *bdev);
[[nodiscard]] int thaw_bdev(block_device *bdev, super_block *sb);
int bdev_sync_common(block_device *bdev, bool wait);
int sync_blockdev(block_device *bdev);
int fsync_bdev(block_device *bdev);
void invalidate_bdev(block_device *bdev);
int __invalidate_device(block_device *bdev, bool kill_dirty);
[[nodiscard]] int truncate_bdev_range(block_device *bdev, u32 mode, loff_t lstart, loff_t lend);
void bdev_iterate_open(void (*func)(block_device *, void *), void *arg);
unsigned long bdev_total_pages();
struct writeback_control;
[[nodiscard]] int bdev_page_read_direct(block_device *bdev, u64 sector, page *pg);
[[nodiscard]] int bdev_page_write_direct(block_device *bdev, u64 sector, page *pg, writeback_control *wbc);
void bdev_pseudo_fs_init();
[[nodiscard]] int blkdev_ioctl(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg);
struct address_space_operations;
struct file_operations;
extern const address_space_operations bdev_aspace_ops;
extern const file_operations bdev_file_ops;

// Media events of disks whose driver reports them (check_events): the
// event bits, the disk's event flags, blocking, flushing and clearing.
constexpr unsigned disk_event_media_change = 0x1;
constexpr unsigned disk_event_eject_request = 0x2;
constexpr u16 event_flag_poll = 0x1;
constexpr u16 event_flag_uevent = 0x2;
void disk_events_block(gendisk *disk);
void disk_events_unblock(gendisk *disk);
void disk_events_flush(gendisk *disk, unsigned mask);
bool bdev_check_media_change(block_device *bdev);

// The first disk or partition device match accepts, with a reference that
// disk_part_put drops.
device *block_class_find(const void *data, int (*match)(device *dev, const void *data));
// The partition list the root mount prints when it finds no root.
void partitions_boot_list();

// The block core.
extern workqueue *kblockd_workqueue;
extern kmem_cache *blk_requestq_cachep;
extern dentry *blk_debugfs_root;
extern int block_dump;

struct blk_status_entry {
    int errno_value;
    const char *name;
};
extern const blk_status_entry blk_status_table[blk_sts_max + 1];
int blk_status_to_errno(blk_status_code status);
blk_status_code errno_to_blk_status(int errno_value);
const char *blk_op_str(unsigned op);

request_queue *blk_alloc_queue(int node);
bool blk_get_queue(request_queue *q);
void blk_put_queue(request_queue *q);
void blk_set_queue_dying(request_queue *q);
void blk_cleanup_queue(request_queue *q);
void blk_sync_queue(request_queue *q);
void blk_set_pm_only(request_queue *q);
void blk_clear_pm_only(request_queue *q);

constexpr unsigned blk_mq_req_nowait = 1;
constexpr unsigned blk_mq_req_pm = 4;
[[nodiscard]] int queue_usage_enter(request_queue *q, unsigned flags);
void queue_usage_exit(request_queue *q);

void blk_start_plug(task_plug *plug);
void blk_finish_plug(task_plug *plug);
plug_callback *blk_check_plugged(plug_cb_fn cb, void *data, int size);
void blk_plug_flush_list(task_plug *plug, bool from_schedule);
bool blk_plug_has_work(const task_plug *plug);

request *blk_get_request(request_queue *q, u32 opf, unsigned flags);
void blk_put_request(request *rq);
void blk_rq_init(request_queue *q, request *rq);
bool blk_update_request(request *rq, blk_status_code status, unsigned nr_bytes);
void blk_dump_rq_flags(request *rq, const char *msg);
void blk_steal_bios(bio_fifo *list, request *rq);
void rq_flush_dcache_pages(request *rq);
int blk_lld_busy(request_queue *q);
unsigned blk_rq_err_bytes(const request *rq);
using bio_clone_cb = int (*)(bio *nb, bio *src, void *data);
[[nodiscard]] int blk_rq_prep_clone(request *rq, request *src, bio_set *bs, gfp_t gfp, bio_clone_cb cb, void *data);
void blk_rq_unprep_clone(request *rq);
blk_status_code blk_insert_cloned_request(request_queue *q, request *rq);

unsigned long disk_start_io_acct(gendisk *disk, unsigned sectors, unsigned op);
void disk_end_io_acct(gendisk *disk, unsigned op, unsigned long start);
unsigned long part_start_io_acct(gendisk *disk, disk_part **part, bio *b);
void part_end_io_acct(disk_part *part, bio *b, unsigned long start);
void request_acct_start(request *rq);
void request_acct_done(request *rq, u64 now);

bool kblockd_schedule_work(work_item *work);
bool kblockd_mod_delayed_work_on(int cpu, delayed_work_item *dwork, unsigned long delay);
void blk_io_schedule();

// Queue limits.
void blk_set_default_limits(blk_limits *lim);
void blk_set_stacking_limits(blk_limits *lim);
void blk_queue_rq_timeout(request_queue *q, unsigned timeout);
void blk_queue_bounce_limit(request_queue *q, u64 max_addr);
void blk_queue_max_hw_sectors(request_queue *q, unsigned max_hw_sectors);
void blk_queue_chunk_sectors(request_queue *q, unsigned chunk_sectors);
void blk_queue_max_discard_sectors(request_queue *q, unsigned max_discard_sectors);
void blk_queue_max_write_same_sectors(request_queue *q, unsigned max_sectors);
void blk_queue_max_write_zeroes_sectors(request_queue *q, unsigned max_sectors);
void blk_queue_max_zone_append_sectors(request_queue *q, unsigned max_sectors);
void blk_queue_max_segments(request_queue *q, unsigned short max_segments);
void blk_queue_max_discard_segments(request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(request_queue *q, unsigned max_size);
void blk_queue_segment_boundary(request_queue *q, unsigned long mask);
void blk_queue_virt_boundary(request_queue *q, unsigned long mask);
bool blk_queue_can_use_dma_map_merging(request_queue *q, device *dev);
void blk_queue_logical_block_size(request_queue *q, unsigned size);
void blk_queue_physical_block_size(request_queue *q, unsigned size);
void blk_queue_zone_write_granularity(request_queue *q, unsigned size);
void blk_queue_alignment_offset(request_queue *q, unsigned offset);
void blk_limits_io_min(blk_limits *lim, unsigned min);
void blk_queue_io_min(request_queue *q, unsigned min);
void blk_limits_io_opt(blk_limits *lim, unsigned opt);
void blk_queue_io_opt(request_queue *q, unsigned opt);
void blk_queue_update_readahead(request_queue *q);
void blk_queue_dma_alignment(request_queue *q, int mask);
void blk_queue_update_dma_alignment(request_queue *q, int mask);
void blk_queue_update_dma_pad(request_queue *q, unsigned mask);
void blk_queue_required_elevator_features(request_queue *q, unsigned features);
void blk_queue_write_cache(request_queue *q, bool wc, bool fua);
void blk_set_queue_depth(request_queue *q, unsigned depth);
void blk_queue_set_zoned(gendisk *disk, blk_zoned_model model);
int blk_stack_limits(blk_limits *t, blk_limits *b, u64 start);
void disk_stack_limits(gendisk *disk, block_device *bdev, u64 offset);
extern unsigned long blk_max_low_pfn;
extern unsigned long blk_max_pfn;

inline unsigned queue_logical_block_size(const request_queue *q)
{
    return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
inline unsigned bdev_logical_block_size(block_device *bdev)
{
    return queue_logical_block_size(bdev_get_queue(bdev));
}

// Queue sysfs directory.
[[nodiscard]] int blk_register_queue(gendisk *disk);
void queue_sysfs_remove(gendisk *disk);

// Flushes and the range operations.
[[nodiscard]] int blkdev_issue_flush(block_device *bdev, gfp_t gfp);
constexpr unsigned discard_flag_secure = 1;
constexpr unsigned zero_flag_keep_allocated = 1;
constexpr unsigned zero_flag_no_fallback = 2;
[[nodiscard]] int __blkdev_issue_discard(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags,
                                         bio **biop);
[[nodiscard]] int blkdev_issue_discard(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags);
[[nodiscard]] int __blkdev_issue_zeroout(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio **biop,
                                         unsigned flags);
[[nodiscard]] int blkdev_issue_zeroout(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, unsigned flags);
[[nodiscard]] int blkdev_issue_write_same(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, page *pg);

// Block-cgroup and I/O-context calls the submission path makes.
struct io_context;
struct task_struct;
void bio_associate_blkg(bio *b);
void bio_associate_blkg_from_css(bio *b, void *css);
void bio_clone_blkg_association(bio *dst, bio *src);
void blkcg_bio_account(bio *b);
bool blkcg_bio_punt(bio *b);
bool throttle_bio(bio *b);
void throttle_charge_split(bio *b);
[[nodiscard]] int blkcg_queue_setup(request_queue *q);
void blkcg_queue_teardown(request_queue *q);
[[nodiscard]] int ioc_create_for_task(task_struct *task, gfp_t gfp, int node);
void ioc_put(io_context *ioc);
void ioc_unlink_queue(request_queue *q);

// Start-up.
void block_core_start();
