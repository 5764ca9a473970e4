// Space budgeting: every change is granted a pessimistic estimate of the
// flash space its nodes and index entries may take before it dirties
// anything, so that whatever was accepted into memory can be written later.
// The test-and-update steps below never sleep: on this uniprocessor kernel
// without preemption they are atomic with respect to other tasks.
#include "ubifs.h"
#include <morvu/cred.h>
#include <morvu/fs.h>
#include <morvu/writeback.h>
#include <morvu/sched.h>
#include <morvu/math64.h>

namespace {

constexpr int NR_TO_WRITE = 16;

void assert_request(ubifs_fs_info *c, const ubifs_budget_request *req)
{
    ubifs_assert(c, req->new_ino_d <= UBIFS_MAX_INO_DATA);
    ubifs_assert(c, req->dirtied_ino <= 4);
    ubifs_assert(c, req->dirtied_ino_d <= UBIFS_MAX_INO_DATA * 4);
    ubifs_assert(c, !(req->new_ino_d & 7));
    ubifs_assert(c, !(req->dirtied_ino_d & 7));
}

int idx_growth_of(const ubifs_fs_info *c, const ubifs_budget_request *req)
{
    return (req->new_ino + req->new_page + req->new_dent) * c->max_idx_node_sz;
}

int data_growth_of(const ubifs_fs_info *c, const ubifs_budget_request *req)
{
    int g = req->new_ino ? c->bi.inode_budget : 0;
    if (req->new_page)
        g += c->bi.page_budget;
    if (req->new_dent)
        g += c->bi.dent_budget;
    return g + req->new_ino_d;
}

int dd_growth_of(const ubifs_fs_info *c, const ubifs_budget_request *req)
{
    int g = req->dirtied_page ? c->bi.page_budget : 0;
    if (req->changed_dent)
        g += c->bi.dent_budget;
    return g + req->dirtied_ino * c->bi.inode_budget + req->dirtied_ino_d;
}

int reserved_idx_lebs(const ubifs_fs_info *c, int min_idx_lebs)
{
    return min_idx_lebs > c->lst.idx_lebs ? min_idx_lebs - c->lst.idx_lebs : 0;
}

int usable_lebs(const ubifs_fs_info *c)
{
    return c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
}

// Tests the tentative totals in bi; 0 or -ENOSPC.
int space_check(ubifs_fs_info *c)
{
    int min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    if (reserved_idx_lebs(c, min_idx_lebs) > usable_lebs(c))
        return -ENOSPC;
    long long available = ubifs_calc_available_space(c, min_idx_lebs);
    long long outstanding = c->bi.data_growth + c->bi.dd_growth;
    if (available < outstanding)
        return -ENOSPC;
    if (available - outstanding <= c->rp_size && !ubifs_may_use_reserve(c))
        return -ENOSPC;
    c->bi.min_idx_lebs = min_idx_lebs;
    return 0;
}

// One attempt at the growths: the no-space bits, the tentative add and the
// test, with no sleep between them.
int try_budget(ubifs_fs_info *c, int idx, int data, int dd)
{
    ubifs_assert(c, c->bi.idx_growth >= 0);
    ubifs_assert(c, c->bi.data_growth >= 0);
    ubifs_assert(c, c->bi.dd_growth >= 0);
    if (c->bi.nospace && (c->bi.nospace_rp || !ubifs_may_use_reserve(c)))
        return -ENOSPC;
    c->bi.idx_growth += idx;
    c->bi.data_growth += data;
    c->bi.dd_growth += dd;
    int err = space_check(c);
    if (err) {
        c->bi.idx_growth -= idx;
        c->bi.data_growth -= data;
        c->bi.dd_growth -= dd;
    }
    return err;
}

void writeback_some(ubifs_fs_info *c)
{
    super_block *sb = c->vfs_sb;
    if (!sb)
        return;
    down_read(&sb->s_umount);
    writeback_inodes_sb_nr(sb, NR_TO_WRITE, WB_REASON_FS_FREE_SPACE);
    up_read(&sb->s_umount);
}

constexpr int MAX_MKSPC_RETRIES = 3;

// -EAGAIN when something was freed (budget again), -ENOSPC when nothing
// helped, another error when making room failed.
int make_free_space(ubifs_fs_info *c)
{
    for (int retries = 0; retries <= MAX_MKSPC_RETRIES; retries++) {
        long long liability = c->bi.idx_growth + c->bi.data_growth + c->bi.dd_growth;
        writeback_some(c);
        if (c->bi.idx_growth + c->bi.data_growth + c->bi.dd_growth < liability) {
            cond_resched();
            return -EAGAIN;
        }

        down_read(&c->commit_sem);
        int lnum = ubifs_gc_run(c, 1);
        up_read(&c->commit_sem);
        if (lnum >= 0) {
            int err = ubifs_lprops_change_one(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
            return err ? err : -EAGAIN;
        }
        if (lnum != -EAGAIN && lnum != -ENOSPC)
            return lnum;

        // A commit moves the uncommitted index out of the estimate.
        int err = ubifs_commit_run(c);
        if (err)
            return err;
    }
    return -ENOSPC;
}

void release_growths(ubifs_fs_info *c, int idx, int data, int dd)
{
    c->bi.nospace = 0;
    c->bi.nospace_rp = 0;
    c->bi.idx_growth -= idx;
    c->bi.uncommitted_idx += idx;
    c->bi.data_growth -= data;
    c->bi.dd_growth -= dd;
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);

    ubifs_assert(c, c->bi.idx_growth >= 0);
    ubifs_assert(c, c->bi.data_growth >= 0);
    ubifs_assert(c, c->bi.dd_growth >= 0);
    ubifs_assert(c, c->bi.min_idx_lebs < c->main_lebs);
    ubifs_assert(c, !(c->bi.idx_growth & 7));
    ubifs_assert(c, !(c->bi.data_growth & 7));
    ubifs_assert(c, !(c->bi.dd_growth & 7));
}

} // namespace

int ubifs_calc_min_idx_lebs(const ubifs_fs_info *c)
{
    long long s = static_cast<long long>(c->bi.old_idx_sz) + c->bi.idx_growth + c->bi.uncommitted_idx;
    // An index LEB holds at most idx_leb_bytes; three times the index
    // leaves room for the copy a commit writes while the old one stays.
    s *= 3;
    long long n = static_cast<long long>(div64_u64(static_cast<u64>(s) + c->idx_leb_bytes - 1, c->idx_leb_bytes));
    n += 1;
    return n < 2 ? 2 : static_cast<int>(n);
}

long long ubifs_calc_available_space(const ubifs_fs_info *c, int min_idx_lebs)
{
    long long available = c->main_area_bytes - c->lst.total_used;
    // The index, the GC reserve, one bud per head and one for the deletion
    // of the last entry are taken first.
    available -= static_cast<long long>(min_idx_lebs + 1 + c->jhead_cnt + 1) * c->leb_size;
    available -= c->lst.total_dead;
    available -= c->lst.total_dark;
    if (c->lst.idx_lebs > min_idx_lebs)
        available -= static_cast<long long>(c->lst.idx_lebs - min_idx_lebs) * c->dark_wm;
    return available > 0 ? available : 0;
}

int ubifs_may_use_reserve(const ubifs_fs_info *c)
{
    if (current_fsuid() == c->rp_uid || capable(CAP_SYS_RESOURCE))
        return 1;
    return c->rp_gid != 0 && in_group_p(c->rp_gid);
}

int ubifs_budget_acquire(ubifs_fs_info *c, ubifs_budget_request *req)
{
    assert_request(c, req);
    int data = data_growth_of(c, req);
    int dd = dd_growth_of(c, req);
    if (!data && !dd)
        return 0;
    int idx = idx_growth_of(c, req);
    bool retried = false;

    for (;;) {
        int err = try_budget(c, idx, data, dd);
        if (!err) {
            req->idx_growth = idx;
            req->data_growth = data;
            req->dd_growth = dd;
            return 0;
        }
        if (req->fast)
            return -ENOSPC;
        // A set no-space bit ends at once, without making room.
        if (c->bi.nospace && (c->bi.nospace_rp || !ubifs_may_use_reserve(c)))
            return -ENOSPC;

        err = make_free_space(c);
        cond_resched();
        if (err == -EAGAIN)
            continue;
        if (err != -ENOSPC) {
            ubifs_err(c, "cannot budget space, error %d", err);
            return err;
        }
        if (!retried) {
            retried = true;
            continue;
        }
        c->bi.nospace = 1;
        if (ubifs_may_use_reserve(c) || c->rp_size == 0)
            c->bi.nospace_rp = 1;
        return -ENOSPC;
    }
}

void ubifs_budget_release(ubifs_fs_info *c, ubifs_budget_request *req)
{
    assert_request(c, req);
    if (!req->recalculate) {
        ubifs_assert(c, req->idx_growth >= 0);
        ubifs_assert(c, req->data_growth >= 0);
        ubifs_assert(c, req->dd_growth >= 0);
    } else {
        req->idx_growth = idx_growth_of(c, req);
        req->data_growth = data_growth_of(c, req);
        req->dd_growth = dd_growth_of(c, req);
    }
    if (!req->data_growth && !req->dd_growth)
        return;
    release_growths(c, req->idx_growth, req->data_growth, req->dd_growth);
}

void ubifs_budget_convert_page(ubifs_fs_info *c)
{
    c->bi.idx_growth -= c->max_idx_node_sz;
    c->bi.data_growth -= c->bi.page_budget;
    c->bi.dd_growth += c->bi.page_budget;
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
}

void ubifs_budget_release_dirty_inode(ubifs_fs_info *c, const struct ubifs_inode *ui)
{
    ubifs_budget_request req = {};
    req.dd_growth = c->bi.inode_budget + ALIGN(+ui->data_len, 8);
    ubifs_budget_release(c, &req);
}

long long ubifs_space_to_report(const ubifs_fs_info *c, long long free)
{
    // Each data block may need its share of index nodes of every level.
    int f = c->fanout > 3 ? c->fanout >> 1 : 2;
    long long divisor = UBIFS_MAX_DATA_NODE_SZ + (c->max_idx_node_sz * 3) / (f - 1);
    return static_cast<long long>(div64_u64(static_cast<u64>(free) * UBIFS_BLOCK_SIZE, divisor));
}

long long ubifs_free_space_nolock(ubifs_fs_info *c)
{
    int min_idx_lebs = c->bi.min_idx_lebs;
    ubifs_assert(c, min_idx_lebs == ubifs_calc_min_idx_lebs(c));
    long long outstanding = c->bi.data_growth + c->bi.dd_growth;
    long long available = ubifs_calc_available_space(c, min_idx_lebs);
    // Empty LEBs the index may not need count with what budgeting cannot
    // promise in a LEB (the dark space), less the tail a LEB always wastes.
    int spare = usable_lebs(c) - reserved_idx_lebs(c, min_idx_lebs);
    available += static_cast<long long>(spare) * (c->dark_wm - c->leb_tail_waste);
    if (available > outstanding)
        return ubifs_space_to_report(c, available - outstanding);
    return 0;
}

long long ubifs_free_space_get(ubifs_fs_info *c) { return ubifs_free_space_nolock(c); }
