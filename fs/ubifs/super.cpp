// UBIFS as a file system type: the volume opened by name, the mount
// options, the mount sequence from a closed volume to a usable one with
// its unwinding, remounts between read-only and read-write, the clean
// unmount, sync and statfs, and the start-up that registers the type.
#include "ubifs.h"
#include <morvu/backing-dev.h>
#include <morvu/ctype.h>
#include <morvu/dcache.h>
#include <morvu/init.h>
#include <morvu/kstrtox.h>
#include <morvu/kthread.h>
#include <morvu/mm_util.h>
#include <morvu/moduleparam.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/shrinker.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/writeback.h>

// Mounted volumes in the order the shrinker visits them: trees_shrink and commit_kick move a
// volume they have served to the tail. A volume joins late in its mount and leaves early in its
// teardown.
constinit list_head ubifs_mounted_list = LIST_HEAD_INIT(ubifs_mounted_list);
// Guards the list and the shrinker's run counter. It is a spinlock, so the shrinker takes a
// volume's mutexes under it by trying and drops it before real work.
spinlock_t ubifs_mounted_lock = {0};
constinit kmem_cache *ubifs_inode_slab = nullptr;

namespace {

constexpr u32 UBIFS_SUPER_MAGIC = 0x24051905;
constexpr int UBIFS_MIN_LEB_SZ_BYTES = 15360;
constexpr int UBIFS_MIN_LEB_COUNT = 17;
constexpr int WRITE_RESERVE_BUF_SZ = 8240;
// Size in bytes, 128 KiB, that bulk-read falls back to when its full-sized buffer can't be
// allocated.
constexpr int BULK_READ_FALLBACK = 131072;

// Test callback for sget: two mounts are the same file system when their UBI volumes have the same
// character device number. data is the candidate that fs_mount has just built and not yet
// attached.
int sb_same_volume(super_block *sb, void *data)
{
    auto *c = static_cast<ubifs_fs_info *>(data);
    auto *c1 = static_cast<ubifs_fs_info *>(sb->s_fs_info);
    return c->volume_info.cdev_devt == c1->volume_info.cdev_devt;
}

// Set callback for sget. The info structure is attached here, before the superblock can be found
// by others, because sb_same_volume reads s_fs_info of the superblocks it is shown.
int sb_attach(super_block *sb, void *data)
{
    sb->s_fs_info = data;
    return set_anon_super(sb, nullptr);
}

} // namespace

// Builds the description of a volume before anything is read from flash. Memory comes zeroed, so
// just the locks, list heads and non-zero defaults are set here. The descriptor serves to copy the
// volume and device information and isn't kept.
ubifs_fs_info *ubifs_info_alloc(ubi_volume_desc *ubi)
{
    auto *c = static_cast<ubifs_fs_info *>(kzalloc(sizeof(ubifs_fs_info), GFP_KERNEL));
    if (!c)
        return nullptr;
    mutex_init(&c->umount_mutex);
    mutex_init(&c->bu_mutex);
    mutex_init(&c->write_reserve_mutex);
    mutex_init(&c->lp_mutex);
    mutex_init(&c->tnc_mutex);
    mutex_init(&c->log_mutex);
    init_waitqueue_head(&c->cmt_wq);
    init_rwsem(&c->commit_sem);
    c->buds = RB_ROOT;
    c->old_idx_tree = RB_ROOT;
    c->orphan_tree = RB_ROOT;
    c->size_tree = RB_ROOT;
    // Linked to itself, so mounted_list_del does no harm for a volume whose mount failed before it
    // was listed.
    INIT_LIST_HEAD(&c->infos_list);
    INIT_LIST_HEAD(&c->unclean_leb_list);
    INIT_LIST_HEAD(&c->old_buds);
    INIT_LIST_HEAD(&c->orphan_list);
    INIT_LIST_HEAD(&c->orphan_new_list);
    INIT_LIST_HEAD(&c->idx_gc);
    INIT_LIST_HEAD(&c->uncat_list);
    INIT_LIST_HEAD(&c->empty_list);
    INIT_LIST_HEAD(&c->freeable_list);
    INIT_LIST_HEAD(&c->frdi_idx_list);
    c->skip_data_crc = 1;
    // Mode 1 is the "read-only" action of the assert= option; 0 is "report" and 2 is "panic".
    c->assert_mode = 1;
    c->highest_inum = UBIFS_FIRST_INO;
    c->lhead_lnum = c->ltail_lnum = UBIFS_LOG_LNUM;
    // -1 stands for no garbage collection LEB, which ubifs_gc_leb_take refuses.
    c->gc_lnum = -1;
    ubi_get_volume_info(ubi, &c->volume_info);
    if (ubi_get_device_info(c->volume_info.ubi_num, &c->device_info))
        c->device_info.ubi_num = c->volume_info.ubi_num;
    return c;
}

namespace {

// Installed by jheads_create as the flush callback of the journal heads' write buffers, so the
// free and padding byte counts of a flush reach the LEB properties.
int bud_wbuf_flushed(ubifs_fs_info *c, int lnum, int free, int pad)
{
    return ubifs_lprops_update_one(c, lnum, free, pad, 0, 0);
}

// Clearing the pointer makes a second call harmless, which the unwinding paths rely on: they call
// this whether or not the thread was started.
void bgt_stop(ubifs_fs_info *c)
{
    if (c->bgt_task) {
        kthread_stop(c->bgt_task);
        c->bgt_task = nullptr;
    }
}

int bgt_start(ubifs_fs_info *c)
{
    task_struct *t = kthread_create(ubifs_background_thread, c, "%s", c->bgt_name);
    if (IS_ERR(t)) {
        int err = static_cast<int>(PTR_ERR(t));
        ubifs_err(c, "cannot spawn \"%s\", error %d", c->bgt_name, err);
        return err;
    }
    // The task is recorded before it is woken, and an error pointer never gets into the field, so
    // bgt_stop can trust a non-null value.
    c->bgt_task = t;
    wake_up_process(t);
    return 0;
}

// Goes on through the remaining heads after a failure, so one bad head doesn't leave the others'
// data in memory. The first error is returned. Remount and unmount also switch the volume to
// read-only mode on an error, while fs_sync just reports it.
int wbufs_flush_all(ubifs_fs_info *c, bool enter_ro_on_error)
{
    int first = 0;
    for (int i = 0; i < c->jhead_cnt; i++) {
        ubifs_write_buffer *w = &c->journal_heads[i].wbuf;
        mutex_lock(&w->io_mutex);
        int err = ubifs_wbuf_flush(w);
        mutex_unlock(&w->io_mutex);
        // Called after io_mutex is released, so the switch to read-only mode doesn't run under a
        // write buffer's lock.
        if (err && enter_ro_on_error)
            ubifs_enter_ro_mode(c, err);
        if (err && !first)
            first = err;
    }
    return first;
}

// The write side of the LEB-properties tree, which a read-only mount has not.
void lpt_write_side_free(ubifs_fs_info *c)
{
    kvfree(c->ltab_commit_copy);
    kvfree(c->lpt_leb_buf);
    kfree(c->lsave);
    c->ltab_commit_copy = nullptr;
    c->lpt_leb_buf = nullptr;
    c->lsave = nullptr;
}

// The log LEB after the head, wrapping past the last log LEB to the first.
bool log_head_meets_tail(const ubifs_fs_info *c)
{
    // With 4 log LEBs, a head on the last one gives UBIFS_LOG_LNUM + 4, which is past the end and
    // becomes UBIFS_LOG_LNUM. A true result means the head has no free log LEB to move into, and
    // the callers then consolidate the log.
    int lnum = c->lhead_lnum + 1;
    if (lnum >= UBIFS_LOG_LNUM + c->log_lebs)
        lnum = UBIFS_LOG_LNUM;
    return lnum == c->ltail_lnum;
}

// Marks the volume as cleanly closed. The caller must have stopped the background thread and
// flushed the write buffers first, because the next mount skips recovery when it finds the dirty
// flag clear. The GC LEB number is stored too, so that the next mount can take the same one.
int master_write_clean(ubifs_fs_info *c)
{
    c->master_node->flags &= ~cpu_to_le32(UBIFS_MST_DIRTY);
    c->master_node->flags |= cpu_to_le32(UBIFS_MST_NO_ORPHS);
    c->master_node->gc_lnum = cpu_to_le32(static_cast<u32>(c->gc_lnum));
    return ubifs_master_write(c);
}

// Buffer and record are freed and cleared under bu_mutex, so whoever holds that mutex sees both or
// neither.
void bulk_read_free(ubifs_fs_info *c)
{
    mutex_lock(&c->bu_mutex);
    kfree(c->bulk_read_buf);
    c->bulk_read_buf = nullptr;
    kfree(c->bulk_read_rec);
    c->bulk_read_rec = nullptr;
    mutex_unlock(&c->bu_mutex);
}

} // namespace

// Derives what can be known from UBI alone, before the superblock is read. Reasons for read-only
// media are just noted in ro_media; mount_run decides whether they forbid the mount. Impossible
// geometry gives -EINVAL, without a message when the mount is a silent probe.
int ubifs_constants_early(ubifs_fs_info *c)
{
    if (c->volume_info.corrupted) {
        ubifs_warn(c, "UBI volume is corrupted - read-only mode");
        c->ro_media = 1;
    }
    if (c->device_info.ro_mode) {
        ubifs_msg(c, "read-only UBI device");
        c->ro_media = 1;
    }
    if (c->volume_info.vol_type == UBI_VOL_STATIC) {
        ubifs_msg(c, "static UBI volume - read-only mode");
        c->ro_media = 1;
    }
    c->leb_cnt = c->volume_info.leb_count;
    c->leb_size = c->volume_info.usable_leb_size;
    c->leb_start_offset = c->device_info.leb_data_offset;
    c->half_leb_bytes = c->leb_size / 2;
    c->min_io_size = c->device_info.min_io_size;
    c->max_write_size = c->device_info.max_write_bytes;
    bool loud = !c->silent_probe;
    if (c->leb_size < UBIFS_MIN_LEB_SZ_BYTES) {
        if (loud)
            ubifs_err(c, "too small LEBs (%d bytes), min. is %d bytes", c->leb_size, UBIFS_MIN_LEB_SZ_BYTES);
        return -EINVAL;
    }
    if (c->leb_cnt < UBIFS_MIN_LEB_COUNT) {
        if (loud)
            ubifs_err(c, "too few LEBs (%d), min. is %d", c->leb_cnt, UBIFS_MIN_LEB_COUNT);
        return -EINVAL;
    }
    // A power of two has a single bit set, so x & (x - 1) is zero: 2048 & 2047 is 0, while 3000 &
    // 2999 is not. The rounding and shifts below depend on this.
    if (c->min_io_size <= 0 || (c->min_io_size & (c->min_io_size - 1))) {
        if (loud)
            ubifs_err(c, "bad min. I/O size %d", c->min_io_size);
        return -EINVAL;
    }
    if (c->max_write_size < c->min_io_size || c->max_write_size % c->min_io_size ||
        (c->max_write_size & (c->max_write_size - 1))) {
        if (loud)
            ubifs_err(c, "bad write buffer size %d for %d min. I/O unit", c->max_write_size, c->min_io_size);
        return -EINVAL;
    }
    // A smaller unit, such as 1 byte on NOR flash, is raised to 8 because nodes are aligned to 8
    // bytes. A write size of 1 is raised with it, while one of 64 stays as it is. This must come
    // before the shifts and aligned sizes are derived.
    if (c->min_io_size < 8) {
        c->min_io_size = 8;
        if (c->max_write_size < c->min_io_size)
            c->max_write_size = c->min_io_size;
    }
    // For a power of two the count of trailing zero bits is its logarithm: 2048 gives 11.
    c->min_io_shift = __builtin_ctz(static_cast<unsigned>(c->min_io_size));
    c->max_write_bits = __builtin_ctz(static_cast<unsigned>(c->max_write_size));
    c->ref_node_aligned = ALIGN(+UBIFS_REF_NODE_SZ, c->min_io_size);
    c->master_node_aligned = ALIGN(+UBIFS_MST_NODE_SZ, c->min_io_size);

    // The two helpers fill in the permitted length of each node type, as a fixed value or as a
    // lowest and highest one.
    auto exact = [&](int type, int len) { c->node_len_rules[type] = {len, len}; };
    auto range = [&](int type, int lo, int hi) { c->node_len_rules[type] = {lo, hi}; };
    range(UBIFS_INO_NODE, UBIFS_INO_NODE_SZ, UBIFS_MAX_INO_NODE_SZ);
    range(UBIFS_DATA_NODE, UBIFS_DATA_NODE_SZ, UBIFS_MAX_DATA_NODE_SZ);
    range(UBIFS_DENT_NODE, UBIFS_DENT_NODE_SZ, UBIFS_MAX_DENT_NODE_SZ);
    range(UBIFS_XENT_NODE, UBIFS_XENT_NODE_SZ, UBIFS_MAX_XENT_NODE_SZ);
    exact(UBIFS_TRUN_NODE, UBIFS_TRUN_NODE_SZ);
    exact(UBIFS_PAD_NODE, UBIFS_PAD_NODE_SZ);
    exact(UBIFS_SB_NODE, UBIFS_SB_NODE_SZ);
    exact(UBIFS_MST_NODE, UBIFS_MST_NODE_SZ);
    exact(UBIFS_REF_NODE, UBIFS_REF_NODE_SZ);
    // The index maximum is known once the superblock gives the fanout.
    range(UBIFS_IDX_NODE, UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + UBIFS_SK_LEN, 0x7FFFFFFF);
    exact(UBIFS_CS_NODE, UBIFS_CS_NODE_SZ);
    range(UBIFS_ORPH_NODE, UBIFS_ORPH_NODE_SZ + 8, c->leb_size);
    range(UBIFS_AUTH_NODE, UBIFS_AUTH_NODE_SZ, UBIFS_MAX_AUTH_NODE_SZ);
    range(UBIFS_SIG_NODE, UBIFS_SIG_NODE_SZ, c->leb_size - UBIFS_SB_NODE_SZ);

    // Two thresholds for leftover space in a LEB, rounded up to the I/O unit. The lower is the
    // size of a data node with 8 bytes of payload, the upper that of the largest node.
    // ubifs_free_space_check later demands at least dark_wm.
    c->dead_wm = ALIGN(+UBIFS_DATA_NODE_SZ + 8, c->min_io_size);
    c->dark_wm = ALIGN(+UBIFS_MAX_NODE_SZ, c->min_io_size);
    // Bytes left at the end of a LEB packed with data nodes of the largest size. mount_run
    // subtracts them when it works out the number of blocks to report.
    c->leb_tail_waste = c->leb_size % UBIFS_MAX_DATA_NODE_SZ;
    c->max_bu_buf_len = UBIFS_BULK_READ_MAX * UBIFS_MAX_DATA_NODE_SZ;
    if (c->max_bu_buf_len > c->leb_size)
        c->max_bu_buf_len = c->leb_size;
    c->min_log_bytes = c->leb_size;
    return 0;
}

// Second half of the constants, for which the superblock must have been read: fanout, key and hash
// lengths, and the sizes of log and journal. It replaces the provisional index node limit set by
// ubifs_constants_early.
int ubifs_constants_from_sb(ubifs_fs_info *c)
{
    c->main_area_bytes = static_cast<long long>(c->main_lebs) * c->leb_size;
    // An index node holds at least one branch and at most fanout of them, and a branch carries its
    // key and hash with it.
    int lo = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len + c->hash_len;
    int hi = UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + c->key_len + c->hash_len) * c->fanout;
    c->node_len_rules[UBIFS_IDX_NODE] = {lo, hi};
    c->min_idx_node_sz = ALIGN(lo, 8);
    c->max_idx_node_sz = ALIGN(hi, 8);
    c->znode_bytes = static_cast<int>(sizeof(znode) + c->fanout * sizeof(zbranch));

    // The commit start node and one reference per journal head must fit together in a single LEB.
    int need = ALIGN(UBIFS_CS_NODE_SZ + UBIFS_REF_NODE_SZ * c->jhead_cnt, c->min_io_size);
    if (need > c->leb_size) {
        ubifs_err(c, "too small LEB size %d, at least %d needed", c->leb_size, need);
        return -EINVAL;
    }
    // Rounded up, so a journal of two and a half LEBs counts as three buds.
    c->max_bud_cnt = static_cast<int>((c->max_bud_bytes + c->leb_size - 1) / c->leb_size);
    // Room for one aligned reference per bud, rounded up to whole LEBs, plus one more. With
    // 2048-byte references, 100 buds and LEBs of 126976 bytes, 204800 bytes need 2 LEBs, so the
    // log must have 3.
    int log_need = (c->ref_node_aligned * c->max_bud_cnt + c->leb_size - 1) / c->leb_size + 1;
    if (c->log_lebs < log_need) {
        ubifs_err(c, "too small log %d LEBs, required min. %d LEBs", c->log_lebs, log_need);
        return -EINVAL;
    }
    c->bi.page_budget = UBIFS_PAGE_BUDGET;
    c->bi.inode_budget = UBIFS_INODE_BUDGET;
    c->bi.dent_budget = UBIFS_DENT_BUDGET;
    // The background threshold is 13/16 of the journal limit: 8388608 bytes give 6815744. It is
    // then raised to at least one LEB per journal head plus one more LEB and a byte, and the limit
    // itself is raised if it isn't a full LEB above the threshold.
    c->bg_bud_bytes = (c->max_bud_bytes * 13) >> 4;
    long long least = static_cast<long long>(c->jhead_cnt + 1) * c->leb_size + 1;
    if (c->bg_bud_bytes < least)
        c->bg_bud_bytes = least;
    if (c->max_bud_bytes < c->bg_bud_bytes + c->leb_size)
        c->max_bud_bytes = c->bg_bud_bytes + c->leb_size;
    int err = ubifs_lpt_geometry_check(c);
    if (err)
        return err;
    // The largest index node is subtracted because the tail of a LEB may be too short to take one.
    c->idx_leb_bytes = c->leb_size - c->max_idx_node_sz;
    return 0;
}

namespace {

int jheads_create(ubifs_fs_info *c)
{
    c->jhead_cnt = UBIFS_JHEAD_CNT;
    c->journal_heads = static_cast<ubifs_journal_head *>(kcalloc(c->jhead_cnt, sizeof(ubifs_journal_head), GFP_KERNEL));
    if (!c->journal_heads)
        return -ENOMEM;
    for (int i = 0; i < c->jhead_cnt; i++) {
        INIT_LIST_HEAD(&c->journal_heads[i].buds_list);
        if (ubifs_wbuf_setup(c, &c->journal_heads[i].wbuf)) {
            ubifs_wbufs_release(c);
            return -ENOMEM;
        }
        c->journal_heads[i].wbuf.flush_callback = bud_wbuf_flushed;
        c->journal_heads[i].wbuf.jhead = i;
        c->journal_heads[i].grouped = 1;
    }
    // The garbage collection head differs from the others: its write buffer has no timer, and its
    // nodes aren't written in groups. This comes after the loop, which set grouped for all the
    // heads.
    c->journal_heads[UBIFS_GC_HEAD].wbuf.timer_off = 1;
    c->journal_heads[UBIFS_GC_HEAD].grouped = 0;
    return 0;
}

void mounted_list_add(ubifs_fs_info *c)
{
    spin_lock(&ubifs_mounted_lock);
    list_add_tail(&c->infos_list, &ubifs_mounted_list);
    spin_unlock(&ubifs_mounted_lock);
}

// list_del_init leaves the entry linked to itself, so a second removal is harmless.
void mounted_list_del(ubifs_fs_info *c)
{
    spin_lock(&ubifs_mounted_lock);
    list_del_init(&c->infos_list);
    spin_unlock(&ubifs_mounted_lock);
}

// Fields are cleared after being freed, so this can follow a mount that stopped at any allocation,
// and null entries cost nothing.
void buffers_free(ubifs_fs_info *c)
{
    kfree(c->idx_write_buf);
    kfree(c->write_reserve_buf);
    kfree(c->bulk_read_buf);
    kvfree(c->ileb_buf);
    kvfree(c->sbuf);
    kfree(c->bottom_up_buf);
    kfree(c->dirty_path_buf);
    kfree(c->master_node);
    kfree(c->rcvrd_mst_node);
    kfree(c->sb_node_copy);
    c->idx_write_buf = c->write_reserve_buf = c->bulk_read_buf = c->ileb_buf = c->sbuf = nullptr;
    c->bottom_up_buf = c->dirty_path_buf = nullptr;
    c->master_node = c->rcvrd_mst_node = nullptr;
    c->sb_node_copy = nullptr;
}

// Steps 18 to 22 of a mount, once the journal is replayed.
int mount_finish(ubifs_fs_info *c)
{
    int err;
    // A writer needs free space, room in the log and a GC LEB. After an unclean end the GC LEB
    // comes out of the recovery commit; otherwise the one named by the master node is taken and
    // unmapped. A read-only mount adjusts its state in memory and leaves recovery for a later
    // remount.
    if (!c->ro_mount) {
        err = ubifs_free_space_check(c);
        if (err)
            return err;
        if (log_head_meets_tail(c)) {
            err = ubifs_log_consolidate(c);
            if (err)
                return err;
        }
        if (c->need_recovery) {
            err = ubifs_size_fixup(c, 1);
            if (!err)
                err = ubifs_recovery_gc_commit(c);
        } else {
            err = ubifs_gc_leb_take(c);
            if (!err)
                err = ubifs_unmap_leb(c, c->gc_lnum);
        }
        if (err)
            return err;
    } else if (c->need_recovery) {
        err = ubifs_size_fixup(c, 0);
        if (err)
            return err;
    } else {
        // Space taken by an unclean GC LEB is noted as taken, as when writing.
        err = ubifs_gc_leb_take(c);
        if (err)
            return err;
    }
    // From here the shrinker can find the volume. The mount still holds umount_mutex, so the
    // shrinker's attempts to lock it fail until the mount is over.
    mounted_list_add(c);
    // need_recovery stays set on a read-only mount, and remount_rw finishes the work when it sees
    // the flag.
    if (c->need_recovery) {
        if (c->ro_mount) {
            ubifs_msg(c, "recovery deferred");
        } else {
            c->need_recovery = 0;
            ubifs_msg(c, "recovery completed");
        }
    }
    ubifs_assert(c, c->lst.taken_empty_lebs > 0 || (c->need_recovery && c->ro_mount));
    err = ubifs_check_filesystem(c);
    if (err)
        return err;
    ubifs_debugfs_fs_init(c);
    c->mount_in_progress = 0;
    return 0;
}

// Out of line: printed once a mount, and traced as a stage of its own.
noinline void mount_messages(ubifs_fs_info *c)
{
    ubifs_msg(c, "UBIFS: mounted UBI device %d, volume %d, name \"%s\"%s", c->volume_info.ubi_num,
              c->volume_info.vol_id, c->volume_info.name ? c->volume_info.name : "",
              c->ro_mount ? ", R/O mode" : "");
    ubifs_msg(c, "LEB size: %d bytes (%d KiB), min./max. I/O unit sizes: %d bytes/%d bytes", c->leb_size,
              c->leb_size >> 10, c->min_io_size, c->max_write_size);
    long long jnl = static_cast<long long>(c->log_lebs) * c->leb_size + c->max_bud_bytes;
    ubifs_msg(c, "FS size: %lld bytes (%lld MiB, %d LEBs), journal size %lld bytes (%lld MiB, %d LEBs)",
              static_cast<long long>(c->main_lebs) * c->leb_size,
              (static_cast<long long>(c->main_lebs) * c->leb_size) >> 20, c->main_lebs, jnl, jnl >> 20,
              c->log_lebs + c->max_bud_cnt);
    ubifs_msg(c, "reserved for root: %llu bytes (%llu KiB)", static_cast<unsigned long long>(c->reported_rp_size),
              static_cast<unsigned long long>(c->reported_rp_size) >> 10);
    ubifs_msg(c, "media format: w%d/r%d (latest is w%d/r%d), UUID %pUB%s", c->fmt_version, c->ro_compat_level,
              UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION, c->uuid,
              c->big_lpt ? ", big LPT model" : ", small LPT model");
}

// The mount sequence, with the unmount mutex held.
int mount_run(ubifs_fs_info *c)
{
    int err = ubifs_constants_early(c);
    if (err)
        return err;
    err = ubifs_debug_state_alloc(c);
    if (err)
        return err;

    // Assumed empty until one mapped LEB is found, which ends the scan. On a volume that really is
    // empty, the loop visits each LEB, hence the call to cond_resched.
    c->volume_empty = 1;
    for (int lnum = 0; lnum < c->leb_cnt; lnum++) {
        err = ubifs_leb_mapped(c, lnum);
        if (err < 0)
            goto out_debug;
        if (err) {
            c->volume_empty = 0;
            break;
        }
        cond_resched();
    }
    // An empty volume has to be formatted, which takes writing, so a read-only mount of one can't
    // go on.
    if (c->volume_empty && (c->ro_mount || c->ro_media)) {
        ubifs_err(c, "can't format empty UBI volume: read-only %s", c->ro_media ? "UBI volume" : "mount");
        err = -EROFS;
        goto out_debug;
    }
    if (c->ro_media && !c->ro_mount) {
        ubifs_err(c, "cannot mount read-write - read-only media");
        err = -EROFS;
        goto out_debug;
    }

    // The error is set ahead of the allocations, which are checked together. out_free copes with a
    // mixture of null and allocated buffers.
    err = -ENOMEM;
    c->bottom_up_buf = static_cast<int *>(kmalloc(64 * sizeof(int), GFP_KERNEL));
    c->dirty_path_buf = static_cast<int *>(kmalloc(sizeof(int) * UBIFS_DIRTY_PATH_LEVELS, GFP_KERNEL));
    c->dirty_path_len = UBIFS_DIRTY_PATH_LEVELS;
    c->sbuf = kvmalloc(c->leb_size, GFP_KERNEL);
    if (!c->bottom_up_buf || !c->dirty_path_buf || !c->sbuf)
        goto out_free;
    if (!c->ro_mount) {
        c->ileb_buf = kvmalloc(c->leb_size, GFP_KERNEL);
        if (!c->ileb_buf)
            goto out_free;
    }
    if (c->bulk_read)
        ubifs_bulk_read_setup(c);
    if (!c->ro_mount) {
        c->write_reserve_buf = kmalloc(WRITE_RESERVE_BUF_SZ, GFP_KERNEL);
        if (!c->write_reserve_buf)
            goto out_free;
    }

    // Cleared by mount_finish on success and by the common exit at the end on failure.
    c->mount_in_progress = 1;
    if (c->auth_key_name) {
        ubifs_err(c, "auth_key_name, but UBIFS is built without authentication support");
        err = -EINVAL;
        goto out_free;
    }
    err = ubifs_superblock_read(c);
    if (err)
        goto out_free;
    // Once the superblock has been read the volume is known to be UBIFS, so errors from here on
    // are reported even when the mount was a silent probe.
    c->silent_probe = 0;
    if (!ubifs_compr_present(c, c->default_compr)) {
        ubifs_err(c, "'compressor \"%s\" is not compiled in", ubifs_compr_name(c, c->default_compr));
        err = -524;
        goto out_free;
    }
    err = ubifs_constants_from_sb(c);
    if (err)
        goto out_free;

    err = -ENOMEM;
    c->idx_write_buf = kmalloc(ubifs_idx_write_buf_size(c), GFP_KERNEL);
    if (!c->idx_write_buf)
        goto out_free;
    err = jheads_create(c);
    if (err)
        goto out_free;
    // The name is made for a read-only mount as well, because remount_rw starts the thread with it
    // later.
    snprintf(c->bgt_name, sizeof(c->bgt_name), "ubifs_bgt%d_%d", c->volume_info.ubi_num, c->volume_info.vol_id);
    if (!c->ro_mount) {
        err = bgt_start(c);
        if (err)
            goto out_wbufs;
    }
    err = ubifs_master_read(c);
    if (err)
        goto out_master;

    // These figures rest on the sizes in the master node, so they come after it is read. The block
    // count leaves out the journal heads, three more LEBs and the tail waste of the remaining
    // ones.
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    c->reported_rp_size = ubifs_space_to_report(c, c->rp_size);
    c->block_cnt = ubifs_space_to_report(c, static_cast<long long>(c->main_lebs - c->jhead_cnt - 3) *
                                                (c->leb_size - c->leb_tail_waste)) /
                   UBIFS_BLOCK_SIZE;

    // The flag is set when a volume becomes writable and cleared by a clean unmount or a remount
    // to read-only. Finding it set means the last writer didn't finish.
    if (c->master_node->flags & cpu_to_le32(UBIFS_MST_DIRTY)) {
        ubifs_msg(c, "recovery needed");
        c->need_recovery = 1;
    }
    if (c->need_recovery && !c->ro_mount) {
        err = ubifs_heads_recover(c, c->sbuf);
        if (err)
            goto out_master;
    }
    // The read side of the LEB properties tree is always set up, the write side just for a
    // writable mount. remount_rw adds the write side by itself later.
    err = ubifs_lpt_setup(c, 1, c->ro_mount ? 0 : 1);
    if (err)
        goto out_master;

    if (!c->ro_mount) {
        if (c->space_fixup) {
            err = ubifs_free_space_fixup(c);
            if (err)
                goto out_lpt;
        }
        if (!c->need_recovery) {
            // Written before the volume is used, so that a power cut from now on is noticed at the
            // next mount. When recovery is needed the flag is already set on flash.
            c->master_node->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
            err = ubifs_master_write(c);
            if (err)
                goto out_lpt;
        }
        if (c->superblock_dirty && !c->ro_mount) {
            err = ubifs_superblock_write(c, c->sb_node_copy);
            if (err)
                goto out_lpt;
            c->superblock_dirty = 0;
        }
    }

    err = ubifs_check_index_size(c, static_cast<long long>(c->bi.old_idx_sz));
    if (err)
        goto out_journal;
    err = ubifs_journal_replay(c);
    if (err)
        goto out_journal;
    // Computed again, since replaying the journal changes the index that the figure is based on.
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    err = ubifs_orphans_mount(c, c->need_recovery, c->ro_mount);
    if (err)
        goto out_orphans;
    err = mount_finish(c);
    if (err)
        goto out_infos;
    mount_messages(c);
    return 0;

// Labels run in reverse order of setup, and each failure jumps to the one that undoes what had
// been completed. A label must therefore stay in step with the order above. mounted_list_del is
// harmless if mount_finish failed before listing the volume.
out_infos:
    mounted_list_del(c);
out_orphans:
    ubifs_orphans_release(c);
out_journal:
    ubifs_journal_release(c);
out_lpt:
    ubifs_lpt_release(c);
out_master:
    bgt_stop(c);
out_wbufs:
    ubifs_wbufs_release(c);
out_free:
    buffers_free(c);
out_debug:
    ubifs_debug_state_free(c);
    c->mount_in_progress = 0;
    return err;
}

// Turns a new superblock into a mounted one. The volume is opened a second time here, for writing
// and for the life of the mount, while fs_mount closes its own descriptor. On failure this undoes
// its own work but leaves c to sb_kill, which runs when fs_mount drops the superblock.
int fill_super(super_block *sb, void *data, int silent)
{
    auto *c = static_cast<ubifs_fs_info *>(sb->s_fs_info);
    c->vfs_sb = sb;
    c->ubi_volume = ubi_open_volume(c->volume_info.ubi_num, c->volume_info.vol_id, UBI_OPEN_READ_WRITE);
    if (IS_ERR(c->ubi_volume)) {
        int err = static_cast<int>(PTR_ERR(c->ubi_volume));
        c->ubi_volume = nullptr;
        return err;
    }
    int err = ubifs_options_parse(c, static_cast<char *>(data), 0);
    if (err)
        goto out_close;
    err = super_setup_bdi_name(sb, "ubifs_%d_%d", c->volume_info.ubi_num, c->volume_info.vol_id);
    if (err)
        goto out_close;
    // With both at zero the generic code does no read-ahead of its own on this file system.
    sb->s_bdi->readahead_pages = 0;
    sb->s_bdi->io_limit_pages = 0;
    sb->s_magic = UBIFS_SUPER_MAGIC;
    sb->s_blocksize = UBIFS_BLOCK_SIZE;
    sb->s_blocksize_bits = UBIFS_BLOCK_SHIFT;
    sb->s_maxbytes = 1LL << 41;
    sb->s_op = &ubifs_super_operations;
    sb->s_xattr = ubifs_xattr_handler_list;
    sb->s_time_gran = 1;
    c->ro_mount = !!(sb->s_flags & SB_RDONLY);
    c->silent_probe = !!silent;

    // Held over the whole mount, up to the root dentry, so that the shrinker can't work on a
    // half-built volume.
    mutex_lock(&c->umount_mutex);
    err = mount_run(c);
    if (err) {
        mutex_unlock(&c->umount_mutex);
        goto out_close;
    }
    {
        inode *root = ubifs_inode_get(sb, UBIFS_ROOT_INO);
        if (IS_ERR(root)) {
            err = static_cast<int>(PTR_ERR(root));
            goto out_umount;
        }
        // On failure d_make_root has already dropped the inode, so no put is needed here.
        sb->s_root = d_make_root(root);
        if (!sb->s_root) {
            err = -ENOMEM;
            goto out_umount;
        }
    }
    mutex_unlock(&c->umount_mutex);
    return 0;

out_umount:
    // mount_run undoes its own failures, so the full teardown is just for errors after it
    // succeeded. It frees the authentication names and clears them, which makes the frees below
    // harmless.
    ubifs_instance_teardown(c);
    mutex_unlock(&c->umount_mutex);
out_close:
    kfree(c->auth_key_name);
    kfree(c->auth_hash_name);
    c->auth_key_name = c->auth_hash_name = nullptr;
    if (c->ubi_volume)
        ubi_close_volume(c->ubi_volume);
    c->ubi_volume = nullptr;
    return err;
}

// Does what a read-only mount left out: deferred recovery, marking the master node dirty, the
// buffers for writing, the write side of the LEB properties tree and the background thread. A
// failure at any step goes to one exit that restores the read-only state.
int remount_rw(ubifs_fs_info *c)
{
    if (c->ro_only_format) {
        ubifs_msg(c, "the file-system is not R/W-compatible");
        ubifs_err(c, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                  c->fmt_version, c->ro_compat_level, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
        return -EROFS;
    }
    mutex_lock(&c->umount_mutex);
    ubifs_save_space_info(c);
    // ro_mount is dropped before the first write, because the steps below already write to flash.
    // remounting_rw marks the time in between.
    c->remounting_rw = 1;
    c->ro_mount = 0;
    int err = 0;
    if (c->space_fixup)
        err = ubifs_free_space_fixup(c);
    if (!err)
        err = ubifs_free_space_check(c);
    if (err)
        goto out;
    // The master node comes first, then the inode sizes, the unclean LEBs and the journal heads.
    // An error stops the chain. need_recovery is cleared at the very end, so a failed attempt
    // leaves the recovery pending for the next one.
    if (c->need_recovery) {
        ubifs_msg(c, "completing deferred recovery");
        err = ubifs_master_write_deferred(c);
        if (!err)
            err = ubifs_size_fixup(c, 1);
        if (!err)
            err = ubifs_unclean_lebs_clean(c, c->sbuf);
        if (!err)
            err = ubifs_heads_recover(c, c->sbuf);
    } else {
        ubifs_assert(c, c->tot_orphans == 0);
        err = ubifs_orphan_area_clear(c);
    }
    if (err)
        goto out;
    // As in a writable mount, the flag must be on flash before ordinary writing begins. It is
    // already set if the volume wasn't closed cleanly.
    if (!(c->master_node->flags & cpu_to_le32(UBIFS_MST_DIRTY))) {
        c->master_node->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
        err = ubifs_master_write(c);
        if (err)
            goto out;
    }
    if (c->superblock_dirty) {
        err = ubifs_superblock_write(c, c->sb_node_copy);
        if (err)
            goto out;
        c->superblock_dirty = 0;
    }
    // Covers the two allocations below, which are tested together.
    err = -ENOMEM;
    c->ileb_buf = kvmalloc(c->leb_size, GFP_KERNEL);
    c->write_reserve_buf = kmalloc(WRITE_RESERVE_BUF_SZ, GFP_KERNEL);
    if (!c->ileb_buf || !c->write_reserve_buf)
        goto out;
    err = ubifs_lpt_setup(c, 0, 1);
    if (err)
        goto out;
    err = bgt_start(c);
    if (err)
        goto out;
    c->orph_buf = kmalloc(c->leb_size, GFP_KERNEL);
    if (!c->orph_buf) {
        err = -ENOMEM;
        goto out;
    }
    if (log_head_meets_tail(c)) {
        err = ubifs_log_consolidate(c);
        if (err)
            goto out;
    }
    // After an unclean end a GC LEB is obtained through a commit; otherwise the one taken at mount
    // is unmapped for use.
    if (c->need_recovery)
        err = ubifs_recovery_gc_commit(c);
    else
        err = ubifs_unmap_leb(c, c->gc_lnum);
    if (err)
        goto out;
    c->remounting_rw = 0;
    if (c->need_recovery) {
        c->need_recovery = 0;
        ubifs_msg(c, "deferred recovery completed");
    } else {
        err = ubifs_check_space_info(c);
    }
    mutex_unlock(&c->umount_mutex);
    return err;

// Works from any point above, since buffers not yet allocated are null and bgt_stop accepts a
// thread that was never started.
out:
    c->ro_mount = 1;
    kfree(c->orph_buf);
    c->orph_buf = nullptr;
    bgt_stop(c);
    kfree(c->write_reserve_buf);
    c->write_reserve_buf = nullptr;
    kvfree(c->ileb_buf);
    c->ileb_buf = nullptr;
    lpt_write_side_free(c);
    c->remounting_rw = 0;
    mutex_unlock(&c->umount_mutex);
    return err;
}

// Order matters here: the thread stops first so that it can't write again, then the buffers are
// flushed, and then the master node is marked clean. The write-side buffers are freed once nothing
// more is to be written. It returns no error; failures put the volume in read-only error mode.
void remount_ro(ubifs_fs_info *c)
{
    ubifs_assert(c, !c->need_recovery);
    ubifs_assert(c, !c->ro_mount);
    mutex_lock(&c->umount_mutex);
    bgt_stop(c);
    ubifs_save_space_info(c);
    (void)wbufs_flush_all(c, true);
    int err = master_write_clean(c);
    if (err)
        ubifs_enter_ro_mode(c, err);
    kfree(c->orph_buf);
    c->orph_buf = nullptr;
    kfree(c->write_reserve_buf);
    c->write_reserve_buf = nullptr;
    kvfree(c->ileb_buf);
    c->ileb_buf = nullptr;
    lpt_write_side_free(c);
    // Set after the last write, as the flush and the master node still need a writable volume.
    c->ro_mount = 1;
    err = ubifs_check_space_info(c);
    if (err)
        ubifs_enter_ro_mode(c, err);
    mutex_unlock(&c->umount_mutex);
}

int fs_remount(super_block *sb, int *flags, char *data)
{
    ubifs_fs_info *c = static_cast<ubifs_fs_info *>(sb->s_fs_info);
    (void)sync_filesystem(sb);
    int err = ubifs_options_parse(c, data, 1);
    if (err) {
        ubifs_err(c, "invalid or unknown remount parameter");
        return err;
    }
    // Nothing but a change of mode calls for the work below; a remount that keeps the mode just
    // applies its options. After an earlier error both directions are refused, and read-only media
    // can't become writable.
    bool want_ro = *flags & static_cast<int>(SB_RDONLY);
    if (c->ro_mount && !want_ro) {
        if (c->ro_error) {
            ubifs_msg(c, "cannot re-mount R/W due to prior errors");
            return -EROFS;
        }
        if (c->ro_media) {
            ubifs_msg(c, "cannot re-mount R/W - UBI volume is R/O");
            return -EROFS;
        }
        err = remount_rw(c);
        if (err)
            return err;
    } else if (!c->ro_mount && want_ro) {
        if (c->ro_error) {
            ubifs_msg(c, "cannot re-mount R/O due to prior errors");
            return -EROFS;
        }
        remount_ro(c);
    }
    // The options may have switched bulk-read either way, so its buffers are brought into line.
    // Setup returns at once if they exist already.
    if (c->bulk_read)
        ubifs_bulk_read_setup(c);
    else
        bulk_read_free(c);
    if (!c->need_recovery)
        ubifs_assert(c, c->lst.taken_empty_lebs > 0);
    return 0;
}

void fs_put(super_block *sb)
{
    auto *c = static_cast<ubifs_fs_info *>(sb->s_fs_info);
    ubifs_msg(c, "un-mount UBI device %d", c->volume_info.ubi_num);
    // With no operation in progress, no budget should still be reserved. After an error
    // reservations may be left over, so the check is skipped.
    if (!c->ro_error) {
        ubifs_assert(c, c->bi.idx_growth == 0);
        ubifs_assert(c, c->bi.dd_growth == 0);
        ubifs_assert(c, c->bi.data_growth == 0);
    }
    mutex_lock(&c->umount_mutex);
    // A writable volume is flushed and marked clean. After an error nothing is written, so the
    // dirty flag stays on flash and the next mount recovers; just the timers are stopped, to keep
    // them from starting a flush.
    if (!c->ro_mount) {
        bgt_stop(c);
        if (!c->ro_error) {
            (void)wbufs_flush_all(c, true);
            int err = master_write_clean(c);
            if (err)
                ubifs_err(c, "failed to write master node, error %d", err);
        } else {
            for (int i = 0; i < c->jhead_cnt; i++)
                hrtimer_cancel(&c->journal_heads[i].wbuf.timer);
        }
    }
    ubifs_instance_teardown(c);
    ubi_close_volume(c->ubi_volume);
    c->ubi_volume = nullptr;
    // The mutex lies inside c, which is why c isn't freed here but in sb_kill.
    mutex_unlock(&c->umount_mutex);
}

void sb_kill(super_block *sb)
{
    auto *c = static_cast<ubifs_fs_info *>(sb->s_fs_info);
    // This calls fs_put for a mounted superblock, and fs_put still uses c, so the free has to come
    // after it.
    kill_anon_super(sb);
    kfree(c);
}

int fs_sync(super_block *sb, int wait)
{
    auto *c = static_cast<ubifs_fs_info *>(sb->s_fs_info);
    // The call without waiting does nothing, as the waiting one does the whole job.
    if (!wait || c->ro_mount)
        return 0;
    // Buffered nodes go to flash first, so that the commit covers them. Last comes the UBI device
    // itself.
    int err = wbufs_flush_all(c, false);
    if (err)
        return err;
    err = ubifs_commit_run(c);
    if (err)
        return err;
    return ubi_sync(c->volume_info.ubi_num);
}

int fs_statfs(dentry *d, kstatfs *buf)
{
    auto *c = static_cast<ubifs_fs_info *>(d->d_sb->s_fs_info);
    long long free = ubifs_free_space_get(c);
    buf->f_type = UBIFS_SUPER_MAGIC;
    buf->f_bsize = UBIFS_BLOCK_SIZE;
    buf->f_blocks = static_cast<u64>(c->block_cnt);
    buf->f_bfree = static_cast<u64>(free) >> UBIFS_BLOCK_SHIFT;
    // Ordinary users see the free space less the root reserve, and 0 once the reserve is all
    // that's left, which keeps the unsigned value from wrapping.
    buf->f_bavail = free > c->reported_rp_size ? static_cast<u64>(free - c->reported_rp_size) >> UBIFS_BLOCK_SHIFT
                                              : 0;
    buf->f_files = 0;
    buf->f_ffree = 0;
    buf->f_namelen = UBIFS_MAX_NLEN;
    // Reads four UUID bytes as a little-endian number on any machine: 01 02 03 04 gives
    // 0x04030201. The four words are folded into two by exclusive or.
    auto word = [&](int i) {
        return static_cast<u32>(c->uuid[4 * i]) | static_cast<u32>(c->uuid[4 * i + 1]) << 8 |
               static_cast<u32>(c->uuid[4 * i + 2]) << 16 | static_cast<u32>(c->uuid[4 * i + 3]) << 24;
    };
    buf->f_fsid[0] = word(0) ^ word(2);
    buf->f_fsid[1] = word(1) ^ word(3);
    ubifs_assert(c, buf->f_bfree <= buf->f_blocks);
    return 0;
}

int options_show(seq_file *s, dentry *root)
{
    auto *c = static_cast<ubifs_fs_info *>(root->d_sb->s_fs_info);
    // In these fields 0 means the option wasn't given and is left out, 1 is the "no" or normal
    // form, and 2 the positive one.
    const ubifs_mount_opts &o = c->option_state;
    if (o.unmount_mode == 2)
        seq_printf(s, ",fast_unmount");
    else if (o.unmount_mode == 1)
        seq_printf(s, ",norm_unmount");
    if (o.bulk_read == 2)
        seq_printf(s, ",bulk_read");
    else if (o.bulk_read == 1)
        seq_printf(s, ",no_bulk_read");
    if (o.chk_data_crc == 2)
        seq_printf(s, ",chk_data_crc");
    else if (o.chk_data_crc == 1)
        seq_printf(s, ",no_chk_data_crc");
    if (o.override_compr)
        seq_printf(s, ",compr=%s", ubifs_compr_name(c, o.compr_type));
    seq_printf(s, ",assert=%s", ubifs_assert_mode_name(c));
    seq_printf(s, ",ubi=%d,vol=%d", c->volume_info.ubi_num, c->volume_info.vol_id);
    return 0;
}

dentry *fs_mount(fs_type *type, int flags, const char *name, void *data)
{
    // Opened read-only, just long enough to learn which volume is meant. Both the success and the
    // failure path close it again.
    ubi_volume_desc *ubi = ubifs_volume_open_by_name(name, UBI_OPEN_READ);
    if (IS_ERR(ubi)) {
        int err = static_cast<int>(PTR_ERR(ubi));
        if (!(static_cast<u32>(flags) & SB_SILENT))
            printk(KERN_ERR "UBIFS error (pid: %d): cannot open \"%s\", error %d\n", task_pid_nr(get_current()),
                   name ? name : "", err);
        return ERR_PTR<dentry>(err);
    }
    int err;
    super_block *sb;
    ubifs_fs_info *c = ubifs_info_alloc(ubi);
    if (!c) {
        err = -ENOMEM;
        goto out_close;
    }
    sb = sget(type, sb_same_volume, sb_attach, flags, c);
    if (IS_ERR(sb)) {
        err = static_cast<int>(PTR_ERR(sb));
        // Without a superblock nobody else owns c. Once sb_attach has run for a new superblock,
        // sb_kill frees it instead.
        kfree(c);
        goto out_close;
    }
    // A root means that the volume is already mounted: the new c wasn't attached and is dropped,
    // and the mount shares the existing superblock. Asking for a different read or write mode
    // gives -EBUSY.
    if (sb->s_root) {
        auto *c1 = static_cast<ubifs_fs_info *>(sb->s_fs_info);
        kfree(c);
        if (!!(static_cast<u32>(flags) & SB_RDONLY) != !!c1->ro_mount) {
            err = -EBUSY;
            goto out_deact;
        }
    } else {
        err = fill_super(sb, data, (static_cast<u32>(flags) & SB_SILENT) ? 1 : 0);
        if (err)
            goto out_deact;
        sb->s_flags |= SB_ACTIVE;
        sb->s_flags |= SB_NOATIME;
    }
    ubi_close_volume(ubi);
    return dentry_get(sb->s_root);

// Drops the reference sget gave. For a superblock that failed to fill this is the last one, so
// sb_kill runs; for a shared one the earlier mount lives on.
out_deact:
    deactivate_locked_super(sb);
out_close:
    ubi_close_volume(ubi);
    return ERR_PTR<dentry>(err);
}

} // namespace

// Accepts the decimal numbers 4 and 5. The default is changed after the checks, so a bad value
// leaves it as it was.
int ubifs_format_version_param_set(const char *val, const kparam_record *)
{
    if (!val)
        return -EINVAL;
    int v;
    int err = kstrtoint(val, 10, &v);
    if (err)
        return -EINVAL;
    if (v != 4 && v != 5)
        return -EINVAL;
    ubifs_default_version = v;
    return 0;
}

namespace {

int default_version_get(char *buffer, const kparam_record *kp) { return param_get_int(buffer, kp); }

constexpr kparam_ops default_version_ops = {0, ubifs_format_version_param_set, default_version_get, nullptr};

// Slab constructor: it runs when an object's memory is first set up and not at each allocation, so
// an inode must be returned to the slab with this part still in its initial state.
void inode_slab_init(void *obj)
{
    auto *ui = static_cast<struct ubifs_inode *>(obj);
    inode_init_once(&ui->vfs_inode);
}

} // namespace

__kparam_define("ubifs.", default_version, default_version_ops, &ubifs_default_version, 0600, 0);

const super_ops ubifs_super_operations = {
    .alloc_inode = ubifs_inode_alloc,
    .free_inode = ubifs_inode_free,
    .dirty_inode = ubifs_inode_mark_dirty,
    .write_inode = ubifs_inode_write,
    .drop_inode = ubifs_inode_drop_check,
    .evict_inode = ubifs_inode_evict,
    .put_super = fs_put,
    .sync_fs = fs_sync,
    .statfs = fs_statfs,
    .remount_fs = fs_remount,
    .show_options = options_show,
};

fs_type ubifs_fs_type = {
    .name = "ubifs",
    .mount = fs_mount,
    .kill_sb = sb_kill,
};

// Tries the name as a path first, then as one of these forms: ubi:NAME on device 0, ubiY for
// volume Y on device 0, ubiX_Y for volume Y on device X, and ubiX:NAME. An exclamation mark may
// replace the colon. The result is a descriptor or an error pointer, not null.
ubi_volume_desc *ubifs_volume_open_by_name(const char *name, int mode)
{
    if (!name || !*name)
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    ubi_volume_desc *ubi = ubi_open_volume_path(name, mode);
    if (!IS_ERR(ubi))
        return ubi;
    // The comparisons stop at the first mismatch, so a short name isn't read past its end.
    if (name[0] != 'u' || name[1] != 'b' || name[2] != 'i')
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    if (name[3] == ':' || name[3] == '!')
        return ubi_open_volume_nm(0, name + 4, mode);
    if (!isdigit(name[3]))
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    char *end;
    unsigned long dev = simple_strtoul(name + 3, &end, 0);
    if (dev > 0x7FFFFFFF)
        return ERR_PTR<ubi_volume_desc>(-EINVAL);
    // A lone number is a volume, not a device: "ubi3" opens volume 3 on device 0, while "ubi1_2"
    // opens volume 2 on device 1.
    if (*end == '\0')
        return ubi_open_volume(0, static_cast<int>(dev), mode);
    if (*end == '_' && isdigit(end[1])) {
        unsigned long vol = simple_strtoul(end + 1, &end, 0);
        if (*end != '\0' || vol > 0x7FFFFFFF)
            return ERR_PTR<ubi_volume_desc>(-EINVAL);
        return ubi_open_volume(static_cast<int>(dev), static_cast<int>(vol), mode);
    }
    if (*end == ':' || *end == '!')
        return ubi_open_volume_nm(static_cast<int>(dev), end + 1, mode);
    return ERR_PTR<ubi_volume_desc>(-EINVAL);
}

// Cuts the string up in place at the commas and skips empty pieces. Settings take effect as they
// are read, so those ahead of a rejected option stay set. option_state remembers what was asked
// for, for options_show, while the other fields control behaviour.
int ubifs_options_parse(ubifs_fs_info *c, char *options, int is_remount)
{
    if (!options)
        return 0;
    char *p;
    while ((p = strsep(&options, ","))) {
        if (!*p)
            continue;
        // Gives the text after the key, or null if p doesn't begin with it. A missing value is an
        // empty string and not null, so "compr=" reaches the compressor check and is refused
        // there.
        auto value_of = [&](const char *key) -> char * {
            size_t n = strlen(key);
            return strncmp(p, key, n) == 0 ? p + n : nullptr;
        };
        char *v;
        if (!strcmp(p, "fast_unmount")) {
            c->option_state.unmount_mode = 2;
        } else if (!strcmp(p, "norm_unmount")) {
            c->option_state.unmount_mode = 1;
        } else if (!strcmp(p, "bulk_read")) {
            c->option_state.bulk_read = 2;
            c->bulk_read = 1;
        } else if (!strcmp(p, "no_bulk_read")) {
            c->option_state.bulk_read = 1;
            c->bulk_read = 0;
        } else if (!strcmp(p, "chk_data_crc")) {
            c->option_state.chk_data_crc = 2;
            c->skip_data_crc = 0;
        } else if (!strcmp(p, "no_chk_data_crc")) {
            c->option_state.chk_data_crc = 1;
            c->skip_data_crc = 1;
        } else if ((v = value_of("compr="))) {
            // The position in this table is the compressor number stored below, so the order must
            // not change: "zlib" gives 2.
            static constexpr const char *names[] = {"none", "lzo", "zlib", "zstd"};
            int t = -1;
            for (int i = 0; i < 4; i++)
                if (!strcmp(v, names[i]))
                    t = i;
            if (t < 0) {
                ubifs_err(c, "unknown compressor \"%s\"", v);
                return -EINVAL;
            }
            c->option_state.override_compr = 1;
            c->option_state.compr_type = static_cast<unsigned>(t);
            c->default_compr = t;
        } else if ((v = value_of("auth_key=")) || (v = value_of("auth_hash_name="))) {
            // Authentication is settled at the first mount, so a remount ignores these two
            // options.
            if (is_remount)
                continue;
            // The sixth character tells the two keys apart: 'k' in "auth_key=", 'h' in
            // "auth_hash_name=".
            char **slot = p[5] == 'k' ? &c->auth_key_name : &c->auth_hash_name;
            char *copy = kstrdup(v, GFP_KERNEL);
            if (!copy)
                return -ENOMEM;
            // An option given twice replaces the earlier copy, which is freed after the new one is
            // known to exist.
            kfree(*slot);
            *slot = copy;
        } else if (value_of("ubi=") || value_of("vol=")) {
            // The volume is the device name's.
        } else if ((v = value_of("assert="))) {
            if (!strcmp(v, "report"))
                c->assert_mode = 0;
            else if (!strcmp(v, "read-only"))
                c->assert_mode = 1;
            else if (!strcmp(v, "panic"))
                c->assert_mode = 2;
            else {
                ubifs_err(c, "unknown assert action \"%s\"", v);
                return -EINVAL;
            }
        } else {
            printk(KERN_NOTICE "UBIFS: parse %s\n", p);
            if (!strcmp(p, "sync")) {
                if (c->vfs_sb)
                    c->vfs_sb->s_flags |= SB_SYNCHRONOUS;
            } else {
                ubifs_err(c, "unrecognized mount option \"%s\" or missing value", p);
                return -EINVAL;
            }
        }
    }
    return 0;
}

int ubifs_free_space_check(ubifs_fs_info *c)
{
    // Dirty space counts as well as free space, since garbage collection can win it back.
    if (c->lst.total_free + c->lst.total_dirty >= c->dark_wm)
        return 0;
    ubifs_err(c, "insufficient free space to mount in R/W mode");
    ubifs_dump_budget_info(c, &c->bi);
    ubifs_dump_all_leb_props(c);
    return -ENOSPC;
}

int ubifs_gc_leb_take(ubifs_fs_info *c)
{
    if (c->gc_lnum == -1) {
        ubifs_err(c, "no LEB for GC");
        return -EINVAL;
    }
    // Records the GC LEB as wholly free, with no dirty bytes, and as taken, so that it isn't
    // handed out for anything else.
    return ubifs_lprops_change_one(c, c->gc_lnum, c->leb_size, 0, LPROPS_TAKEN, 0, 0);
}

// Failure isn't an error: bulk-read is switched off with a warning and files are read in the usual
// way. The allocations suppress the allocator's own warning because a smaller size may still
// succeed.
void ubifs_bulk_read_setup(ubifs_fs_info *c)
{
    ubifs_assert(c, c->bulk_read);
    if (c->bulk_read_buf)
        return;
    c->bulk_read_buf_len = c->max_bu_buf_len;
    c->bulk_read_buf = kmalloc(c->bulk_read_buf_len, GFP_KERNEL | __GFP_NOWARN);
    if (!c->bulk_read_buf && c->bulk_read_buf_len > BULK_READ_FALLBACK) {
        c->bulk_read_buf_len = BULK_READ_FALLBACK;
        c->bulk_read_buf = kmalloc(c->bulk_read_buf_len, GFP_KERNEL | __GFP_NOWARN);
    }
    if (c->bulk_read_buf && !c->bulk_read_rec)
        c->bulk_read_rec =
            static_cast<ubifs_bulk_read_info *>(kzalloc(sizeof(ubifs_bulk_read_info), GFP_KERNEL | __GFP_NOWARN));
    // The buffer is of no use without its record, so it is given up as well, and the test below
    // then disables the feature.
    if (!c->bulk_read_rec) {
        kfree(c->bulk_read_buf);
        c->bulk_read_buf = nullptr;
    }
    if (!c->bulk_read_buf) {
        ubifs_warn(c, "cannot allocate %d bytes of memory for bulk-read, disabling it", c->bulk_read_buf_len);
        c->option_state.bulk_read = 1;
        c->bulk_read = 0;
    }
}

// Frees what journal replay and later writing built up in memory: unclean LEB records, old buds,
// garbage collection and size records, the index tree, and finally the current buds.
void ubifs_journal_release(ubifs_fs_info *c)
{
    while (!list_empty(&c->unclean_leb_list)) {
        auto *u = list_first_entry(&c->unclean_leb_list, ubifs_unclean_leb_record, list);
        list_del(&u->list);
        kfree(u);
    }
    while (!list_empty(&c->old_buds)) {
        auto *bud = list_first_entry(&c->old_buds, ubifs_bud_record, list);
        list_del(&bud->list);
        kfree(bud);
    }
    ubifs_gc_idx_list_free(c);
    ubifs_size_tree_free(c);
    ubifs_tnc_teardown(c);
    for (rb_node *p = rb_first(&c->buds); p;) {
        // The successor is found before the node is erased and freed, as it can't be reached from
        // the node afterwards.
        rb_node *next = rb_next(p);
        rb_erase(p, &c->buds);
        kfree(rb_entry(p, ubifs_bud_record, rb));
        p = next;
    }
}

// A timer is cancelled before its buffer is freed, because one firing later would use the freed
// memory. The null check allows a call when the heads were never created or are already gone.
void ubifs_wbufs_release(ubifs_fs_info *c)
{
    if (!c->journal_heads)
        return;
    for (int i = 0; i < c->jhead_cnt; i++) {
        hrtimer_cancel(&c->journal_heads[i].wbuf.timer);
        kfree(c->journal_heads[i].wbuf.buf);
        kfree(c->journal_heads[i].wbuf.ino_list);
    }
    kfree(c->journal_heads);
    c->journal_heads = nullptr;
}

// Takes apart a fully mounted volume, with umount_mutex held by the caller. The volume leaves the
// list and the thread stops before any structure is freed, so neither the shrinker nor the
// background commit can meet freed memory. The caller still closes the UBI volume, and c itself is
// left to sb_kill.
void ubifs_instance_teardown(ubifs_fs_info *c)
{
    ubifs_debugfs_fs_exit(c);
    mounted_list_del(c);
    bgt_stop(c);
    ubifs_journal_release(c);
    ubifs_wbufs_release(c);
    ubifs_orphans_release(c);
    ubifs_lpt_release(c);
    kfree(c->auth_key_name);
    kfree(c->auth_hash_name);
    c->auth_key_name = c->auth_hash_name = nullptr;
    buffers_free(c);
    ubifs_debug_state_free(c);
}

int ubifs_module_init()
{
    ubifs_inode_slab = kmem_cache_create("ubifs_inode_slab", sizeof(struct ubifs_inode), 0,
                                         KMC_SPREAD | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, inode_slab_init);
    if (!ubifs_inode_slab)
        return -ENOMEM;
    int err = register_shrinker(&ubifs_tnc_shrinker);
    if (err)
        goto out_slab;
    err = ubifs_compressors_setup();
    if (err)
        goto out_shrinker;
    ubifs_debugfs_global_init();
    // Registered last, because a mount may arrive at once and needs the inode slab, the shrinker
    // and the compressors. The labels below undo the earlier steps in reverse.
    err = register_filesystem(&ubifs_fs_type);
    if (err) {
        ubifs_debugfs_global_exit();
        printk(KERN_ERR "UBIFS error (pid %d): cannot register file system, error %d\n", task_pid_nr(get_current()),
               err);
        goto out_compr;
    }
    return 0;

out_compr:
    ubifs_compressors_release();
out_shrinker:
    unregister_shrinker(&ubifs_tnc_shrinker);
out_slab:
    kmem_cache_destroy(ubifs_inode_slab);
    ubifs_inode_slab = nullptr;
    return err;
}
late_startup_call(ubifs_module_init);

void ubifs_module_exit()
{
    // Both warnings check that no volume is left mounted: the list must be empty and no clean
    // znode may still be counted.
    WARN_ON(!list_empty(&ubifs_mounted_list));
    WARN_ON(atomic_read(&ubifs_global_clean_zn_cnt) != 0);
    ubifs_debugfs_global_exit();
    ubifs_compressors_release();
    unregister_shrinker(&ubifs_tnc_shrinker);
    // Inodes may still be waiting for an RCU grace period before they are freed. Their callbacks
    // must finish before the slab they return to is destroyed.
    rcu_barrier();
    (void)unregister_filesystem(&ubifs_fs_type);
    kmem_cache_destroy(ubifs_inode_slab);
    ubifs_inode_slab = nullptr;
}
