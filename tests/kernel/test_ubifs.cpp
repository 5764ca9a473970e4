// UBIFS on the test flash: a ubinize image of a mkfs.ubifs volume on a
// NAND-like chip, attached by UBI and read through it with the mount's own
// geometry code: the superblock and both masters validate, every LEB scans
// with every node's CRC checked, the LPT sets up with totals equal to the
// master's, the full properties check passes, and every data node
// decompresses to a block of the fixture tree.
#include <morvu/ktest.h>
#include <morvu/boot_calls.h>
#include <morvu/crc32.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/mount.h>
#include <morvu/sprintf.h>
#include <morvu/hrtimer.h>
#include <morvu/log_ring.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/mm_util.h>
#include <morvu/mtd/mtd.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/writeback.h>
#include "ktest_assert.h"
#include "ktest_ram_flash.h"
#include "ktest_threads.h"
#include "../../drivers/mtd/ubi/ubi.h"
#include "../../fs/ubifs/ubifs.h"
#include "ubifs_ktest.h"
#include "ktest_scratch.h"
#include "ktest_mount.h"

namespace {

constexpr int FLASH_PEBS = 80;

kt_flash *fixture_flash()
{
    kt_flash_geometry g;
    g.type = mtd_type_nand;
    g.erasesize = ubifs_ktest::peb_size;
    g.size = (u64)FLASH_PEBS * g.erasesize;
    g.writesize = 2048;
    g.subpage_shift = 0;
    g.write_buffer_size = 2048;
    g.oobsize = 64;
    kt_flash *f = kt_flash_create(g, nullptr, "kt_ubifs", true);
    if (!f)
        return nullptr;
    for (const auto &p : ubifs_ktest::pebs)
        memcpy(f->mem + (size_t)p.pnum * ubifs_ktest::peb_size, ubifs_ktest::bytes + p.offs, p.len);
    // Apart from any chip the tree gave.
    f->mtd.index = 90;
    return f;
}

// The volume attached and opened read-only, with the record a read-only
// mount builds up to its LPT.
struct fixture {
    kt_flash *f = nullptr;
    int ubi_num = -1;
    ubi_volume_desc *desc = nullptr;
    ubifs_fs_info *c = nullptr;

    int attach()
    {
        f = fixture_flash();
        if (!f)
            return -ENOMEM;
        ubi_num = ubi_attach_mtd(&f->mtd, -1, 0, 0);
        return ubi_num < 0 ? ubi_num : 0;
    }
    int open(bool rw = false)
    {
        int err = attach();
        if (err)
            return err;
        desc = ubi_open_volume_nm(ubi_num, "rootfs", rw ? UBI_OPEN_READ_WRITE : UBI_OPEN_READ);
        if (IS_ERR(desc)) {
            int err = (int)PTR_ERR(desc);
            desc = nullptr;
            return err;
        }
        c = ubifs_info_alloc(desc);
        if (!c)
            return -ENOMEM;
        c->ubi_volume = desc;
        c->ro_mount = !rw;
        err = ubifs_constants_early(c);
        if (!err)
            err = ubifs_debug_state_alloc(c);
        if (err)
            return err;
        c->sbuf = kvmalloc(c->leb_size, GFP_KERNEL);
        c->dirty_path_buf = static_cast<int *>(kmalloc(sizeof(int) * UBIFS_DIRTY_PATH_LEVELS, GFP_KERNEL));
        c->dirty_path_len = UBIFS_DIRTY_PATH_LEVELS;
        c->bottom_up_buf = static_cast<int *>(kmalloc(64 * sizeof(int), GFP_KERNEL));
        return c->sbuf && c->dirty_path_buf && c->bottom_up_buf ? 0 : -ENOMEM;
    }
    ~fixture()
    {
        if (c) {
            ubifs_instance_teardown(c);
            kfree(c);
        }
        if (desc)
            ubi_close_volume(desc);
        if (ubi_num >= 0)
            (void)ubi_detach_mtd_dev(ubi_num, 1);
        kt_flash_destroy(f);
    }
};

} // namespace

KTEST(ubifs, mkfs_volume_reads_validates_and_scans_through_ubi)
{
    fixture t;
    KT_ASSERT_EQ(t.open(), 0);
    ubifs_fs_info *c = t.c;
    KT_EXPECT_EQ(c->leb_size, 126976);
    KT_EXPECT_EQ(c->min_io_size, 2048);
    KT_EXPECT_EQ(c->max_write_size, 2048);
    KT_EXPECT_EQ(c->volume_info.leb_count, ubifs_ktest::volume_lebs);

    KT_ASSERT_EQ(ubifs_superblock_read(c), 0);
    KT_EXPECT_EQ(c->fmt_version, 4);
    KT_EXPECT(!c->double_hash);
    KT_EXPECT_EQ(c->key_hash_type, UBIFS_KEY_HASH_R5);
    KT_EXPECT_EQ(c->fanout, 8);
    KT_EXPECT_EQ(c->log_lebs, 4);
    KT_EXPECT_EQ(c->lpt_lebs, 2);
    KT_EXPECT_EQ(c->orph_lebs, 1);
    KT_EXPECT_EQ(c->jhead_cnt, UBIFS_JHEAD_CNT);
    KT_EXPECT_EQ(c->default_compr, UBIFS_COMPR_LZO);
    // The volume is larger than the tree needed: the count grows in memory.
    KT_EXPECT(ubifs_ktest::mkfs_leb_cnt < ubifs_ktest::volume_lebs);
    KT_EXPECT_EQ(c->leb_cnt, ubifs_ktest::volume_lebs);
    KT_EXPECT(c->superblock_dirty);
    KT_ASSERT_EQ(ubifs_constants_from_sb(c), 0);
    KT_ASSERT_EQ(ubifs_master_read(c), 0);

    // Every LEB outside the LPT scans; every node passes with its CRC.
    // LEB 0 holds the superblock and, after it, the tool's 64-byte
    // signature slot of type 0: it is checked as the superblock alone.
    KT_SCRATCH(u8, block, [UBIFS_BLOCK_SIZE]);
    static u8 seen[sizeof(ubifs_ktest::blocks) / sizeof(ubifs_ktest::blocks[0])];
    memset(seen, 0, sizeof(seen));
    int nodes = 0, data_nodes = 0, unmatched = 0, bad = 0;
    KT_ASSERT_EQ(ubifs_read_leb(c, 0, c->sbuf, 0, UBIFS_SB_NODE_SZ, 1), 0);
    KT_EXPECT_EQ(ubifs_node_check(c, c->sbuf, 0, 0, 0, 1), 0);
    for (int lnum = 1; lnum < c->leb_cnt; lnum++) {
        if (lnum >= c->lpt_first && lnum <= c->lpt_last)
            continue;
        ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, c->sbuf, 0);
        KT_ASSERT(!IS_ERR(sleb));
        KT_EXPECT_EQ(sleb->endpt % c->min_io_size, 0);
        const u8 *leb = static_cast<const u8 *>(c->sbuf);
        for (int i = sleb->endpt; i < c->leb_size; i++)
            if (leb[i] != 0xFF)
                bad++;
        ubifs_scanned_node *snod;
        list_for_each_entry(snod, &sleb->nodes, list) {
            nodes++;
            if (ubifs_node_check(c, snod->node, lnum, snod->offs, 0, 1))
                bad++;
            if (snod->type != UBIFS_DATA_NODE)
                continue;
            data_nodes++;
            auto *dn = static_cast<const ubifs_data_node *>(snod->node);
            int out_len = sizeof(block);
            int err = ubifs_data_decompress(c, dn->data, snod->len - UBIFS_DATA_NODE_SZ, block, &out_len,
                                            le16_to_cpu(dn->compr_type));
            if (err || out_len != (int)le32_to_cpu(dn->size)) {
                bad++;
                continue;
            }
            u32 crc = crc32_le(~0u, block, out_len) ^ ~0u;
            bool found = false;
            for (size_t b = 0; b < sizeof(seen) && !found; b++) {
                if (!seen[b] && ubifs_ktest::blocks[b].len == (unsigned)out_len &&
                    ubifs_ktest::blocks[b].crc == crc)
                    seen[b] = found = true;
            }
            if (!found)
                unmatched++;
        }
        ubifs_scan_free(sleb);
    }
    KT_EXPECT_EQ(bad, 0);
    KT_EXPECT_EQ(unmatched, 0);
    KT_EXPECT_EQ(data_nodes, (int)sizeof(seen));
    KT_EXPECT(nodes > data_nodes);

    // The LPT read side: every main LEB's properties add up to the
    // master's totals.
    KT_ASSERT_EQ(ubifs_lpt_setup(c, 1, 0), 0);
    long long free = 0, dirty = 0;
    int empty = 0;
    for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
        ubifs_leb_props lp;
        KT_ASSERT_EQ(ubifs_lprops_read_one(c, lnum, &lp), 0);
        free += lp.free;
        dirty += lp.dirty;
        empty += lp.free == c->leb_size;
    }
    KT_EXPECT_EQ(free, c->lst.total_free);
    KT_EXPECT_EQ(dirty, c->lst.total_dirty);
    KT_EXPECT_EQ(empty, c->lst.empty_lebs);
    // Recomputed from flash and the index, LEB by LEB.
    c->dbg->chk_lprops = 1;
    KT_EXPECT_EQ(ubifs_lprops_check(c), 0);
    c->dbg->chk_lprops = 0;
}

// The volume mounted read-only as users mount it, with and without bulk
// reads: a file read page by page has the same bytes either way, and with
// bulk reads its pages after the third come from one flash read.
KTEST(ubifs, bulk_read_fills_the_pages_ahead_from_one_flash_read)
{
    const ubifs_ktest::file *want = nullptr;
    for (const auto &fl : ubifs_ktest::files)
        if (!strcmp(fl.path, "random"))
            want = &fl;
    KT_ASSERT(want && want->size > 8 * 4096);
    fixture t;
    KT_ASSERT_EQ(t.attach(), 0);
    char source[32];
    snprintf(source, sizeof(source), "ubi%d:rootfs", t.ubi_num);
    (void)boot_mkdir("/ktu", 0755);
    KT_SCRATCH(u8, buf, [64 << 10]);
    u32 reads[2] = {};
    for (int bulk = 0; bulk < 2; bulk++) {
        char options[16];
        (void)strscpy(options, bulk ? "bulk_read" : "no_bulk_read", sizeof(options));
        KT_ASSERT_EQ(kt_mount_page(source, "/ktu", "ubifs", SB_RDONLY, options), 0);
        file *fp = filp_open("/ktu/random", 0, 0);
        KT_EXPECT(!IS_ERR(fp));
        if (!IS_ERR(fp)) {
            const u32 before = t.f->reads;
            loff_t at = 0;
            size_t got = 0;
            for (;;) {
                ssize_t n = kernel_read(fp, buf + got, 4096, &at);
                if (n <= 0)
                    break;
                got += (size_t)n;
            }
            reads[bulk] = t.f->reads - before;
            KT_EXPECT_EQ(got, (size_t)want->size);
            KT_EXPECT_EQ(crc32_le(~0u, buf, got) ^ ~0u, want->crc);
            fput(fp);
            flush_delayed_fput();
        }
        KT_EXPECT_EQ(boot_umount("/ktu", 0), 0);
        mount_delayed_free_flush();
    }
    (void)boot_rmdir("/ktu");
    printk("ubifs: flash reads of a %u-byte file: %u page by page, %u with bulk reads\n", want->size, reads[0],
           reads[1]);
    KT_EXPECT(reads[1] > 0);
    KT_EXPECT(reads[1] < reads[0]);
}

namespace {

// The whole-file-system check on the mounted volume, with the figures it
// reads from cached inodes changed one at a time.
struct planted {
    const char *what;
    const char *message;
};

} // namespace

KTEST(ubifs, the_file_system_check_reports_planted_faults_and_passes_at_mount)
{
    fixture t;
    KT_ASSERT_EQ(t.attach(), 0);
    char source[32];
    snprintf(source, sizeof(source), "ubi%d:rootfs", t.ubi_num);
    (void)boot_mkdir("/ktu", 0755);
    KT_ASSERT_EQ(kt_mount_page(source, "/ktu", "ubifs", 0, nullptr), 0);
    KT_EXPECT_EQ(boot_mkdir("/ktu/fsck", 0755), 0);
    file *fp = filp_open("/ktu/fsck/data", (int)(open_creat | open_read_write), 0644);
    KT_ASSERT(!IS_ERR(fp));
    KT_SCRATCH(u8, buf, [8192]);
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = (u8)(i * 5 + 1);
    loff_t at = 0;
    KT_EXPECT_EQ(kernel_write(fp, buf, sizeof(buf), &at), (ssize_t)sizeof(buf));
    KT_EXPECT_EQ(vfs_fsync(fp, 0), 0);
    inode *in = file_inode(fp);
    ubifs_fs_info *c = static_cast<ubifs_fs_info *>(in->i_sb->s_fs_info);
    file *dp = filp_open("/ktu/fsck", 0, 0);
    KT_ASSERT(!IS_ERR(dp));
    inode *dir = file_inode(dp);
    struct ubifs_inode *ui = ubifs_inode(in), *dui = ubifs_inode(dir);

    // Off, nothing is checked; on, the volume as it is passes.
    KT_EXPECT_EQ(ubifs_check_filesystem(c), 0);
    c->dbg->chk_fs = 1;
    KT_EXPECT_EQ(ubifs_check_filesystem(c), 0);

    const planted faults[] = {
        {"a directory size", "directory inode"},
        {"a link count", "nlink is 2, but calculated nlink is 1"},
        {"an attribute count", "has 1 xattrs, but calculated count is 0"},
        {"a data node beyond the size", "is not within inode size 100"},
    };
    for (unsigned i = 0; i < sizeof(faults) / sizeof(faults[0]); i++) {
        const loff_t dsize = dui->ui_size, size = ui->ui_size;
        switch (i) {
        case 0:
            dui->ui_size += 8;
            break;
        case 1:
            set_nlink(in, 2);
            break;
        case 2:
            ui->xattr_cnt = 1;
            break;
        default:
            ui->ui_size = 100;
            break;
        }
        const u64 seq = log_ring_next_seq(log_ring_current);
        const int err = ubifs_check_filesystem(c);
        if (err != -EINVAL || ktest_log_count(seq, faults[i].message) != 1 ||
            ktest_log_count(seq, "file-system check failed with error -22") != 1)
            ktest_fail(kt, __FILE__, __LINE__, faults[i].what);
        dui->ui_size = dsize;
        ui->ui_size = size;
        set_nlink(in, 1);
        ui->xattr_cnt = 0;
    }
    KT_EXPECT_EQ(ubifs_check_filesystem(c), 0);
    c->dbg->chk_fs = 0;
    fput(dp);
    fput(fp);
    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktu", 0), 0);
    mount_delayed_free_flush();

    // With the global flag the next mount checks what the last one wrote.
    ubifs_dbg_global.chk_fs = 1;
    const u64 seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_EQ(kt_mount_page(source, "/ktu", "ubifs", 0, nullptr), 0);
    ubifs_dbg_global.chk_fs = 0;
    KT_EXPECT_EQ(ktest_log_count(seq, "file-system check failed"), 0);
    KT_EXPECT_EQ(boot_unlink("/ktu/fsck/data"), 0);
    KT_EXPECT_EQ(boot_rmdir("/ktu/fsck"), 0);
    KT_EXPECT_EQ(boot_umount("/ktu", 0), 0);
    mount_delayed_free_flush();
    (void)boot_rmdir("/ktu");
}

namespace {

constexpr int CUT_FILE = 3000;

u8 cut_pattern(int file, int i) { return (u8)(i * 13 + file * 7 + (i >> 8)); }

bool cut_write(const char *path, int n)
{
    file *fp = filp_open(path, (int)(open_creat | open_read_write), 0644);
    if (IS_ERR(fp))
        return false;
    static u8 b[CUT_FILE];
    for (int i = 0; i < CUT_FILE; i++)
        b[i] = cut_pattern(n, i);
    loff_t at = 0;
    bool ok = kernel_write(fp, b, CUT_FILE, &at) == CUT_FILE && vfs_fsync(fp, 0) == 0;
    fput(fp);
    flush_delayed_fput();
    return ok;
}

bool cut_read_back(const char *path, int n)
{
    file *fp = filp_open(path, 0, 0);
    if (IS_ERR(fp))
        return false;
    static u8 b[CUT_FILE + 1];
    loff_t at = 0;
    bool ok = kernel_read(fp, b, sizeof(b), &at) == CUT_FILE;
    for (int i = 0; ok && i < CUT_FILE; i++)
        ok = b[i] == cut_pattern(n, i);
    fput(fp);
    flush_delayed_fput();
    return ok;
}

// With the volume's power-cut emulation on, files are written and synced
// with a commit every few files until a flash call fails as if the power
// went; the instance is then unmounted with what it had on flash. Returns
// the number of files synced before the cut, or a negative error.
int cut_by_emulation(const char *source, u64 *seq_cut)
{
    int err = kt_mount_page(source, "/ktu", "ubifs", 0, nullptr);
    if (err)
        return err;
    (void)boot_mkdir("/ktu/pc", 0755);
    file *dp = filp_open("/ktu/pc", 0, 0);
    if (IS_ERR(dp)) {
        (void)boot_umount("/ktu", 0);
        return (int)PTR_ERR(dp);
    }
    auto *c = static_cast<ubifs_fs_info *>(file_inode(dp)->i_sb->s_fs_info);
    *seq_cut = log_ring_next_seq(log_ring_current);
    // Straight to the per-call odds: the random delay could be a minute.
    c->dbg->pc_cnt = 1;
    c->dbg->pc_delay = 0;
    c->dbg->tst_rcvry = 1;
    int synced = 0;
    char name[32];
    for (int n = 0; n < 3000 && !c->dbg->pc_happened; n++) {
        snprintf(name, sizeof(name), "/ktu/pc/f%d", n);
        if (!cut_write(name, n) || vfs_fsync(dp, 0))
            break;
        synced = n + 1;
        if (n % 8 == 7)
            sync_all_filesystems();
    }
    const bool happened = c->dbg->pc_happened;
    fput(dp);
    flush_delayed_fput();
    err = boot_umount("/ktu", 0);
    mount_delayed_free_flush();
    if (err)
        return err;
    return happened ? synced : -ENODATA;
}

void cut_cleanup(const char *source, int files)
{
    if (kt_mount_page(source, "/ktu", "ubifs", 0, nullptr))
        return;
    char name[32];
    for (int n = 0; n <= files; n++) {
        snprintf(name, sizeof(name), "/ktu/pc/f%d", n);
        (void)boot_unlink(name);
    }
    (void)boot_rmdir("/ktu/pc");
    (void)boot_umount("/ktu", 0);
    mount_delayed_free_flush();
}

} // namespace

// An emulated power cut in the middle of synced writes and commits: the
// writes end in -EROFS, and the next mount, with every self-check on,
// recovers, finds every file synced before the cut and passes the
// file-system check; a later mount needs no recovery.
KTEST(ubifs, an_emulated_power_cut_is_recovered_with_every_synced_file)
{
    fixture t;
    KT_ASSERT_EQ(t.attach(), 0);
    char source[32];
    snprintf(source, sizeof(source), "ubi%d:rootfs", t.ubi_num);
    (void)boot_mkdir("/ktu", 0755);
    u64 seq = 0;
    const int synced = cut_by_emulation(source, &seq);
    KT_ASSERT(synced >= 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "========== Power cut emulated =========="), 1);
    KT_EXPECT(ktest_log_count(seq, "switched to read-only mode, error -30") == 1);

    ubifs_debug_info saved = ubifs_dbg_global;
    ubifs_dbg_global.chk_gen = ubifs_dbg_global.chk_index = ubifs_dbg_global.chk_orph = 1;
    ubifs_dbg_global.chk_lprops = ubifs_dbg_global.chk_fs = 1;
    seq = log_ring_next_seq(log_ring_current);
    int err = kt_mount_page(source, "/ktu", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(err, 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "recovery needed"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "recovery completed"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "file-system check failed"), 0);
    if (!err) {
        char name[32];
        int lost = 0;
        for (int n = 0; n < synced; n++) {
            snprintf(name, sizeof(name), "/ktu/pc/f%d", n);
            lost += !cut_read_back(name, n);
        }
        KT_EXPECT_EQ(lost, 0);
        // The recovered volume takes writes, and its unmount is clean.
        snprintf(name, sizeof(name), "/ktu/pc/f%d", synced + 1);
        KT_EXPECT(cut_write(name, synced + 1));
        KT_EXPECT_EQ(boot_umount("/ktu", 0), 0);
        mount_delayed_free_flush();
    }
    seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_EQ(kt_mount_page(source, "/ktu", "ubifs", 0, nullptr), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "recovery needed"), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "file-system check failed"), 0);
    (void)boot_umount("/ktu", 0);
    mount_delayed_free_flush();
    ubifs_dbg_global = saved;
    cut_cleanup(source, synced + 1);
    (void)boot_rmdir("/ktu");
}

namespace {

struct commit_waiter {
    ubifs_fs_info *c;
    int err = 1;
    int done = 0;
};

int commit_waiter_thread(void *arg)
{
    auto *w = static_cast<commit_waiter *>(arg);
    w->err = ubifs_commit_run(w->c);
    ktest::mark_done(&w->done);
    do_exit(0);
}

} // namespace

// A background commit held at its master write (the log mutex is taken
// here, after the commit let journal writers go): a task asking for a
// commit meanwhile sleeps until that one ends and is not given a second.
// When the held commit then fails, the waiter learns it (-EROFS), and so
// does every later commit.
KTEST(ubifs, a_synchronous_commit_waits_for_the_background_one_and_hears_of_its_failure)
{
    fixture t;
    KT_ASSERT_EQ(t.attach(), 0);
    char source[32];
    snprintf(source, sizeof(source), "ubi%d:rootfs", t.ubi_num);
    (void)boot_mkdir("/ktu", 0755);
    KT_ASSERT_EQ(kt_mount_page(source, "/ktu", "ubifs", 0, nullptr), 0);
    file *dp = filp_open("/ktu", 0, 0);
    KT_ASSERT(!IS_ERR(dp));
    auto *c = static_cast<ubifs_fs_info *>(file_inode(dp)->i_sb->s_fs_info);
    KT_ASSERT(c->bgt_task != nullptr);
    for (int round = 0; round < 2; round++) {
        const bool broken = round == 1;
        char name[32];
        snprintf(name, sizeof(name), "/ktu/cmt%d", round);
        // Something for the commit to write.
        KT_ASSERT(cut_write(name, round));
        const unsigned long long cmt_no = c->cmt_no;
        const u64 seq = log_ring_next_seq(log_ring_current);
        mutex_lock(&c->log_mutex);
        ubifs_commit_request_bg(c);
        c->bgt_wakeup_pending = 1;
        wake_up_process(c->bgt_task);
        for (int i = 0; i < 100 && !(c->cmt_state == COMMIT_RUNNING_BG && ktest::asleep(c->bgt_task)); i++)
            ktest::wait_step();
        const bool held = c->cmt_state == COMMIT_RUNNING_BG && ktest::asleep(c->bgt_task);
        KT_EXPECT(held);
        commit_waiter w{c};
        task_struct *s = held ? ktest::thread_start(commit_waiter_thread, &w, "ktubifscmt") : nullptr;
        KT_EXPECT(s != nullptr);
        for (int i = 0; s && i < 5; i++)
            ktest::wait_step();
        // Asleep behind the running commit, which now owes it a full one.
        KT_EXPECT_EQ(READ_ONCE(w.done), 0);
        KT_EXPECT_EQ(c->cmt_state, (int)COMMIT_RUNNING_NEEDED);
        if (broken) {
            c->dbg->tst_rcvry = 1;
            c->dbg->pc_happened = 1;
        }
        mutex_unlock(&c->log_mutex);
        if (s)
            ktest::idle_until(&w.done, 1);
        KT_EXPECT_EQ(w.err, broken ? -EROFS : 0);
        KT_EXPECT_EQ(c->cmt_no, cmt_no + 1);
        KT_EXPECT_EQ(c->cmt_state, broken ? (int)COMMIT_BROKEN : (int)COMMIT_IDLE);
        KT_EXPECT_EQ(ktest_log_count(seq, "commit failed, error -30"), broken ? 1 : 0);
    }
    const unsigned long long cmt_no = c->cmt_no;
    KT_EXPECT_EQ(ubifs_commit_run(c), -EROFS);
    KT_EXPECT_EQ(c->cmt_no, cmt_no);
    fput(dp);
    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktu", 0), 0);
    mount_delayed_free_flush();
    // The broken commit never wrote its master: the next mount recovers
    // both files from the journal.
    const u64 seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_EQ(kt_mount_page(source, "/ktu", "ubifs", 0, nullptr), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "recovery completed"), 1);
    KT_EXPECT(cut_read_back("/ktu/cmt0", 0));
    KT_EXPECT(cut_read_back("/ktu/cmt1", 1));
    (void)boot_umount("/ktu", 0);
    mount_delayed_free_flush();
    (void)boot_rmdir("/ktu");
}

namespace {

// A raw data node of one 4096-byte block with a valid header and CRC.
void data_node(ubifs_fs_info *c, u8 *buf, u32 inum, u32 block)
{
    auto *dn = reinterpret_cast<ubifs_data_node *>(buf);
    memset(buf, 0, UBIFS_MAX_DATA_NODE_SZ);
    dn->ch.node_type = UBIFS_DATA_NODE;
    ubifs_key key;
    data_key_init(&key, inum, block);
    key_write(&key, dn->key);
    dn->size = cpu_to_le32(UBIFS_BLOCK_SIZE);
    dn->compr_type = cpu_to_le16(UBIFS_COMPR_NONE);
    for (int i = 0; i < UBIFS_BLOCK_SIZE; i++)
        dn->data[i] = (u8)(i * 7 + block);
    ubifs_node_prepare(c, buf, UBIFS_MAX_DATA_NODE_SZ, 0);
}

} // namespace

// Guest instructions of the paths the journal and the LPT run most, each
// checked for what it did: a node's CRC check, an append into a
// write-buffer, the scan of a full LEB, one property change, a clean LPT
// lookup and the LPT commit of 10 dirty pnodes.
KTEST_MANUAL(ubifs_bench, node_check_append_scan_and_lpt)
{
    fixture t;
    KT_ASSERT_EQ(t.open(true), 0);
    ubifs_fs_info *c = t.c;
    KT_ASSERT_EQ(ubifs_superblock_read(c), 0);
    KT_ASSERT_EQ(ubifs_constants_from_sb(c), 0);
    KT_ASSERT_EQ(ubifs_master_read(c), 0);
    KT_ASSERT_EQ(ubifs_lpt_setup(c, 1, 1), 0);
    KT_ASSERT(c->main_lebs >= 10 * UBIFS_LPT_FANOUT);
    KT_SCRATCH(u8, node, [UBIFS_MAX_DATA_NODE_SZ]);

    // CRC check of a 4144-byte data node; one flipped byte fails it.
    data_node(c, node, 100, 0);
    KT_EXPECT_EQ(ubifs_node_check(c, node, c->main_first, 0, 1, 1), 0);
    const unsigned long crc = ktest::smallest_per_op(5, 8, [&] { (void)ubifs_node_check(c, node, 0, 0, 1, 1); });
    node[2000] ^= 1;
    KT_EXPECT_EQ(ubifs_node_check(c, node, c->main_first, 0, 1, 1), -EUCLEAN);
    node[2000] ^= 1;

    // Appends of a 160-byte node into a write-buffer that never fills:
    // twelve per LEB position, alternating between two LEBs.
    static ubifs_write_buffer wbuf;
    KT_ASSERT_EQ(ubifs_wbuf_setup(c, &wbuf), 0);
    static u8 ino[UBIFS_INO_NODE_SZ];
    memset(ino, 0, sizeof(ino));
    reinterpret_cast<ubifs_ch *>(ino)->node_type = UBIFS_INO_NODE;
    ubifs_node_prepare(c, ino, UBIFS_INO_NODE_SZ, 0);
    const int appends = 12, spare = c->leb_cnt - 1;
    unsigned long best = ~0ul;
    bool held = true;
    mutex_lock(&wbuf.io_mutex);
    for (int batch = 0; batch < 5; batch++) {
        KT_EXPECT_EQ(ubifs_wbuf_position(&wbuf, spare - (batch & 1), 0), 0);
        const unsigned long t0 = ktest::tb();
        for (int i = 0; i < appends; i++)
            (void)ubifs_wbuf_append(&wbuf, ino, UBIFS_INO_NODE_SZ);
        const unsigned long dt = ktest::tb() - t0;
        best = dt < best ? dt : best;
        KT_EXPECT_EQ(wbuf.used, appends * UBIFS_INO_NODE_SZ);
        KT_EXPECT_EQ(wbuf.offs, 0);
        for (int i = 0; i < appends; i++)
            held = held && !memcmp(wbuf.buf + i * UBIFS_INO_NODE_SZ, ino, UBIFS_INO_NODE_SZ);
    }
    wbuf.used = 0;
    mutex_unlock(&wbuf.io_mutex);
    hrtimer_cancel(&wbuf.timer);
    KT_EXPECT(held);
    const unsigned long append = ktest::per_op(best, appends);
    kfree(wbuf.buf);
    kfree(wbuf.ino_list);

    // A LEB of 30 data nodes and a padding node, scanned with every CRC.
    const int per_leb = c->leb_size / UBIFS_MAX_DATA_NODE_SZ, lnum = spare;
    u8 *leb = static_cast<u8 *>(kvmalloc(c->leb_size, GFP_KERNEL));
    KT_ASSERT(leb);
    for (int i = 0; i < per_leb; i++)
        data_node(c, leb + i * UBIFS_MAX_DATA_NODE_SZ, 101, (u32)i);
    ubifs_pad_gap(c, leb + per_leb * UBIFS_MAX_DATA_NODE_SZ, c->leb_size - per_leb * UBIFS_MAX_DATA_NODE_SZ);
    KT_EXPECT_EQ(ubifs_change_leb(c, lnum, leb, c->leb_size), 0);
    kvfree(leb);
    int found = 0, endpt = 0;
    const unsigned long scan = ktest::smallest_per_op(3, 1, [&] {
        ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, c->sbuf, 1);
        if (IS_ERR(sleb))
            return;
        found = sleb->nodes_cnt;
        endpt = sleb->endpt;
        ubifs_scan_free(sleb);
    });
    KT_EXPECT_EQ(found, per_leb);
    KT_EXPECT_EQ(endpt, c->leb_size);
    // Its stages: the LEB read through UBI, and the CRCs of the nodes it
    // holds (each from byte 8 to its end); the rest is the scan's own.
    u8 *sbuf = static_cast<u8 *>(c->sbuf);
    const unsigned long copy =
        ktest::smallest_per_op(3, 1, [&] { (void)ubifs_read_leb(c, lnum, sbuf, 0, c->leb_size, 0); });
    const int pad_at = per_leb * UBIFS_MAX_DATA_NODE_SZ;
    int matched = 0;
    const unsigned long node_crcs = ktest::smallest_per_op(3, 1, [&] {
        matched = 0;
        for (int i = 0; i < per_leb; i++) {
            const u8 *n = sbuf + i * UBIFS_MAX_DATA_NODE_SZ;
            matched += crc32_le(~0u, n + 8, UBIFS_MAX_DATA_NODE_SZ - 8)
                       == le32_to_cpu(reinterpret_cast<const ubifs_ch *>(n)->crc);
        }
        const u8 *pad = sbuf + pad_at;
        matched += crc32_le(~0u, pad + 8, UBIFS_PAD_NODE_SZ - 8)
                   == le32_to_cpu(reinterpret_cast<const ubifs_ch *>(pad)->crc);
    });
    KT_EXPECT_EQ(matched, per_leb + 1);

    // One property change of a LEB whose pnode is dirty already.
    const int free_lnum = c->leb_cnt - 3;
    ubifs_leb_props lp;
    KT_ASSERT_EQ(ubifs_lprops_read_one(c, free_lnum, &lp), 0);
    KT_ASSERT_EQ(lp.free, c->leb_size);
    const long long total_free = c->lst.total_free;
    int round = 0;
    const unsigned long change = ktest::smallest_per_op(5, 16, [&] {
        (void)ubifs_lprops_change_one(c, free_lnum, c->leb_size - 2048 * (1 + (round++ & 1)), 0, 0, 0, 0);
    });
    KT_ASSERT_EQ(ubifs_lprops_read_one(c, free_lnum, &lp), 0);
    KT_EXPECT_EQ(lp.free, c->leb_size - 2048 * (1 + ((round - 1) & 1)));
    KT_EXPECT_EQ(c->lst.total_free - total_free, (long long)lp.free - c->leb_size);

    // A clean lookup along a loaded path.
    const int look = c->main_first + 4 * 5 + 2;
    bool right = true;
    mutex_lock(&c->lp_mutex);
    right = !IS_ERR(ubifs_lpt_lookup_clean(c, look));
    const unsigned long lookup = ktest::smallest_per_op(5, 16, [&] {
        ubifs_leb_props *p = ubifs_lpt_lookup_clean(c, look);
        right = right && !IS_ERR(p) && p->lnum == look;
    });
    mutex_unlock(&c->lp_mutex);
    KT_EXPECT(right);

    // The LPT commit of one LEB changed in each of 10 pnodes, after one
    // that writes what the rows above dirtied.
    KT_EXPECT_EQ(ubifs_lpt_commit_begin(c), 0);
    KT_EXPECT_EQ(ubifs_lpt_commit_write(c), 0);
    KT_EXPECT_EQ(ubifs_lpt_commit_finish(c), 0);
    int value = 0;
    best = ~0ul;
    bool committed = true;
    for (int batch = 0; batch < 5; batch++) {
        value = 8 * (batch + 1);
        for (int p = 0; p < 10; p++)
            KT_EXPECT_EQ(ubifs_lprops_change_one(c, c->main_first + 4 * p + 3, c->leb_size - 2048, value, 0, 0, 0),
                         0);
        KT_EXPECT_EQ(c->dirty_pn_cnt, 10);
        const unsigned long t0 = ktest::tb();
        int err = ubifs_lpt_commit_begin(c);
        if (!err)
            err = ubifs_lpt_commit_write(c);
        if (!err)
            err = ubifs_lpt_commit_finish(c);
        const unsigned long dt = ktest::tb() - t0;
        committed = committed && !err;
        best = dt < best ? dt : best;
    }
    KT_EXPECT(committed);
    const unsigned long commit = ktest::per_op(best, 1);
    // Read back from flash after the tree is dropped.
    ubifs_lpt_release(c);
    KT_ASSERT_EQ(ubifs_lpt_setup(c, 1, 1), 0);
    for (int p = 0; p < 10; p++) {
        KT_ASSERT_EQ(ubifs_lprops_read_one(c, c->main_first + 4 * p + 3, &lp), 0);
        KT_EXPECT_EQ(lp.dirty, value);
    }
    printk("bench: ubifs CRC check of a 4144-byte data node %lu instructions, append of a 160-byte node %lu, "
           "forced-CRC scan of a full LEB of %d data nodes %lu\n",
           crc, append, per_leb, scan);
    printk("bench: ubifs forced-CRC scan stages: node CRCs %lu, UBI read %lu, the scan's own %ld\n", node_crcs, copy,
           (long)scan - (long)(node_crcs + copy));
    printk("bench: ubifs lprops change of one LEB %lu instructions, clean LPT lookup %lu, LPT commit of 10 dirty "
           "pnodes %lu\n",
           change, lookup, commit);
}

// Guest instructions of whole-file-system work on the fixture volume (64
// LEBs of 124 KiB on the test flash, UBI attached): mount of the clean
// volume and again after a 4 MiB write and a clean unmount, a 4 MiB
// sequential write in 64 KiB pieces with fsync (no compression) and its
// uncached read after a remount, page by page and with bulk reads, sync
// after 1,000 creates, and the create and unlink of an empty file. Every
// step is checked for what it did.
KTEST_MANUAL(ubifs_bench, mount_write_read_and_creates)
{
    fixture t;
    KT_ASSERT_EQ(t.attach(), 0);
    char source[32];
    snprintf(source, sizeof(source), "ubi%d:rootfs", t.ubi_num);
    (void)boot_mkdir("/ktu", 0755);
    char opts[24];
    (void)strscpy(opts, "compr=none", sizeof(opts));
    unsigned long t0 = ktest::tb();
    KT_ASSERT_EQ(kt_mount_page(source, "/ktu", "ubifs", 0, opts), 0);
    const unsigned long mount_clean = ktest::per_op(ktest::tb() - t0, 1);

    constexpr unsigned chunk = 64 << 10, total = 4 << 20;
    KT_SCRATCH(u8, buf, [chunk]);
    for (unsigned i = 0; i < chunk; i++)
        buf[i] = (u8)(i * 7 + (i >> 9));
    file *fp = filp_open("/ktu/seq", (int)(open_creat | open_read_write), 0644);
    KT_ASSERT(!IS_ERR(fp));
    loff_t at = 0;
    bool wrote = true;
    t0 = ktest::tb();
    for (unsigned done = 0; done < total; done += chunk)
        wrote = wrote && kernel_write(fp, buf, chunk, &at) == (ssize_t)chunk;
    wrote = wrote && vfs_fsync(fp, 0) == 0;
    const unsigned long write_kb = ktest::per_op(ktest::tb() - t0, total >> 10);
    KT_EXPECT(wrote);
    fput(fp);
    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktu", 0), 0);
    mount_delayed_free_flush();

    unsigned long read_kb[2] = {};
    unsigned long mount_after = 0;
    KT_SCRATCH(u8, back, [chunk]);
    for (int bulk = 0; bulk < 2; bulk++) {
        (void)strscpy(opts, bulk ? "bulk_read" : "no_bulk_read", sizeof(opts));
        t0 = ktest::tb();
        KT_ASSERT_EQ(kt_mount_page(source, "/ktu", "ubifs", 0, opts), 0);
        if (!bulk)
            mount_after = ktest::per_op(ktest::tb() - t0, 1);
        fp = filp_open("/ktu/seq", 0, 0);
        KT_ASSERT(!IS_ERR(fp));
        bool same = true;
        at = 0;
        t0 = ktest::tb();
        for (unsigned done = 0; done < total; done += chunk)
            same = same && kernel_read(fp, back, chunk, &at) == (ssize_t)chunk && !memcmp(back, buf, chunk);
        read_kb[bulk] = ktest::per_op(ktest::tb() - t0, total >> 10);
        KT_EXPECT(same);
        fput(fp);
        flush_delayed_fput();
        if (bulk)
            break;
        KT_EXPECT_EQ(boot_umount("/ktu", 0), 0);
        mount_delayed_free_flush();
    }

    // 1,000 creates, then sync; then creates and unlinks one at a time.
    KT_EXPECT_EQ(boot_mkdir("/ktu/many", 0755), 0);
    char name[40];
    bool made = true;
    for (int i = 0; i < 1000 && made; i++) {
        snprintf(name, sizeof(name), "/ktu/many/f%d", i);
        file *f = filp_open(name, (int)(open_creat | open_read_write), 0644);
        made = !IS_ERR(f);
        if (made)
            fput(f);
    }
    KT_EXPECT(made);
    flush_delayed_fput();
    t0 = ktest::tb();
    sync_all_filesystems();
    const unsigned long sync_1000 = ktest::per_op(ktest::tb() - t0, 1);
    unsigned long create = ~0ul, unlink = ~0ul;
    for (int i = 0; i < 16; i++) {
        snprintf(name, sizeof(name), "/ktu/e%d", i);
        t0 = ktest::tb();
        file *f = filp_open(name, (int)(open_creat | open_read_write), 0644);
        const unsigned long c1 = ktest::tb() - t0;
        KT_ASSERT(!IS_ERR(f));
        fput(f);
        flush_delayed_fput();
        t0 = ktest::tb();
        const int err = boot_unlink(name);
        const unsigned long u1 = ktest::tb() - t0;
        KT_EXPECT_EQ(err, 0);
        create = c1 < create ? c1 : create;
        unlink = u1 < unlink ? u1 : unlink;
    }
    for (int i = 0; i < 1000; i++) {
        snprintf(name, sizeof(name), "/ktu/many/f%d", i);
        (void)boot_unlink(name);
    }
    KT_EXPECT_EQ(boot_rmdir("/ktu/many"), 0);
    KT_EXPECT_EQ(boot_unlink("/ktu/seq"), 0);
    KT_EXPECT_EQ(boot_umount("/ktu", 0), 0);
    mount_delayed_free_flush();
    (void)boot_rmdir("/ktu");
    printk("bench: ubifs mount of the clean fixture volume %lu instructions, mount after a 4 MiB write %lu, "
           "sequential write per KB %lu, uncached read per KB %lu, with bulk reads %lu\n",
           mount_clean, mount_after, write_kb, read_kb[0], read_kb[1]);
    printk("bench: ubifs sync after 1000 creates %lu instructions, create of an empty file %lu, unlink %lu\n",
           sync_1000, ktest::per_op(create, 1), ktest::per_op(unlink, 1));
}

// Guest instructions of the mount after an emulated power cut (the
// recovery of the journal heads, the index and LEB properties, and the
// master written back); where the cut falls changes the figure a little.
KTEST_MANUAL(ubifs_bench, mount_after_an_emulated_power_cut)
{
    fixture t;
    KT_ASSERT_EQ(t.attach(), 0);
    char source[32];
    snprintf(source, sizeof(source), "ubi%d:rootfs", t.ubi_num);
    (void)boot_mkdir("/ktu", 0755);
    u64 seq = 0;
    const int synced = cut_by_emulation(source, &seq);
    KT_ASSERT(synced >= 0);
    seq = log_ring_next_seq(log_ring_current);
    const unsigned long t0 = ktest::tb();
    KT_ASSERT_EQ(kt_mount_page(source, "/ktu", "ubifs", 0, nullptr), 0);
    const unsigned long mount = ktest::per_op(ktest::tb() - t0, 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "recovery completed"), 1);
    KT_EXPECT_EQ(boot_umount("/ktu", 0), 0);
    mount_delayed_free_flush();
    cut_cleanup(source, synced + 1);
    (void)boot_rmdir("/ktu");
    printk("bench: ubifs recovery mount after an emulated power cut %lu instructions, after %d synced files\n",
           mount, synced);
}

// Guest instructions per KB of a 1 MiB sequential write in 64 KiB writes
// plus fsync with "compr=lzo" (the data compresses), read back after a
// remount to show what was stored.
KTEST_MANUAL(ubifs_bench, sequential_write_with_lzo)
{
    fixture t;
    KT_ASSERT_EQ(t.attach(), 0);
    char source[32];
    snprintf(source, sizeof(source), "ubi%d:rootfs", t.ubi_num);
    (void)boot_mkdir("/ktu", 0755);
    char opts[16];
    (void)strscpy(opts, "compr=lzo", sizeof(opts));
    KT_ASSERT_EQ(kt_mount_page(source, "/ktu", "ubifs", 0, opts), 0);
    constexpr unsigned chunk = 64 << 10, total = 1 << 20;
    KT_SCRATCH(u8, buf, [chunk]);
    for (unsigned i = 0; i < chunk; i++)
        buf[i] = (u8)(i * 7 + (i >> 9));
    file *fp = filp_open("/ktu/lzo", (int)(open_creat | open_read_write), 0644);
    KT_ASSERT(!IS_ERR(fp));
    loff_t at = 0;
    bool wrote = true;
    const unsigned long t0 = ktest::tb();
    for (unsigned done = 0; done < total; done += chunk)
        wrote = wrote && kernel_write(fp, buf, chunk, &at) == (ssize_t)chunk;
    wrote = wrote && vfs_fsync(fp, 0) == 0;
    const unsigned long write_kb = ktest::per_op(ktest::tb() - t0, total >> 10);
    KT_EXPECT(wrote);
    fput(fp);
    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktu", 0), 0);
    mount_delayed_free_flush();
    KT_ASSERT_EQ(kt_mount_page(source, "/ktu", "ubifs", 0, nullptr), 0);
    fp = filp_open("/ktu/lzo", 0, 0);
    KT_ASSERT(!IS_ERR(fp));
    KT_SCRATCH(u8, back, [chunk]);
    bool same = true;
    at = 0;
    for (unsigned done = 0; done < total; done += chunk)
        same = same && kernel_read(fp, back, chunk, &at) == (ssize_t)chunk && !memcmp(back, buf, chunk);
    KT_EXPECT(same);
    fput(fp);
    flush_delayed_fput();
    KT_EXPECT_EQ(boot_unlink("/ktu/lzo"), 0);
    KT_EXPECT_EQ(boot_umount("/ktu", 0), 0);
    mount_delayed_free_flush();
    (void)boot_rmdir("/ktu");
    printk("bench: ubifs sequential write with lzo per KB %lu instructions\n", write_kb);
}

// Guest instructions of the index, journal, commit and collector paths on
// the mounted fixture volume (no compression): an idle commit, a commit
// with only the root znode dirty, a cached lookup in a three-level index,
// a budget on the fast path, a commit after 1,000 creates, the collection
// of a LEB of 30 live 4 KiB data nodes, and the journal write of one 4 KiB
// block with the flash's programs switched off (the test flash's cut
// state drops them; the UBI and MTD calls stay in the figure). Each row
// checks what it did.
KTEST_MANUAL(ubifs_bench, commit_lookup_budget_gc_and_journal)
{
    fixture t;
    KT_ASSERT_EQ(t.attach(), 0);
    char source[32];
    snprintf(source, sizeof(source), "ubi%d:rootfs", t.ubi_num);
    (void)boot_mkdir("/ktu", 0755);
    char opts[16];
    (void)strscpy(opts, "compr=none", sizeof(opts));
    KT_ASSERT_EQ(kt_mount_page(source, "/ktu", "ubifs", 0, opts), 0);
    file *root = filp_open("/ktu", 0, 0);
    KT_ASSERT(!IS_ERR(root));
    auto *c = static_cast<ubifs_fs_info *>(file_inode(root)->i_sb->s_fs_info);
    KT_EXPECT_EQ(ubifs_commit_run(c), 0);

    // Idle commits: nothing written, the commit number stays.
    const unsigned long long cmt_no = c->cmt_no;
    const u32 programs = t.f->programs;
    bool idle_ok = true;
    const unsigned long idle = ktest::smallest_per_op(5, 4, [&] { idle_ok = idle_ok && !ubifs_commit_run(c); });
    KT_EXPECT(idle_ok);
    KT_EXPECT_EQ(c->cmt_no, cmt_no);
    KT_EXPECT_EQ(t.f->programs, programs);

    // Only the root dirty: one index node, the LPT and the masters.
    unsigned long best = ~0ul;
    bool root_ok = true;
    for (int batch = 0; batch < 5; batch++) {
        mutex_lock(&c->tnc_mutex);
        root_ok = root_ok && !IS_ERR(ubifs_znode_make_dirty(c, &c->zroot));
        const int dirty = atomic_read(&c->dirty_zn_cnt);
        mutex_unlock(&c->tnc_mutex);
        root_ok = root_ok && dirty == 1;
        const unsigned long long before = c->cmt_no;
        const unsigned long t0 = ktest::tb();
        root_ok = root_ok && !ubifs_commit_run(c);
        const unsigned long dt = ktest::tb() - t0;
        root_ok = root_ok && c->cmt_no == before + 1 && !atomic_read(&c->dirty_zn_cnt);
        best = dt < best ? dt : best;
    }
    KT_EXPECT(root_ok);
    const unsigned long root_only = ktest::per_op(best, 1);

    // Files until the index has three levels, then a lookup along a
    // loaded path.
    KT_EXPECT_EQ(boot_mkdir("/ktu/many", 0755), 0);
    char name[40];
    int made = 0;
    u32 inum = 0;
    while (c->zroot.znode->level < 2 && made < 400) {
        for (int i = 0; i < 20; i++, made++) {
            snprintf(name, sizeof(name), "/ktu/many/f%d", made);
            file *f = filp_open(name, (int)(open_creat | open_read_write), 0644);
            KT_ASSERT(!IS_ERR(f));
            inum = (u32)file_inode(f)->i_ino;
            fput(f);
        }
        flush_delayed_fput();
        KT_ASSERT_EQ(ubifs_commit_run(c), 0);
    }
    const int levels = c->zroot.znode->level + 1;
    KT_EXPECT_EQ(levels, 3);
    ubifs_key key;
    ino_key_init(&key, inum);
    KT_SCRATCH(u8, node, [UBIFS_MAX_INO_NODE_SZ]);
    KT_EXPECT_EQ(ubifs_tnc_read_leaf(c, &key, node, nullptr, nullptr), 0);
    bool found = true;
    mutex_lock(&c->tnc_mutex);
    const unsigned long lookup = ktest::smallest_per_op(5, 16, [&] {
        znode *zn = nullptr;
        int n = -1;
        found = found && ubifs_tnc_find_level0(c, &key, &zn, &n) == 1 && keys_eq(&zn->zbranch[n].key, &key);
    });
    mutex_unlock(&c->tnc_mutex);
    KT_EXPECT(found);

    // A budget for a new page with room to spare; released untimed.
    best = ~0ul;
    bool budgeted = true;
    for (int i = 0; i < 16; i++) {
        ubifs_budget_request req = {};
        req.new_page = 1;
        const unsigned long t0 = ktest::tb();
        const int err = ubifs_budget_acquire(c, &req);
        const unsigned long dt = ktest::tb() - t0;
        budgeted = budgeted && !err;
        if (!err)
            ubifs_budget_release(c, &req);
        best = dt < best ? dt : best;
    }
    KT_EXPECT(budgeted);
    const unsigned long budget = ktest::per_op(best, 1);

    // 1,000 creates, then the commit that writes their index (a sync
    // would commit them itself).
    for (int i = 0; i < 1000; i++, made++) {
        snprintf(name, sizeof(name), "/ktu/many/f%d", made);
        file *f = filp_open(name, (int)(open_creat | open_read_write), 0644);
        KT_ASSERT(!IS_ERR(f));
        fput(f);
    }
    flush_delayed_fput();
    const int dirty_zn = atomic_read(&c->dirty_zn_cnt);
    KT_EXPECT(dirty_zn > 100);
    unsigned long t0 = ktest::tb();
    KT_EXPECT_EQ(ubifs_commit_run(c), 0);
    const unsigned long commit_1000 = ktest::per_op(ktest::tb() - t0, 1);
    KT_EXPECT_EQ(atomic_read(&c->dirty_zn_cnt), 0);

    // A file of 64 blocks; a LEB that holds 30 of them and nothing else
    // is collected into the collector's head.
    constexpr int blocks = 64;
    KT_SCRATCH(u8, data, [UBIFS_BLOCK_SIZE]);
    file *fp = filp_open("/ktu/gc", (int)(open_creat | open_read_write), 0644);
    KT_ASSERT(!IS_ERR(fp));
    loff_t at = 0;
    bool wrote = true;
    for (int b = 0; b < blocks; b++) {
        for (int i = 0; i < UBIFS_BLOCK_SIZE; i++)
            data[i] = (u8)(i * 3 + b);
        wrote = wrote && kernel_write(fp, data, sizeof(data), &at) == (ssize_t)sizeof(data);
    }
    wrote = wrote && vfs_fsync(fp, 0) == 0;
    KT_EXPECT(wrote);
    inode *gin = file_inode(fp);
    const u32 ginum = (u32)gin->i_ino;
    int where[blocks];
    KT_SCRATCH(u8, dn, [UBIFS_MAX_DATA_NODE_SZ]);
    for (int b = 0; b < blocks; b++) {
        ubifs_key k;
        data_key_init(&k, ginum, (u32)b);
        int offs = 0;
        where[b] = -1;
        KT_EXPECT_EQ(ubifs_tnc_read_leaf(c, &k, dn, &where[b], &offs), 0);
    }
    int victim = -1;
    for (int b = 0; b < blocks && victim < 0; b++) {
        int cnt = 0;
        for (int d = 0; d < blocks; d++)
            cnt += where[d] == where[b];
        ubifs_leb_props lp;
        if (cnt == 30 && !ubifs_lprops_read_one(c, where[b], &lp) &&
            c->leb_size - lp.free - lp.dirty == 30 * UBIFS_MAX_DATA_NODE_SZ)
            victim = where[b];
    }
    KT_ASSERT(victim >= 0);
    ubifs_write_buffer *gcw = &c->journal_heads[UBIFS_GC_HEAD].wbuf;
    KT_ASSERT(gcw->lnum != victim && c->gc_lnum != victim);
    ubifs_leb_props lp;
    KT_ASSERT_EQ(ubifs_lprops_read_one(c, victim, &lp), 0);
    down_write(&c->commit_sem);
    mutex_lock(&gcw->io_mutex);
    t0 = ktest::tb();
    const int gc = ubifs_gc_leb(c, &lp);
    const unsigned long collect = ktest::per_op(ktest::tb() - t0, 1);
    mutex_unlock(&gcw->io_mutex);
    up_write(&c->commit_sem);
    KT_EXPECT(gc >= 0);
    int moved = 0, same = 0;
    for (int b = 0; b < blocks; b++) {
        ubifs_key k;
        data_key_init(&k, ginum, (u32)b);
        int lnum = -1, offs = 0;
        KT_EXPECT_EQ(ubifs_tnc_read_leaf(c, &k, dn, &lnum, &offs), 0);
        auto *d = reinterpret_cast<ubifs_data_node *>(dn);
        bool ok = le32_to_cpu(d->size) == UBIFS_BLOCK_SIZE;
        for (int i = 0; ok && i < UBIFS_BLOCK_SIZE; i++)
            ok = d->data[i] == (u8)(i * 3 + b);
        same += ok;
        moved += where[b] == victim && lnum != victim;
    }
    KT_EXPECT_EQ(moved, 30);
    KT_EXPECT_EQ(same, blocks);
    KT_ASSERT_EQ(ubifs_lprops_read_one(c, victim, &lp), 0);
    KT_EXPECT_EQ(lp.free, c->leb_size);

    // The journal write of one block, flash programs switched off.
    KT_SCRATCH(u8, block, [UBIFS_BLOCK_SIZE]);
    for (int i = 0; i < UBIFS_BLOCK_SIZE; i++)
        block[i] = (u8)(i * 11);
    best = ~0ul;
    bool journaled = true;
    t.f->cut = true;
    for (int i = 0; i < 8; i++) {
        ubifs_key k;
        data_key_init(&k, ginum, (u32)(blocks + i));
        t0 = ktest::tb();
        journaled = journaled && !ubifs_journal_write_data(c, gin, &k, block, UBIFS_BLOCK_SIZE);
        const unsigned long dt = ktest::tb() - t0;
        best = dt < best ? dt : best;
    }
    t.f->cut = false;
    KT_EXPECT(journaled);
    const unsigned long journal = ktest::per_op(best, 1);
    {
        // Every block is indexed as an uncompressed node (its bytes were
        // never programmed, so only the index is looked at).
        int indexed = 0;
        mutex_lock(&c->tnc_mutex);
        for (int i = 0; i < 8; i++) {
            ubifs_key k;
            data_key_init(&k, ginum, (u32)(blocks + i));
            znode *zn = nullptr;
            int n = -1;
            indexed += ubifs_tnc_find_level0(c, &k, &zn, &n) == 1 &&
                       zn->zbranch[n].len == UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE;
        }
        mutex_unlock(&c->tnc_mutex);
        KT_EXPECT_EQ(indexed, 8);
    }
    fput(fp);
    fput(root);
    flush_delayed_fput();
    KT_EXPECT_EQ(boot_umount("/ktu", 0), 0);
    mount_delayed_free_flush();
    (void)boot_rmdir("/ktu");
    printk("bench: ubifs idle commit %lu instructions, commit with only the root dirty %lu, commit after 1000 "
           "creates %lu (%d dirty znodes)\n",
           idle, root_only, commit_1000, dirty_zn);
    printk("bench: ubifs lookup of a cached key in a %d-level index %lu instructions, budget on the fast path %lu, "
           "journal write of a 4 KiB block without a flash write %lu, collection of a LEB of 30 live 4 KiB data "
           "nodes %lu\n",
           levels, lookup, budget, journal, collect);
}
