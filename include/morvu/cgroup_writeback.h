// What cgroup writeback asks of the memory controller. Null while cgroup
// writeback is off (neither controller runs on the unified hierarchy):
// every inode then belongs to its device's root context.
#pragma once
#include <morvu/types.h>

struct inode;
struct page;
struct bdi_writeback;
struct backing_dev_info;

struct cgwb_memcg_ops {
    // Whether cgroup writeback applies to the inode (both controllers on,
    // the device writes back, the super block allows it).
    bool (*enabled)(inode *in);
    // The referenced context of the page's group, or without a page of the
    // current task's, found or created with atomic allocation; null when
    // that fails.
    bdi_writeback *(*wb_for_page)(inode *in, page *pg);
    // The id of the page's memory group; -1 when the group is not online.
    int (*page_memcg_id)(page *pg);
    int (*wb_memcg_id)(bdi_writeback *wb);
    // The context is dying while its memory group lives.
    bool (*wb_dying)(bdi_writeback *wb);
    // The referenced context of the group on the device; created (atomic)
    // when asked. Null when the group or the context cannot be had.
    bdi_writeback *(*wb_get_by_id)(backing_dev_info *bdi, int memcg_id, bool create);
    void (*wb_put)(bdi_writeback *wb);
    // Dirty pages of the context's memory group.
    unsigned long (*wb_dirty_pages)(bdi_writeback *wb);
};

extern const cgwb_memcg_ops *cgwb_memcg;

// Switches queued and not yet done.
extern int wb_switches_in_flight;
void inode_wb_switch(inode *in, int memcg_id);

struct wb_done_counter;
enum wb_reason : int;
[[nodiscard]] int wb_flush_by_ids(u64 bdi_id, int memcg_id, unsigned long nr_pages, wb_reason reason,
                                  wb_done_counter *done);
