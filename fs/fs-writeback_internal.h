// The list moves and the arithmetic of inode writeback, for the tests.
#pragma once
#include <morvu/writeback.h>

struct bdi_writeback;
struct inode;
struct list_head;

constexpr u32 INODE_DIRTY_MASK = 0x7;      // metadata or pages
constexpr unsigned long WB_PASS_SLICE = 10; // jiffies a pass runs once it wrote something
constexpr long WB_CHUNK_PAGES = 1024;

bool inode_io_move(inode *in, bdi_writeback *wb, list_head *head);
void inode_io_remove(inode *in, bdi_writeback *wb);
void inode_redirty_tail(inode *in, bdi_writeback *wb);
int wb_move_expired(list_head *from, list_head *to, unsigned long limit);
void wb_fill_io(bdi_writeback *wb, const wb_work_item *item, unsigned long dirtied_before);
long wb_chunk_pages(bdi_writeback *wb, const wb_work_item *item);
long wb_share_pages(bdi_writeback *wb, long pages);
void inode_requeue_after_write(inode *in, bdi_writeback *wb, writeback_control *wbc);
long wb_run_work(bdi_writeback *wb, wb_work_item *item);
void wb_work_queue(bdi_writeback *wb, wb_work_item *item);
