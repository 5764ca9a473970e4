// Dirtying, cleaning and writing back page-cache pages.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/gfp.h>
#include <morvu/flex_proportions.h>
#include <morvu/spinlock.h>
#include <morvu/timer.h>

struct page;
struct address_space;
struct bdi_writeback;
struct backing_dev_info;
struct inode;

// Laptop mode: the backing device's timer and its restart after disk
// activity.
struct wheel_timer;
extern int laptop_mode;
// The device's timer: its flushers write everything.
void laptop_mode_timer_fire(wheel_timer *t);
void laptop_mode_timer_restart(backing_dev_info *bdi);

// Dirtying and its accounting.
int set_page_dirty(page *pg);
int set_page_dirty_lock(page *pg);
int __set_page_dirty_nobuffers(page *pg);
int page_set_dirty_plain(page *pg);
// The context a mapping's pages are counted in: its inode's, else the
// device's root context.
bdi_writeback *mapping_wb(address_space *mapping);
void page_dirty_account(page *pg, address_space *mapping);
void page_clean_account(page *pg, address_space *mapping, bdi_writeback *wb);
void __cancel_dirty_page(page *pg);
[[nodiscard]] int bdi_set_max_ratio(backing_dev_info *bdi, unsigned int max_ratio);
[[nodiscard]] int bdi_min_ratio_set(backing_dev_info *bdi, unsigned int min_ratio);

void page_writeback_setup();

// The dirty limits and the settings they are made of.
extern int dirty_background_ratio, vm_dirty_ratio, dirty_ratelimit_pages;
extern unsigned long dirty_background_bytes, vm_dirty_bytes;
// The flusher's timing: age of data periodic writeback takes (centiseconds),
// time between periodic runs (centiseconds, 0 off), age of dirty timestamps
// (seconds).
extern int dirty_expire_cs;
extern unsigned int dirty_writeback_interval;
extern unsigned int dirtytime_expire_secs;
void global_dirty_thresholds(unsigned long *background, unsigned long *dirty);

// A dirty-limit domain: the global one, and one per memory group whose
// contexts write back for it. Each context's recent share of the domain's
// finished writes divides its limits.
struct dirty_throttle_domain {
    spinlock_t lock;                  // the smoothed limit's update
    fprop_global_state completions;   // aged by the period timer
    wheel_timer period_timer;         // deferrable; runs while writes come
    unsigned long period_time;        // when the next period starts; 0 stopped
    unsigned long dirty_limit_tstamp; // last move of dirty_limit
    unsigned long dirty_limit;        // follows the threshold up at once, down slowly
};
extern dirty_throttle_domain global_dirty_domain;
[[nodiscard]] int dirty_domain_init(dirty_throttle_domain *dom, gfp_t gfp);
void dirty_domain_exit(dirty_throttle_domain *dom);
void dirty_domain_update_limit(unsigned long thresh, unsigned long dirty, unsigned long now);
void dirty_ratelimit_refresh();
struct sysctl_entry;
int dirty_bg_ratio_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
int dirty_bg_bytes_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
int dirty_ratio_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
int dirty_bytes_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);

// Writeback of a mapping's pages.
void wait_on_page_writeback(page *pg);
void wait_for_stable_page(page *pg);
// Clears the writeback bit with its accounting; false when it was clear.
bool page_writeback_end_account(page *pg);
void balance_dirty_pages_ratelimited(address_space *mapping);

// From the flusher and the buffer layer.
void __mark_inode_dirty(inode *host, int flags);
int __set_page_dirty_buffers(page *pg);

// A writeback request: what to write and how to wait.
enum writeback_sync_modes { WB_SYNC_NONE = 0, WB_SYNC_ALL = 1 };
struct writeback_control {
    long nr_to_write;
    long pages_skipped;
    loff_t range_start;
    loff_t range_end;
    writeback_sync_modes sync_mode;
    bool tagged_writepages; // tag the range first, as an integrity pass does
    bool range_cyclic;      // start where the last pass stopped and wrap
    bool for_reclaim; // asked by reclaim, which keeps a redirtied page active
    bool for_kupdate;    // periodic writeback of old pages
    bool for_background; // writeback above the background threshold
    bool punt_to_cgroup; // submit from the owning group's context
    bool for_sync;       // part of sync(2) or syncfs(2)
    bdi_writeback *wb;   // the context the pages are charged to
    inode *host;         // the inode being written
    // The ownership vote of cgroup writeback: the context's group, the
    // inode's last winner and a third candidate, with their bytes.
    bool cgwb_voting;
    bool no_cgroup_owner;
    int wb_id, wb_lcand_id, wb_tcand_id;
    size_t wb_bytes, wb_lcand_bytes, wb_tcand_bytes;
};

[[nodiscard]] int mapping_do_writepages(address_space *mapping, writeback_control *wbc);
[[nodiscard]] int generic_writepages(address_space *mapping, writeback_control *wbc);
int redirty_page_for_writepage(writeback_control *wbc, page *pg);
using writepage_fn = int (*)(page *pg, writeback_control *wbc, void *data);
[[nodiscard]] int write_cache_pages(address_space *mapping, writeback_control *wbc, writepage_fn writepage, void *data);
int __test_set_page_writeback(page *pg, bool keep_write);
// Cleans a locked page for I/O: 1 when it was dirty.
int clear_page_dirty_for_io(page *pg);
void tag_pages_for_writeback(address_space *mapping, unsigned long start, unsigned long end);
// Writes one locked page synchronously and unlocks it.
int write_one_page(page *pg);
// The writepage result of a page the file system kept dirty and locked.
constexpr int AOP_WRITEPAGE_ACTIVATE = 0x80000;
inline int set_page_writeback(page *pg) { return __test_set_page_writeback(pg, false); }

// The dirty limits as the flusher sees them.
bool wb_above_background_threshold(bdi_writeback *wb);
void wb_refresh_bandwidth(bdi_writeback *wb);
// The global domain's smoothed hard limit, in pages.
unsigned long global_dirty_limit_pages();
void wb_writeout_inc(bdi_writeback *wb);
// One bandwidth sample of elapsed jiffies in which written pages were done.
void wb_write_bandwidth_update(bdi_writeback *wb, unsigned long elapsed, unsigned long written);
void laptop_mode_timers_stop();
unsigned long wb_threshold_share(bdi_writeback *wb, unsigned long limit);
int dirty_writeback_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);

// Why writeback was asked for.
enum wb_reason : int {
    WB_REASON_BACKGROUND = 0,
    WB_REASON_VMSCAN = 1,
    WB_REASON_SYNC = 2,
    WB_REASON_PERIODIC = 3,
    WB_REASON_LAPTOP_TIMER = 4,
    WB_REASON_FS_FREE_SPACE = 5,
    WB_REASON_FORKER_THREAD = 6,
    WB_REASON_FOREIGN_FLUSH = 7,
};

struct wait_queue;
struct super_block;
struct file;
struct work_item;

// Counts down the items a waiter queued; the waiter holds one share.
struct wb_done_counter {
    int count;
    wait_queue *waitq;
};
// Drops the waiter's share and sleeps until every queued item is done.
void wb_done_wait(wb_done_counter *done);

struct wb_work_item {
    long pages; // LONG_MAX: everything
    super_block *sb;
    writeback_sync_modes sync_mode;
    bool tagged_writepages;
    bool for_kupdate;
    bool range_cyclic;
    bool for_background;
    bool for_sync;
    bool auto_free;
    wb_reason reason;
    list_head link;
    wb_done_counter *done;
};

// Dirty lists and the flusher.
void inode_io_list_del(inode *in);
void inode_wait_sync(inode *in);
void sb_inode_wb_list_add(inode *in);
void sb_inode_wb_list_del(inode *in);
[[nodiscard]] int sync_inode(inode *in, writeback_control *wbc);
int sync_inode_metadata(inode *in, int wait);
void writeback_inodes_sb_nr(super_block *sb, unsigned long nr, wb_reason reason);
void writeback_inodes_sb(super_block *sb, wb_reason reason);
void try_to_writeback_inodes_sb(super_block *sb, wb_reason reason);
void sync_inodes_sb(super_block *sb);
void writeback_wake_all_flushers(wb_reason reason);
void bdi_wake_flushers(backing_dev_info *bdi, wb_reason reason);
void wb_kick_background(bdi_writeback *wb);
void writeback_work_fn(work_item *work);
void dirtytime_kick_fn(work_item *work);
struct sysctl_entry;
int dirtytime_sysctl_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
int dirtytime_writeback_start();

// Inode ownership by writeback contexts.
void __inode_attach_wb(inode *in, page *pg);
void inode_detach_wb(inode *in);
void wbc_attach_and_unlock_inode(writeback_control *wbc, inode *in);
void wbc_detach_inode(writeback_control *wbc);
void wbc_account_cgroup_owner(writeback_control *wbc, page *pg, size_t bytes);
void wb_switches_drain();
int writeback_switch_wq_init();

// The sync calls.
void sync_all_filesystems();
[[nodiscard]] int file_sync_range(file *f, loff_t offset, loff_t nbytes, unsigned int flags);
[[nodiscard]] int fd_sync_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
long sync_syscall();
long syncfs_syscall(int fd);
long sync_file_range2_syscall(int fd, unsigned int flags, unsigned long off_hi, unsigned long off_lo,
                              unsigned long nbytes_hi, unsigned long nbytes_lo);
long bdflush_syscall(int func, long data);
constexpr unsigned int SYNC_FILE_RANGE_WAIT_BEFORE = 1;
constexpr unsigned int SYNC_FILE_RANGE_WRITE = 2;
constexpr unsigned int SYNC_FILE_RANGE_WAIT_AFTER = 4;
