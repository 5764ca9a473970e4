// Dirtying, cleaning and writing back page-cache pages.
#pragma once
#include <morvu/types.h>

struct page;
struct address_space;
struct bdi_writeback;
struct backing_dev_info;
struct inode;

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
    bool for_reclaim; // asked by reclaim, which keeps a redirtied page active
};

[[nodiscard]] int mapping_do_writepages(address_space *mapping, writeback_control *wbc);
