// Backing devices: where a file system's pages are written, how far its
// files read ahead, and its writeback contexts.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/radix-tree.h>
#include <morvu/rbtree.h>
#include <morvu/refcount.h>
#include <morvu/rwsem.h>
#include <morvu/spinlock.h>
#include <morvu/timer.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>
#include <morvu/flex_proportions.h>
#include <morvu/percpu_refcount.h>
#include <morvu/rcupdate.h>

struct device;
struct backing_dev_info;
struct inode;
struct cgroup_controller_state;

// Capability bits.
#define BDI_CAP_WRITEBACK 0x1u
#define BDI_CAP_WRITEBACK_ACCT 0x2u
#define BDI_CAP_STRICTLIMIT 0x4u

// bdi_writeback::state_bits
#define WB_registered 0
#define WB_writeback_running 1
#define WB_has_dirty_io 2
#define WB_start_all 3

enum wb_stat_item { wb_stat_reclaimable, wb_stat_writeback, wb_stat_dirtied, wb_stat_written, NR_WB_STAT_ITEMS };

#define BDI_SYNC 1
#define BDI_ASYNC 0

#define BDI_DEFAULT_READAHEAD_PAGES 32
#define BDI_INITIAL_BW 25600ul

struct bdi_writeback {
    backing_dev_info *owner_bdi;
    unsigned long state_bits;
    unsigned long last_periodic_flush;
    list_head b_dirty;
    list_head b_io;
    list_head b_more_io;
    list_head b_dirty_time;
    spinlock_t lists_lock;
    u64 stat[NR_WB_STAT_ITEMS];
    unsigned long congestion_bits;
    unsigned long bw_sample_time;
    unsigned long dirtied_at_sample;
    unsigned long written_at_sample;
    unsigned long write_bw;
    unsigned long avg_write_bw;
    unsigned long throttle_rate;
    unsigned long balanced_rate;
    int over_limit;
    int full_write_reason;
    spinlock_t work_lock;
    list_head pending_work;
    delayed_work_item flusher_work;
    fprop_counter completion_share;
    unsigned long last_dirty_sleep;
    list_head bdi_link;
    // Cgroup contexts only: their references, the memory group's share and
    // the two groups they write for (the root states in the root context).
    percpu_ref ref;
    fprop_counter memcg_completion_share;
    cgroup_controller_state *memcg_state;
    cgroup_controller_state *blkcg_state;
    list_head memcg_link;
    list_head blkcg_link;
    int memcg_id; // the key in the device's cgwb_index
    work_item release_work;
    rcu_callback_node rcu;
};

#define BDI_NAME_LEN 64

struct backing_dev_info {
    u64 bdi_id;
    rb_node_t rb_node;
    list_head bdi_list;
    unsigned long readahead_pages;
    unsigned long io_limit_pages;
    refcount_t refcnt;
    unsigned int caps;
    unsigned int min_ratio;
    unsigned int max_ratio;
    unsigned int max_share;
    long total_write_bw; // changed with interrupts masked
    bdi_writeback root_wb;
    list_head wb_contexts;
    radix_tree_root cgwb_index;
    sleep_mutex cgwb_release_mutex;
    rw_sem wb_switch_rwsem;
    wait_queue wb_waitq;
    device *class_dev;
    char dev_label[BDI_NAME_LEN];
    device *owner_dev;
    wheel_timer laptop_timer;
    void *debugfs_dir;
};

extern backing_dev_info noop_backing_dev_info;
extern list_head bdi_list;

inline bool bdi_cap_writeback(const backing_dev_info *bdi) { return bdi->caps & BDI_CAP_WRITEBACK; }
inline bool bdi_cap_account_dirty(const backing_dev_info *bdi) { return bdi->caps & BDI_CAP_WRITEBACK_ACCT; }

backing_dev_info *bdi_alloc(int node_id);
[[nodiscard]] int bdi_register(backing_dev_info *bdi, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
[[nodiscard]] int bdi_register_args(backing_dev_info *bdi, const char *fmt, __builtin_va_list args);
void bdi_attach_owner(backing_dev_info *bdi, device *owner);
void bdi_deregister(backing_dev_info *bdi);
void bdi_put(backing_dev_info *bdi);
backing_dev_info *bdi_lookup_by_id(u64 id);
const char *bdi_dev_name(backing_dev_info *bdi);

[[nodiscard]] int wb_setup(bdi_writeback *wb, backing_dev_info *bdi, gfp_t gfp);
void wb_teardown(bdi_writeback *wb);
void wb_stop(bdi_writeback *wb);

// Cgroup contexts, by memory group. The root memory group gets the root
// context without a reference; any other context found holds one.
bdi_writeback *wb_find_for_css(backing_dev_info *bdi, cgroup_controller_state *memcg_css);
bdi_writeback *wb_find_or_create_for_css(backing_dev_info *bdi, cgroup_controller_state *memcg_css, gfp_t gfp);
inline bool wb_is_cgroup(const bdi_writeback *wb) { return wb != &wb->owner_bdi->root_wb; }
inline void wb_get(bdi_writeback *wb)
{
    if (wb_is_cgroup(wb))
        percpu_ref_get(&wb->ref);
}
inline void wb_put(bdi_writeback *wb)
{
    if (wb_is_cgroup(wb))
        percpu_ref_put(&wb->ref);
}
// Killed: no lookup finds it any more and its release waits for the last
// reference.
inline bool wb_cgroup_dying(const bdi_writeback *wb)
{
    return wb_is_cgroup(wb) && (wb->ref.percpu_count_ptr & __PERCPU_REF_DEAD);
}
// A group going offline: its contexts are killed and its list closed, so
// that none joins it again. The list is the memory group's or the I/O
// group's list of contexts.
void wb_kill_for_memcg(list_head *memcg_wb_list);
void wb_kill_for_blkcg(list_head *blkcg_wb_list);
// Cgroup contexts made and not yet freed.
extern int cgwb_live_count;
int cgwb_release_wq_setup();

void set_bdi_congested(backing_dev_info *bdi, int sync);
void clear_bdi_congested(backing_dev_info *bdi, int sync);
long congestion_wait(int sync, long timeout);
long wait_iff_congested(int sync, long timeout);

// The sysfs attributes' show and store, as the class device calls them.
ssize_t bdi_read_ahead_kb_show(backing_dev_info *bdi, char *buf);
ssize_t bdi_read_ahead_kb_store(backing_dev_info *bdi, const char *buf, size_t count);
ssize_t bdi_min_ratio_show(backing_dev_info *bdi, char *buf);
ssize_t bdi_min_ratio_store(backing_dev_info *bdi, const char *buf, size_t count);
ssize_t bdi_max_ratio_show(backing_dev_info *bdi, char *buf);
ssize_t bdi_max_ratio_store(backing_dev_info *bdi, const char *buf, size_t count);
ssize_t bdi_stable_pages_required_show(backing_dev_info *bdi, char *buf);

// The workqueue every flusher runs on.
extern workqueue *writeback_wq;
// Re-arms the context's flusher after the delay, when it is registered.
void wb_flusher_arm(bdi_writeback *wb, unsigned long delay);

int bdi_class_setup();
int default_bdi_setup();

// The backing device of an inode (its super block's).
backing_dev_info *inode_backing_dev(inode *host);
// Whether the device behind a mapping writes its dirty pages back.
struct address_space;
bool mapping_can_writeback(address_space *mapping);
// Non-zero when the inode's device has any of the bits: 1 write, 2 read.
int inode_congested(inode *host, int cong_bits);
