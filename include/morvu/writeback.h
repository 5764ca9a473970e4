// Dirtying, cleaning and writing back page-cache pages.
#pragma once
#include <morvu/types.h>

struct page;
struct address_space;
struct bdi_writeback;
struct backing_dev_info;
struct inode;

// Laptop mode: the backing device's timer and its restart after disk
// activity.
struct wheel_timer;
extern int laptop_mode;
void laptop_writeback_timer(wheel_timer *t);
void laptop_mode_timer_restart(backing_dev_info *bdi);

// Dirtying and its accounting.
int set_page_dirty(page *pg);
int set_page_dirty_lock(page *pg);
int __set_page_dirty_nobuffers(page *pg);
int page_set_dirty_plain(page *pg);
void page_dirty_account(page *pg, address_space *mapping);
void page_clean_account(page *pg, address_space *mapping, bdi_writeback *wb);
void __cancel_dirty_page(page *pg);
[[nodiscard]] int bdi_set_max_ratio(backing_dev_info *bdi, unsigned int max_ratio);
[[nodiscard]] int bdi_min_ratio_set(backing_dev_info *bdi, unsigned int min_ratio);

void page_writeback_setup();

// The dirty limits and the settings they are made of.
extern int dirty_background_ratio, vm_dirty_ratio, dirty_expire_interval, dirty_ratelimit_pages;
extern unsigned long dirty_background_bytes, vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;
void global_dirty_thresholds(unsigned long *background, unsigned long *dirty);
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
