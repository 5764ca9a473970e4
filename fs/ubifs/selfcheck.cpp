// The debugging layer: the check and emulation switches (global and per
// volume, in debugfs), the synced-size, directory and free-space checks,
// and the power-cut emulation of the LEB-changing calls.
#include "ubifs.h"
#include <morvu/bug.h>
#include <morvu/debugfs.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/jiffies.h>
#include <morvu/random.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/stat.h>
#include <morvu/uaccess.h>
#include <morvu/sched.h>
#include <morvu/string.h>

// Static zero initialisation leaves the global switches off. Each one applies to all volumes at
// once, because on() ORs it with the volume's own switch.
constinit ubifs_debug_info ubifs_dbg_global = {};

namespace {

// Null before ubifs_debugfs_global_init and after ubifs_debugfs_global_exit, and an error pointer
// if the directory could not be created, so ubifs_debugfs_fs_init tests it with IS_ERR_OR_NULL.
constinit dentry *dfs_rootdir;

// The values index flag_names, so both lists must keep the same order. F_RO_ERROR comes after the
// switches that also exist globally, which lets it serve as the size of global_files and as the
// bound of the loop that creates them.
enum flag_id { F_GEN, F_INDEX, F_ORPH, F_LPROPS, F_FS, F_RCVRY, F_RO_ERROR, F_CNT };
constexpr const char *flag_names[] = {"chk_general", "chk_index", "chk_orphans", "chk_lprops",
                                      "chk_fs",      "tst_recovery", "ro_error"};

// An id without a case of its own reads tst_rcvry. F_RO_ERROR is not kept in ubifs_debug_info, so
// callers must deal with it before coming here.
bool flag_get(const ubifs_debug_info *d, int id)
{
    switch (id) {
    case F_GEN:
        return d->chk_gen;
    case F_INDEX:
        return d->chk_index;
    case F_ORPH:
        return d->chk_orph;
    case F_LPROPS:
        return d->chk_lprops;
    case F_FS:
        return d->chk_fs;
    default:
        return d->tst_rcvry;
    }
}

// The mirror of flag_get with the same fallback: an unlisted id writes tst_rcvry, so a new switch
// needs a case in both functions.
void flag_set(ubifs_debug_info *d, int id, bool v)
{
    switch (id) {
    case F_GEN:
        d->chk_gen = v;
        break;
    case F_INDEX:
        d->chk_index = v;
        break;
    case F_ORPH:
        d->chk_orph = v;
        break;
    case F_LPROPS:
        d->chk_lprops = v;
        break;
    case F_FS:
        d->chk_fs = v;
        break;
    default:
        d->tst_rcvry = v;
        break;
    }
}

// Clearing a volume's switch does not stop a check while the global one is set. A null c, or a
// volume without debugging state, falls back to the global switches alone.
bool on(const ubifs_fs_info *c, int id)
{
    return flag_get(&ubifs_dbg_global, id) || (c && c->dbg && flag_get(c->dbg, id));
}

// A debugfs file's private word: the file system (null for the global
// files) and the file's number, packed into a small record per file.
struct dfs_file {
    ubifs_fs_info *c;
    int id;
};

// Returns 1, 0 or a negative error. The first character alone decides, so "1\n" as echo sends it
// gives 1, and so does "10". At most 7 bytes are copied, and an empty write gives -EINVAL before
// anything is copied.
int parse_flag(const char __user *ubuf, size_t count)
{
    char b[8];
    size_t n = count < 7 ? count : 7;
    if (!n)
        return -EINVAL;
    if (_copy_from_user(b, ubuf, n))
        return -EFAULT;
    if (b[0] == '1')
        return 1;
    if (b[0] == '0')
        return 0;
    return -EINVAL;
}

// Yields "1\n" or "0\n". simple_read_from_buffer advances *ppos, so a reader such as cat gets the
// two bytes first and end of file on its next read.
ssize_t flag_read(file *f, char *ubuf, size_t count, loff_t *ppos)
{
    auto *df = static_cast<dfs_file *>(file_inode(f)->i_private);
    bool v;
    // ro_error lives in the volume itself and has no global file, so df->c is set whenever this id
    // is seen.
    if (df->id == F_RO_ERROR)
        v = df->c->ro_error;
    else
        v = flag_get(df->c ? df->c->dbg : &ubifs_dbg_global, df->id);
    char text[2] = {v ? '1' : '0', '\n'};
    return simple_read_from_buffer(ubuf, count, ppos, text, 2);
}

// A rejected value leaves the switch as it was. On success the full count is returned, even if
// parse_flag looked at fewer bytes, so the writer does not send the remainder as a second write.
ssize_t flag_write(file *f, const char *ubuf, size_t count, loff_t *)
{
    auto *df = static_cast<dfs_file *>(file_inode(f)->i_private);
    int v = parse_flag(ubuf, count);
    if (v < 0)
        return v;
    if (df->id == F_RO_ERROR)
        df->c->ro_error = v;
    else
        flag_set(df->c ? df->c->dbg : &ubifs_dbg_global, df->id, v);
    return static_cast<ssize_t>(count);
}

ssize_t trigger_read(file *, char *, size_t, loff_t *) { return -EINVAL; }

// The numbers start at 100 to stay clear of the flag ids, since both kinds share the id field of
// dfs_file.
enum { T_LPROPS = 100, T_BUDG, T_TNC };

// The write itself is the command: the data is neither read nor checked, and any content starts
// the dump chosen by the file's id.
ssize_t trigger_write(file *f, const char *, size_t count, loff_t *)
{
    auto *df = static_cast<dfs_file *>(file_inode(f)->i_private);
    ubifs_fs_info *c = df->c;
    if (df->id == T_LPROPS) {
        ubifs_dump_all_leb_props(c);
    } else if (df->id == T_BUDG) {
        ubifs_dump_budget_info(c, &c->bi);
    } else {
        // The dump goes through the in-memory index tree, which tnc_mutex keeps from changing
        // meanwhile.
        mutex_lock(&c->tnc_mutex);
        ubifs_tnc_dump(c);
        mutex_unlock(&c->tnc_mutex);
    }
    return static_cast<ssize_t>(count);
}

const file_operations flag_fops = {
    .llseek = no_llseek,
    .read = flag_read,
    .write = flag_write,
    .open = nonseekable_open,
};

const file_operations trigger_fops = {
    .llseek = no_llseek,
    .read = trigger_read,
    .write = trigger_write,
    .open = nonseekable_open,
};

// debugfs keeps pointers to these records as the files' private data, so they need static storage
// rather than a place on the stack of the init function.
constinit dfs_file global_files[F_RO_ERROR] = {};

// The records of a volume's files live with its debugging state.
struct volume_files {
    // Slots 0 to F_CNT - 1 hold the flag files and the last three the dump triggers. With F_CNT at
    // 7 that makes ten records, the triggers in slots 7 to 9.
    dfs_file f[F_CNT + 3];
};

// True in about n of m calls: the remainder plus one lies in 1..m. For chance(19, 20) the values 1
// to 19 give true and 20 gives false.
bool chance(unsigned n, unsigned m) { return (prandom_u32() % m) + 1 <= n; }

// Decides whether the current call is the one at which power fails. A delay, chosen once per
// volume, has to run out first; after that each call rolls odds that depend on the area lnum
// belongs to. On true, pc_happened is set, and the emulation wrappers refuse all later calls.
bool power_cut_emulated(ubifs_fs_info *c, int lnum, int write)
{
    ubifs_debug_info *d = c->dbg;
    ubifs_assert(c, ubifs_dbg_is_tst_rcvry(c));
    // Zero means that no delay has been chosen yet. Half of the runs get no delay, a quarter wait
    // for a time and a quarter for a number of calls.
    if (!d->pc_cnt) {
        if (chance(1, 2)) {
            if (chance(1, 2)) {
                // The delay falls between 0 and 59999 milliseconds. It is turned into an absolute
                // jiffies value, which is what time_before compares with below.
                unsigned long ms = prandom_u32() % 60000;
                d->pc_delay = 1;
                d->pc_timeout = jiffies + msecs_to_jiffies(static_cast<unsigned>(ms));
                ubifs_warn(c, "failing after %lums", ms);
            } else {
                d->pc_delay = 2;
                d->pc_cnt_max = prandom_u32() % 10000;
                ubifs_warn(c, "failing after %lu calls", static_cast<unsigned long>(d->pc_cnt_max));
            }
        }
        // Set whatever was chosen above, even when there is no delay, so that the choice is made
        // just once.
        d->pc_cnt = 1;
    }
    if (d->pc_delay == 1 && time_before(jiffies, d->pc_timeout))
        return false;
    // The counter starts at 1. With pc_cnt_max at 5 the first four calls return here and the fifth
    // compares 5 < 5 and goes on to the odds. The wrappers that ask before and after their
    // operation use up two counts each.
    if (d->pc_delay == 2 && d->pc_cnt++ < d->pc_cnt_max)
        return false;
    const char *where;
    // The fixed areas are tested first, then the heads, and what is left is told apart by bud and
    // commit state. The order matters, as a LEB takes the odds of the first branch it matches.
    if (lnum == UBIFS_SB_LNUM) {
        // A write must lose two rolls to fail, here 1/2 times 1/20, or one in 40, while an unmap
        // or map fails one time in 20.
        if (write && chance(1, 2))
            return false;
        if (chance(19, 20))
            return false;
        where = "failing in super block LEB %d";
    } else if (lnum == UBIFS_MST_LNUM || lnum == UBIFS_MST_LNUM + 1) {
        if (chance(19, 20))
            return false;
        where = "failing in master LEB %d";
    } else if (lnum >= UBIFS_LOG_LNUM && lnum <= c->log_last_lnum) {
        // Log writes are frequent and get long odds: 1/100 times 1/400 makes one failure in 40000,
        // against one in 400 for unmap and map.
        if (write && chance(99, 100))
            return false;
        if (chance(399, 400))
            return false;
        where = "failing in log LEB %d";
    } else if (lnum >= c->lpt_first && lnum <= c->lpt_last) {
        // For a write, 1/8 times 1/20 gives one failure in 160.
        if (write && chance(7, 8))
            return false;
        if (chance(19, 20))
            return false;
        where = "failing in LPT LEB %d";
    } else if (lnum >= c->orph_first && lnum <= c->orph_last) {
        if (write && chance(1, 2))
            return false;
        if (chance(9, 10))
            return false;
        where = "failing in orphan LEB %d";
    } else if (lnum == c->ihead_lnum) {
        if (chance(99, 100))
            return false;
        where = "failing in index head LEB %d";
    } else if (c->journal_heads && lnum == c->journal_heads[UBIFS_GC_HEAD].wbuf.lnum) {
        // journal_heads is tested for null in the condition, so calls made before the heads exist
        // go on to the later branches.
        if (chance(9, 10))
            return false;
        where = "failing in GC head LEB %d";
    } else if (write && !RB_EMPTY_ROOT(&c->buds) && !ubifs_search_bud(c, lnum)) {
        // Taken for writes while the volume has buds and lnum is not among them. Unmaps and maps
        // go on to the two commit cases instead.
        if (chance(19, 20))
            return false;
        where = "failing in non-bud LEB %d";
    } else if (c->cmt_state == COMMIT_RUNNING_BG || c->cmt_state == COMMIT_RUNNING_NEEDED) {
        // While a commit runs, a cut is ten times as likely as in the last branch, one in 1000
        // against one in 10000.
        if (chance(999, 1000))
            return false;
        where = "failing in bud LEB %d commit running";
    } else {
        if (chance(9999, 10000))
            return false;
        where = "failing in bud LEB %d commit not running";
    }
    // Each branch that did not return has set where to a format with a single %d for the LEB
    // number, and a new branch must do the same.
    ubifs_warn(c, where, lnum);
    // From here on the wrappers return -EROFS without calling UBI, so flash stays as the cut left
    // it.
    d->pc_happened = 1;
    ubifs_warn(c, "========== Power cut emulated ==========");
    dump_stack();
    return true;
}

} // namespace

bool ubifs_dbg_is_chk_gen(const ubifs_fs_info *c) { return on(c, F_GEN); }
bool ubifs_dbg_is_chk_index(const ubifs_fs_info *c) { return on(c, F_INDEX); }
bool ubifs_dbg_is_chk_orph(const ubifs_fs_info *c) { return on(c, F_ORPH); }
bool ubifs_dbg_is_chk_lprops(const ubifs_fs_info *c) { return on(c, F_LPROPS); }
bool ubifs_dbg_is_tst_rcvry(const ubifs_fs_info *c) { return on(c, F_RCVRY); }

// One allocation holds the debugging state with the volume's debugfs records right behind it. The
// zeroing matters: it leaves all switches off, pc_cnt at the value for "no delay chosen" and
// dfs_dir null.
int ubifs_debug_state_alloc(ubifs_fs_info *c)
{
    c->dbg = static_cast<ubifs_debug_info *>(kzalloc(sizeof(ubifs_debug_info) + sizeof(volume_files), GFP_KERNEL));
    return c->dbg ? 0 : -ENOMEM;
}

// The debugfs records go with the state, so ubifs_debugfs_fs_exit has to remove the files before
// this runs. The cleared pointer makes on() fall back to the global switches.
void ubifs_debug_state_free(ubifs_fs_info *c)
{
    kfree(c->dbg);
    c->dbg = nullptr;
}

// Passes the write to UBI until a power cut is emulated. For the failing call it spoils a stretch
// of the data, writes the buffer up to the end of that stretch and reports -EROFS.
int ubifs_emul_leb_write(ubifs_fs_info *c, int lnum, const void *buf, int offs, int len)
{
    if (c->dbg->pc_happened)
        return -EROFS;
    if (!power_cut_emulated(c, lnum, 1))
        return ubi_leb_write(c->ubi_volume, lnum, buf, offs, len);
    // The buffer is the caller's; the torn write shows in it as on flash.
    u8 *p = static_cast<u8 *>(const_cast<void *>(buf));
    // The damage starts at a random byte and runs to the end of its max_write_size unit, cut off
    // at len. With len 4096 and units of 2048, from = 100 gives to = 2048, so the second unit is
    // not written at all; from = 2500 gives to = 4096.
    unsigned from = prandom_u32() % static_cast<unsigned>(len);
    unsigned to = ALIGN(from + 1, static_cast<unsigned>(c->max_write_size));
    if (to > static_cast<unsigned>(len))
        to = static_cast<unsigned>(len);
    // One choice for the whole stretch: it looks either like erased flash or like garbage.
    bool ff = chance(1, 2);
    for (unsigned i = from; i < to; i++)
        p[i] = ff ? 0xFF : static_cast<u8>(prandom_u32());
    ubifs_warn(c, "filled bytes %u-%u with %s", from, to - 1, ff ? "0xFFs" : "random data");
    ubifs_warn(c, "actually write %d bytes to LEB %d:%d (the buffer was corrupted)", static_cast<int>(to), lnum, offs);
    int err = ubi_leb_write(c->ubi_volume, lnum, buf, offs, static_cast<int>(to));
    // An error from UBI takes precedence. Otherwise the caller gets -EROFS although the first
    // bytes did reach the flash.
    return err ? err : -EROFS;
}

// The cut is rolled once before and once after the change, so the LEB ends up with its old or its
// new contents, not a mixture. -EROFS therefore does not tell the caller that nothing changed.
int ubifs_emul_leb_change(ubifs_fs_info *c, int lnum, const void *buf, int len)
{
    if (c->dbg->pc_happened || power_cut_emulated(c, lnum, 1))
        return -EROFS;
    int err = ubi_leb_change(c->ubi_volume, lnum, buf, len);
    if (err)
        return err;
    return power_cut_emulated(c, lnum, 1) ? -EROFS : 0;
}

// Rolls before and after as in ubifs_emul_leb_change, but passes 0 for write, which skips the
// extra rolls that make writes less likely to fail.
int ubifs_emul_leb_unmap(ubifs_fs_info *c, int lnum)
{
    if (c->dbg->pc_happened || power_cut_emulated(c, lnum, 0))
        return -EROFS;
    int err = ubi_leb_unmap(c->ubi_volume, lnum);
    if (err)
        return err;
    return power_cut_emulated(c, lnum, 0) ? -EROFS : 0;
}

// Works as ubifs_emul_leb_unmap does: after -EROFS the LEB may or may not have been mapped.
int ubifs_emul_leb_map(ubifs_fs_info *c, int lnum)
{
    if (c->dbg->pc_happened || power_cut_emulated(c, lnum, 0))
        return -EROFS;
    int err = ubi_leb_map(c->ubi_volume, lnum);
    if (err)
        return err;
    return power_cut_emulated(c, lnum, 0) ? -EROFS : 0;
}

// Returns 0 when the sizes agree, when the switch is off and for anything but a regular file, and
// -EINVAL on a mismatch.
int ubifs_check_synced_size(const ubifs_fs_info *c, inode *in)
{
    struct ubifs_inode *ui = ubifs_inode(in);
    if (!ubifs_dbg_is_chk_gen(c) || !S_ISREG(in->i_mode))
        return 0;
    mutex_lock(&ui->ui_mutex);
    int err = 0;
    // The two sizes may differ while the inode is dirty, since the new size has yet to be written.
    // On a clean inode a difference means that the change would be lost.
    if (ui->ui_size != ui->synced_i_size && !ui->dirty) {
        ubifs_err(c, "ui_size is %lld, synced_i_size is %lld, but inode is clean", static_cast<long long>(ui->ui_size),
                  static_cast<long long>(ui->synced_i_size));
        ubifs_err(c, "i_ino %lu, i_mode %#x, i_size %lld", in->i_ino, in->i_mode, static_cast<long long>(in->i_size));
        dump_stack();
        err = -EINVAL;
    }
    mutex_unlock(&ui->ui_mutex);
    return err;
}

// Recomputes a directory's size and link count from its entries in the index and compares them
// with the inode. One that holds two files and one subdirectory must have nlink 3 and a size of
// UBIFS_INO_NODE_SZ plus three entry sizes.
int ubifs_check_dir(ubifs_fs_info *c, const inode *dir)
{
    if (!S_ISDIR(dir->i_mode) || !ubifs_dbg_is_chk_gen(c))
        return 0;
    unsigned long long size = UBIFS_INO_NODE_SZ;
    // An empty directory has two links, its entry in the parent and its own "."; each subdirectory
    // adds one through its "..".
    unsigned int nlink = 2;
    ubifs_key key;
    lowest_dent_key(&key, static_cast<u32>(dir->i_ino));
    // The previous entry stays allocated because the next lookup is given a pointer to its name.
    // The name is needed beside the key, as entries whose names hash alike share a key.
    ubifs_dent_node *prev = nullptr;
    int err;
    // The loop ends on an error from the lookup. -ENOENT is the regular end, meaning no entry
    // follows; other errors are returned after the last entry is freed.
    for (;;) {
        ubifs_dent_node *dent = ubifs_tnc_entry_after(c, &key, prev ? reinterpret_cast<const char *>(prev->name) : "",
                                                      prev ? le16_to_cpu(prev->nlen) : 0);
        if (IS_ERR(dent)) {
            err = static_cast<int>(PTR_ERR(dent));
            break;
        }
        size += ubifs_entry_size(le16_to_cpu(dent->nlen));
        if (dent->type == UBIFS_ITYPE_DIR)
            nlink++;
        // The older entry can go now, as the lookup that used its name is done.
        kfree(prev);
        prev = dent;
        key_read(dent->key, &key);
    }
    kfree(prev);
    if (err != -ENOENT)
        return err;
    if (static_cast<unsigned long long>(dir->i_size) != size) {
        ubifs_err(c, "directory inode %lu has size %llu, but calculated size is %llu", dir->i_ino,
                  static_cast<unsigned long long>(dir->i_size), size);
        ubifs_inode_dump(c, dir);
        dump_stack();
        return -EINVAL;
    }
    if (dir->i_nlink != nlink) {
        ubifs_err(c, "directory inode %lu has nlink %u, but calculated nlink is %u", dir->i_ino, dir->i_nlink, nlink);
        ubifs_inode_dump(c, dir);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

namespace {

long long free_space_unfreeable(ubifs_fs_info *c)
{
    int saved = c->freeable_cnt;
    c->freeable_cnt = 0;
    long long free = ubifs_free_space_get(c);
    c->freeable_cnt = saved;
    return free;
}

} // namespace

// Takes the snapshot that a later ubifs_check_space_info compares with. The comparison uses
// saved_free alone; the other copies are there to be printed when it fails.
void ubifs_save_space_info(ubifs_fs_info *c)
{
    ubifs_debug_info *d = c->dbg;
    d->saved_lst = c->lst;
    d->saved_bi = c->bi;
    d->saved_idx_gc_cnt = c->idx_gc_cnt;
    d->saved_free = free_space_unfreeable(c);
}

// Must follow a ubifs_save_space_info on the same volume. Equal free space returns 0; otherwise
// the saved and the current figures are dumped one after the other and -EINVAL is returned.
int ubifs_check_space_info(ubifs_fs_info *c)
{
    ubifs_debug_info *d = c->dbg;
    long long free = free_space_unfreeable(c);
    if (free == d->saved_free)
        return 0;
    ubifs_err(c, "free space changed from %lld to %lld", d->saved_free, free);
    ubifs_msg(c, "saved lprops statistics dump");
    ubifs_dump_lprops_totals(&d->saved_lst);
    ubifs_msg(c, "saved budgeting info dump");
    ubifs_dump_budget_info(c, &d->saved_bi);
    ubifs_msg(c, "saved idx_gc_cnt %d", d->saved_idx_gc_cnt);
    ubifs_msg(c, "current lprops statistics dump");
    ubifs_dump_lprops_totals(&c->lst);
    ubifs_msg(c, "current budgeting info dump");
    ubifs_dump_budget_info(c, &c->bi);
    dump_stack();
    return -EINVAL;
}

// Returns nothing, as the volume works without its debugfs files. It needs the state from
// ubifs_debug_state_alloc, since the records it hands to debugfs live there.
void ubifs_debugfs_fs_init(ubifs_fs_info *c)
{
    ubifs_debug_info *d = c->dbg;
    if (IS_ERR_OR_NULL(dfs_rootdir) || !d)
        return;
    // Device 0 and volume 3 give "ubi0_3", which keeps the directories of several volumes apart.
    snprintf(d->dfs_dir_name, sizeof(d->dfs_dir_name), "ubi%d_%d", c->volume_info.ubi_num, c->volume_info.vol_id);
    d->dfs_dir = debugfs_create_dir(d->dfs_dir_name, dfs_rootdir);
    if (IS_ERR_OR_NULL(d->dfs_dir)) {
        // An error pointer must not stay here, because ubifs_debugfs_fs_exit takes any non-null
        // value for a directory to remove.
        d->dfs_dir = nullptr;
        return;
    }
    // The records start directly behind the state, in the extra space that ubifs_debug_state_alloc
    // asked for.
    auto *vf = reinterpret_cast<volume_files *>(d + 1);
    static constexpr struct {
        const char *name;
        int id;
    } triggers[] = {{"dump_lprops", T_LPROPS}, {"dump_budg", T_BUDG}, {"dump_tnc", T_TNC}};
    for (int i = 0; i < 3; i++) {
        // Each record is filled in before its file is created, as the file can be opened as soon
        // as it exists.
        vf->f[F_CNT + i] = {c, triggers[i].id};
        (void)debugfs_create_file(triggers[i].name, 0200, d->dfs_dir, &vf->f[F_CNT + i], &trigger_fops);
    }
    for (int i = 0; i < F_CNT; i++) {
        vf->f[i] = {c, i};
        (void)debugfs_create_file(flag_names[i], 0600, d->dfs_dir, &vf->f[i], &flag_fops);
    }
}

// Can be called twice or without a directory: dfs_dir is null in those cases and nothing happens.
// It belongs before ubifs_debug_state_free.
void ubifs_debugfs_fs_exit(ubifs_fs_info *c)
{
    if (c->dbg && c->dbg->dfs_dir) {
        debugfs_remove(c->dbg->dfs_dir);
        c->dbg->dfs_dir = nullptr;
    }
}

void ubifs_debugfs_global_init()
{
    dfs_rootdir = debugfs_create_dir("ubifs", nullptr);
    if (IS_ERR_OR_NULL(dfs_rootdir))
        return;
    // Stops before F_RO_ERROR, which is the state of one volume. The null file system in each
    // record sends flag_read and flag_write to ubifs_dbg_global.
    for (int i = 0; i < F_RO_ERROR; i++) {
        global_files[i] = {nullptr, i};
        (void)debugfs_create_file(flag_names[i], 0600, dfs_rootdir, &global_files[i], &flag_fops);
    }
}

void ubifs_debugfs_global_exit()
{
    // debugfs_remove ignores null and error pointers, so a failed init needs no test here. After
    // the reset, ubifs_debugfs_fs_init returns early.
    debugfs_remove(dfs_rootdir);
    dfs_rootdir = nullptr;
}

namespace {

// A leaf as flash holds it, without the key check of a leaf read.
int leaf_read_raw(ubifs_fs_info *c, const zbranch *zbr, void *node)
{
    // If the LEB has a write buffer, the node may still sit in memory, wholly or in part, and must
    // be read through that buffer; otherwise flash has all of it.
    ubifs_write_buffer *wbuf = ubifs_bud_wbuf(c, zbr->lnum);
    int type = key_type(&zbr->key);
    return wbuf ? ubifs_node_read(wbuf, node, type, zbr->len, zbr->lnum, zbr->offs)
                : ubifs_node_read_flash(c, node, type, zbr->len, zbr->lnum, zbr->offs);
}

// Compares the key stored in the entry with the one its index branch holds, and reports a
// difference with both keys and a dump. which names the entry in the message.
bool entry_has_key(ubifs_fs_info *c, const ubifs_dent_node *dent, const zbranch *zbr, const char *which)
{
    ubifs_key key;
    key_read(dent->key, &key);
    if (keys_eq(&key, &zbr->key))
        return true;
    char b1[48], b2[48];
    ubifs_err(c, "%s entry at %d:%d has key %s", which, zbr->lnum, zbr->offs,
              ubifs_format_key(c, &key, b1, sizeof(b1)));
    ubifs_err(c, "but it should have key %s according to tnc", ubifs_format_key(c, &zbr->key, b2, sizeof(b2)));
    ubifs_node_dump(c, dent);
    return false;
}

} // namespace

// Two entries with the same key must be ordered by name. Returns 0 if they are, 1 if the order or
// a key is wrong, and a negative error if the nodes could not be read or validated. Callers must
// keep the last two apart.
int ubifs_check_key_order(ubifs_fs_info *c, const zbranch *zbr1, const zbranch *zbr2)
{
    ubifs_assert(c, !keys_cmp(&zbr1->key, &zbr2->key));
    // The buffers have the size of the largest entry node, and GFP_NOFS keeps the allocation from
    // calling back into the file system while index locks are held.
    auto *dent1 = static_cast<ubifs_dent_node *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    auto *dent2 = static_cast<ubifs_dent_node *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    int err = -ENOMEM;
    if (!dent1 || !dent2)
        goto out;
    // Each step runs only if the one before it succeeded. Both entries are validated before their
    // name lengths are used in the comparison.
    err = leaf_read_raw(c, zbr1, dent1);
    if (!err)
        err = ubifs_entry_node_validate(c, dent1);
    if (!err)
        err = leaf_read_raw(c, zbr2, dent2);
    if (!err)
        err = ubifs_entry_node_validate(c, dent2);
    if (err)
        goto out;
    // Set ahead of the tests, so each exit below reports a violation unless the order proves right
    // and resets it to 0.
    err = 1;
    if (!entry_has_key(c, dent1, zbr1, "1st") || !entry_has_key(c, dent2, zbr2, "2nd"))
        goto out;
    {
        int nlen1 = le16_to_cpu(dent1->nlen), nlen2 = le16_to_cpu(dent2->nlen);
        // Bytes are compared up to the shorter length, and on a tie the shorter name must come
        // first. "ab" before "abc" ties on two bytes and passes as 2 < 3; the reverse order is
        // reported.
        int cmp = memcmp(dent1->name, dent2->name, nlen1 < nlen2 ? nlen1 : nlen2);
        if (cmp < 0 || (cmp == 0 && nlen1 < nlen2)) {
            err = 0;
            goto out;
        }
        char kb[48];
        if (cmp == 0 && nlen1 == nlen2)
            ubifs_err(c, "2 xent/dent nodes with the same name");
        else
            ubifs_err(c, "bad order of colliding key %s", ubifs_format_key(c, &zbr1->key, kb, sizeof(kb)));
        ubifs_msg(c, "first node at %d:%d\n", zbr1->lnum, zbr1->offs);
        ubifs_node_dump(c, dent1);
        ubifs_msg(c, "second node at %d:%d\n", zbr2->lnum, zbr2->offs);
        ubifs_node_dump(c, dent2);
    }
out:
    kfree(dent1);
    kfree(dent2);
    return err;
}

namespace {

// The number of the first rule the znode breaks, 0 when none, or an error.
int check_znode(ubifs_fs_info *c, znode *zn)
{
    // The root has no parent and is pointed to by c->zroot; any other znode is pointed to by slot
    // iip of its parent.
    znode *zp = zn->parent;
    const zbranch *zbr = zp ? &zp->zbranch[zn->iip] : &c->zroot;
    // Later rules index zbranch[0] and zbranch[child_cnt - 1], so at least one child must be
    // established first. Likewise rule 3 checks iip before zbr, which was formed from it, is read.
    if (zn->child_cnt <= 0 || zn->child_cnt > c->fanout)
        return 1;
    if (zn->level < 0)
        return 2;
    if (zn->iip < 0 || zn->iip >= c->fanout)
        return 3;
    // A zero length means that the znode has no copy on flash, which is allowed only while it is
    // dirty and waiting to be written.
    if (zbr->len == 0 && !ubifs_zn_dirty(zn))
        return 4;
    // A child is cleaned before its parent; test twice for a writer
    // cleaning them meanwhile.
    if (ubifs_zn_dirty(zn) && zp && !ubifs_zn_dirty(zp) && ubifs_zn_dirty(zn) && !ubifs_zn_dirty(zp))
        return 5;
    if (zp) {
        if (zn->level != zp->level - 1)
            return 6;
        int n;
        // Looks the branch's key up in the parent, which must find an exact match. Several slots
        // may hold that key when hashes collide, so rule 9 accepts another slot number as long as
        // the keys are equal.
        if (ubifs_znode_search(c, zp, &zbr->key, &n) != 1)
            return 7;
        if (zn->iip >= zp->child_cnt)
            return 8;
        if (n != zn->iip && !keys_eq(&zp->zbranch[n].key, &zbr->key))
            return 9;
        // Rules 10 and 11 bound the keys of the znode: the first may not be below the key of its
        // own branch, nor the last above the key of the parent's next branch. Equality passes in
        // both, as colliding keys may span two znodes.
        if (keys_cmp(&zbr->key, &zn->zbranch[0].key) > 0)
            return 10;
        if (zn->iip + 1 < zp->child_cnt &&
            keys_cmp(&zp->zbranch[zn->iip + 1].key, &zn->zbranch[zn->child_cnt - 1].key) < 0)
            return 11;
    } else if (zn != c->zroot.znode) {
        // Having no parent is the privilege of the root.
        return 12;
    }
    for (int n = 1; n < zn->child_cnt; n++) {
        int cmp = keys_cmp(&zn->zbranch[n - 1].key, &zn->zbranch[n].key);
        if (cmp > 0)
            return 13;
        if (cmp == 0) {
            // Equal neighbours are legal only for keys built from a name hash. Such a key can
            // stand for several names; an inode or data key must be unique.
            if (!is_hash_key(c, &zn->zbranch[n].key))
                return 14;
            // Only at level 0 do the branches point to the entries themselves, whose names can be
            // compared. During replay this step is skipped.
            if (zn->level == 0 && !c->replaying) {
                int err = ubifs_check_key_order(c, &zn->zbranch[n - 1], &zn->zbranch[n]);
                if (err < 0)
                    return err;
                if (err)
                    return 15;
            }
        }
    }
    for (int n = 0; n < zn->child_cnt; n++) {
        const zbranch *b = &zn->zbranch[n];
        if (!b->znode) {
            // A branch with no node in memory must have a flash address, or there would be no way
            // to reach what it points to.
            if (!b->lnum || !b->len)
                return 16;
            continue;
        }
        if (b->lnum && !b->len)
            return 17;
        if (!b->lnum && b->len)
            return 18;
        if (!b->lnum && b->offs)
            return 19;
        // The parent pointer is checked above level 0 only, since branches at level 0 do not lead
        // to further znodes.
        if (zn->level && b->znode->parent != zn)
            return 20;
    }
    return 0;
}

} // namespace

// Checks the part of the index that is in memory; nothing is loaded for it. With extra set, the
// clean and dirty znodes are also counted and compared with the volume's counters.
int ubifs_check_tnc(ubifs_fs_info *c, int extra)
{
    if (!ubifs_dbg_is_chk_index(c))
        return 0;
    ubifs_assert(c, mutex_is_locked(&c->tnc_mutex));
    if (!c->zroot.znode)
        return 0;
    long clean = 0, dirty = 0;
    znode *prev = nullptr;
    for (znode *zn = ubifs_znode_postorder_first(c->zroot.znode); zn; zn = ubifs_znode_postorder_next(zn)) {
        int err = check_znode(c, zn);
        if (err < 0)
            return err;
        // A positive result is the number of the broken rule. It is printed, and the caller sees
        // -EINVAL.
        if (err) {
            ubifs_err(c, "failed, error %d", err);
            ubifs_msg(c, "dump of the znode");
            ubifs_znode_dump(c, zn);
            if (zn->parent) {
                ubifs_msg(c, "dump of the parent znode");
                ubifs_znode_dump(c, zn->parent);
            }
            dump_stack();
            return -EINVAL;
        }
        if (extra) {
            if (ubifs_zn_dirty(zn))
                dirty++;
            else
                clean++;
        }
        // Only leaf znodes take part in the comparison across znodes, so prev stays at the last
        // leaf while the inner ones are passed.
        if (zn->level != 0)
            continue;
        // Colliding entries may sit at the end of one leaf znode and the
        // start of the next.
        if (prev && !c->replaying &&
            keys_eq(&prev->zbranch[prev->child_cnt - 1].key, &zn->zbranch[0].key)) {
            err = ubifs_check_key_order(c, &prev->zbranch[prev->child_cnt - 1], &zn->zbranch[0]);
            if (err < 0)
                return err;
            if (err) {
                ubifs_msg(c, "first znode");
                ubifs_znode_dump(c, prev);
                ubifs_msg(c, "second znode");
                ubifs_znode_dump(c, zn);
                return -EINVAL;
            }
        }
        prev = zn;
    }
    if (extra) {
        // The counters are compared after the whole tree was visited, when both sums are complete.
        if (clean != atomic_read(&c->clean_zn_cnt)) {
            ubifs_err(c, "incorrect clean_zn_cnt %ld, calculated %ld", static_cast<long>(atomic_read(&c->clean_zn_cnt)),
                      clean);
            return -EINVAL;
        }
        if (dirty != atomic_read(&c->dirty_zn_cnt)) {
            ubifs_err(c, "incorrect dirty_zn_cnt %ld, calculated %ld", static_cast<long>(atomic_read(&c->dirty_zn_cnt)),
                      dirty);
            return -EINVAL;
        }
    }
    return 0;
}

// Visits the entire index, children before their parent, and loads missing znodes from flash.
// Either callback may be null. Both run with tnc_mutex held and must not take it again. The first
// nonzero result stops the walk and is returned.
int ubifs_index_walk(ubifs_fs_info *c, ubifs_leaf_callback leaf_cb, ubifs_znode_callback znode_cb, void *priv)
{
    int err = 0;
    mutex_lock(&c->tnc_mutex);
    znode *zn = c->zroot.znode;
    if (!zn) {
        zn = ubifs_znode_load(c, &c->zroot, nullptr, 0);
        if (IS_ERR(zn)) {
            err = static_cast<int>(PTR_ERR(zn));
            goto out;
        }
    }
    // Leftmost leaf znode, loading on the way.
    for (;;) {
        // Goes down along slot 0, at the start from the root and later from each sibling that the
        // inner loop moved to.
        while (zn->level > 0) {
            znode *child = zn->zbranch[0].znode;
            if (!child) {
                child = ubifs_znode_load(c, &zn->zbranch[0], zn, 0);
                if (IS_ERR(child)) {
                    err = static_cast<int>(PTR_ERR(child));
                    goto out;
                }
            }
            zn = child;
        }
        for (;;) {
            // A large index takes long to walk, so other tasks get a chance to run at every znode.
            cond_resched();
            if (znode_cb) {
                err = znode_cb(c, zn, priv);
                if (err) {
                    ubifs_err(c, "znode checking function returned error %d", err);
                    ubifs_znode_dump(c, zn);
                    goto out_dump;
                }
            }
            // leaf_cb is called once per branch of a level 0 znode, each of which points to one
            // leaf node.
            if (leaf_cb && zn->level == 0) {
                for (int n = 0; n < zn->child_cnt; n++) {
                    zbranch *zbr = &zn->zbranch[n];
                    err = leaf_cb(c, zbr, priv);
                    if (err) {
                        ubifs_err(c, "leaf checking function returned error %d, for leaf at LEB %d:%d", err,
                                  zbr->lnum, zbr->offs);
                        goto out_dump;
                    }
                }
            }
            znode *zp = zn->parent;
            // No parent means that the root has just been handled, after everything below it. err
            // is still 0 at this point.
            if (!zp)
                goto out;
            int iip = zn->iip + 1;
            if (iip < zp->child_cnt) {
                zn = zp->zbranch[iip].znode;
                if (!zn) {
                    zn = ubifs_znode_load(c, &zp->zbranch[iip], zp, iip);
                    if (IS_ERR(zn)) {
                        err = static_cast<int>(PTR_ERR(zn));
                        goto out;
                    }
                }
                // Leaves the inner loop with zn at the next sibling, and the outer loop goes down
                // to its leftmost leaf. Without a further sibling, the parent comes next.
                break;
            }
            zn = zp;
        }
    }
out_dump:
    {
        // Reached when a callback failed. The branch that points to the znode supplies the flash
        // address, as a znode does not hold its own.
        const zbranch *zbr = zn->parent ? &zn->parent->zbranch[zn->iip] : &c->zroot;
        ubifs_msg(c, "dump of znode at LEB %d:%d", zbr->lnum, zbr->offs);
        ubifs_znode_dump(c, zn);
    }
out:
    mutex_unlock(&c->tnc_mutex);
    return err;
}

namespace {

// Adds the space the znode's index node takes on flash: a header plus one branch with key and hash
// for each child, rounded up to 8 bytes. priv points to the running total.
int index_size_add(ubifs_fs_info *c, znode *zn, void *priv)
{
    *static_cast<long long *>(priv) +=
        ALIGN(UBIFS_IDX_NODE_SZ + zn->child_cnt * (UBIFS_BRANCH_SZ + c->key_len + c->hash_len), 8);
    return 0;
}

} // namespace

// Sums the sizes of all index nodes and compares the result with the caller's figure. This reads
// the whole index, so the cost grows with the file system.
int ubifs_check_index_size(ubifs_fs_info *c, long long index_size)
{
    if (!ubifs_dbg_is_chk_index(c))
        return 0;
    long long calc = 0;
    int err = ubifs_index_walk(c, nullptr, index_size_add, &calc);
    if (err) {
        ubifs_err(c, "error %d while walking the index", err);
        return err;
    }
    if (calc != index_size) {
        ubifs_err(c, "index size check failed: calculated size is %lld, should be %lld", calc, index_size);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

// Data nodes must be in strictly ascending order of inode number, then block. Inode 5 block 9 may
// precede inode 6 block 0, but not inode 5 block 9 again. Lists of no or one node return 0 at
// once.
int ubifs_check_data_nodes_order(ubifs_fs_info *c, list_head *head)
{
    if (!ubifs_dbg_is_chk_gen(c) || head->next == head->prev)
        return 0;
    // Works on neighbouring pairs, hence the stop at the last node, which was already the second
    // of a pair.
    for (list_head *cur = head->next; cur->next != head; cur = cur->next) {
        cond_resched();
        auto *sa = list_entry(cur, ubifs_scanned_node, list);
        auto *sb = list_entry(cur->next, ubifs_scanned_node, list);
        if (sa->type != UBIFS_DATA_NODE || sb->type != UBIFS_DATA_NODE) {
            ubifs_scanned_node *bad = sa->type != UBIFS_DATA_NODE ? sa : sb;
            ubifs_err(c, "bad node type %d", bad->type);
            ubifs_node_dump(c, bad->node);
            return -EINVAL;
        }
        u32 ia = key_inum(&sa->key), ib = key_inum(&sb->key);
        u32 ba = key_block(&sa->key), bb = key_block(&sb->key);
        if (ia < ib || (ia == ib && ba < bb))
            continue;
        // The order test has failed, so the inode numbers are either descending or equal; in the
        // equal case the blocks are descending or the same.
        if (ia > ib)
            ubifs_err(c, "larger inum %lu goes before inum %lu", static_cast<unsigned long>(ia),
                      static_cast<unsigned long>(ib));
        else if (ba > bb)
            ubifs_err(c, "larger block %u goes before %u", ba, bb);
        else
            ubifs_err(c, "two data nodes for the same block");
        ubifs_node_dump(c, sa->node);
        ubifs_node_dump(c, sb->node);
        return -EINVAL;
    }
    return 0;
}

// The expected order is inode nodes first, longest to shortest, and then directory and extended
// attribute entries by inode number and name hash.
int ubifs_check_nondata_nodes_order(ubifs_fs_info *c, list_head *head)
{
    if (!ubifs_dbg_is_chk_gen(c) || head->next == head->prev)
        return 0;
    auto allowed = [](int t) { return t == UBIFS_INO_NODE || t == UBIFS_DENT_NODE || t == UBIFS_XENT_NODE; };
    for (list_head *cur = head->next; cur->next != head; cur = cur->next) {
        cond_resched();
        auto *sa = list_entry(cur, ubifs_scanned_node, list);
        auto *sb = list_entry(cur->next, ubifs_scanned_node, list);
        if (!allowed(sa->type) || !allowed(sb->type)) {
            ubifs_scanned_node *bad = allowed(sa->type) ? sb : sa;
            ubifs_err(c, "bad node type %d", bad->type);
            ubifs_node_dump(c, bad->node);
            return -EINVAL;
        }
        bool a_ino = sa->type == UBIFS_INO_NODE, b_ino = sb->type == UBIFS_INO_NODE;
        if (a_ino && !b_ino)
            continue;
        if (!a_ino && b_ino) {
            ubifs_err(c, "non-inode node goes before inode node");
        } else if (a_ino) {
            // Equal lengths are fine. The test asks only that inode nodes do not grow along the
            // list.
            if (sa->len >= sb->len)
                continue;
            ubifs_err(c, "smaller inode node goes first");
        } else {
            u32 ia = key_inum(&sa->key), ib = key_inum(&sb->key);
            if (ia < ib)
                continue;
            if (ia > ib) {
                ubifs_err(c, "larger inum %lu goes before inum %lu", static_cast<unsigned long>(ia),
                          static_cast<unsigned long>(ib));
            } else {
                u32 ha = key_hash(&sa->key), hb = key_hash(&sb->key);
                // Unlike blocks of data nodes, equal hashes pass, because different names can
                // share one.
                if (ha <= hb)
                    continue;
                ubifs_err(c, "larger hash %u goes before %u", ha, hb);
            }
        }
        ubifs_msg(c, "dumping first node");
        ubifs_node_dump(c, sa->node);
        ubifs_msg(c, "dumping second node");
        ubifs_node_dump(c, sb->node);
        return -EINVAL;
    }
    return 0;
}

// ---- the whole-file-system check ----

namespace {

// One inode as the check sees it: its own figures and what the entries
// and nodes pointing at it add up to.
struct fsck_inode {
    rb_node rb;
    u32 inum;
    umode_t mode;
    unsigned int nlink;
    unsigned int xattr_cnt;
    // Entries found pointing at this inode, from directories and extended attributes alike.
    int references;
    // For a directory, the link count its subdirectories add up to; it stays 0 for other inodes.
    int calc_cnt;
    long long size;
    unsigned int xattr_sz;
    // The calc_ fields grow as leaves are visited and are compared only after the walk, since
    // entries can turn up before or after their inode.
    long long calc_sz;
    long long calc_xcnt;
    long long calc_xsz;
    unsigned int xattr_nms;
    long long calc_xnms;
};

// Local to one check. The records are sorted by inode number and belong to the tree until
// fsck_free.
struct fsck_data {
    rb_root inodes;
};

// The record of an inode node's inode, added on first sight.
fsck_inode *fsck_add_inode(ubifs_fs_info *c, fsck_data *fsckd, const ubifs_ino_node *ino)
{
    ubifs_key key;
    key_read(ino->key, &key);
    const u32 inum = key_inum(&key);
    if (inum > c->highest_inum) {
        ubifs_err(c, "too high inode number, max. is %lu", static_cast<unsigned long>(c->highest_inum));
        return ERR_PTR<fsck_inode>(-EINVAL);
    }
    // Remembers the link at which the search ended, so a new record can be hung there without a
    // second search. An inode already recorded through one of its entries is returned as it is,
    // with its sums intact.
    rb_node **p = &fsckd->inodes.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        fsck_inode *fi = rb_entry(parent, fsck_inode, rb);
        if (inum < fi->inum)
            p = &parent->rb_left;
        else if (inum > fi->inum)
            p = &parent->rb_right;
        else
            return fi;
    }
    auto *fi = static_cast<fsck_inode *>(kzalloc(sizeof(fsck_inode), GFP_NOFS));
    if (!fi)
        return ERR_PTR<fsck_inode>(-ENOMEM);
    fi->inum = inum;
    // A cached inode may be newer than its node on flash.
    inode *in = ilookup(c->vfs_sb, inum);
    if (in) {
        const struct ubifs_inode *ui = ubifs_inode(in);
        fi->nlink = in->i_nlink;
        fi->size = ui->ui_size;
        fi->xattr_cnt = ui->xattr_cnt;
        fi->xattr_sz = ui->xattr_size;
        fi->xattr_nms = ui->xattr_names;
        fi->mode = in->i_mode;
        iput(in);
    } else {
        fi->nlink = le32_to_cpu(ino->nlink);
        fi->size = static_cast<long long>(le64_to_cpu(ino->size));
        fi->xattr_cnt = le32_to_cpu(ino->xattr_cnt);
        fi->xattr_sz = le32_to_cpu(ino->xattr_size);
        fi->xattr_nms = le32_to_cpu(ino->xattr_names);
        fi->mode = static_cast<umode_t>(le32_to_cpu(ino->mode));
    }
    // A directory starts with the size of its own inode node and two links, the same base that
    // ubifs_check_dir uses.
    if (S_ISDIR(fi->mode)) {
        fi->calc_sz = UBIFS_INO_NODE_SZ;
        fi->calc_cnt = 2;
    }
    rb_link_node(&fi->rb, parent, p);
    rb_insert_color(&fi->rb, &fsckd->inodes);
    return fi;
}

// Returns null if the inode has no record yet. The caller gets a borrowed pointer and must not
// free it.
fsck_inode *fsck_search(fsck_data *fsckd, u32 inum)
{
    rb_node *p = fsckd->inodes.rb_node;
    while (p) {
        fsck_inode *fi = rb_entry(p, fsck_inode, rb);
        if (inum < fi->inum)
            p = p->rb_left;
        else if (inum > fi->inum)
            p = p->rb_right;
        else
            return fi;
    }
    return nullptr;
}

// The index branch of an inode's node (tnc_mutex held): 0, -ENOENT or an
// error, each reported.
int fsck_find_inode_branch(ubifs_fs_info *c, u32 inum, zbranch **zbr)
{
    ubifs_key key;
    ino_key_init(&key, inum);
    znode *zn;
    int n;
    int err = ubifs_tnc_find_level0(c, &key, &zn, &n);
    // Zero from the lookup means no exact match, so it becomes -ENOENT here, while a positive
    // result means that slot n holds the key.
    if (!err) {
        ubifs_err(c, "inode %lu not found in index", static_cast<unsigned long>(inum));
        return -ENOENT;
    }
    if (err < 0) {
        ubifs_err(c, "error %d while looking up inode %lu", err, static_cast<unsigned long>(inum));
        return err;
    }
    *zbr = &zn->zbranch[n];
    // The length is used as the allocation size for the node, which is then read as an inode node,
    // so it must cover at least the fixed part.
    if ((*zbr)->len < UBIFS_INO_NODE_SZ) {
        ubifs_err(c, "bad node %lu node length %d", static_cast<unsigned long>(inum), (*zbr)->len);
        return -EINVAL;
    }
    return 0;
}

// Find an inode in the tree or read it from flash and add it (tnc_mutex
// held).
fsck_inode *fsck_read_add_inode(ubifs_fs_info *c, fsck_data *fsckd, u32 inum)
{
    // An inode that was seen before costs just this search, which matters when a file has many
    // data nodes.
    if (fsck_inode *fi = fsck_search(fsckd, inum))
        return fi;
    zbranch *zbr;
    int err = fsck_find_inode_branch(c, inum, &zbr);
    if (err)
        return ERR_PTR<fsck_inode>(err);
    auto *ino = static_cast<ubifs_ino_node *>(kmalloc(zbr->len, GFP_NOFS));
    if (!ino)
        return ERR_PTR<fsck_inode>(-ENOMEM);
    err = ubifs_leaf_read(c, zbr, ino);
    if (err) {
        ubifs_err(c, "cannot read inode node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
        kfree(ino);
        return ERR_PTR<fsck_inode>(err);
    }
    fsck_inode *fi = fsck_add_inode(c, fsckd, ino);
    if (IS_ERR(fi)) {
        ubifs_err(c, "error %ld while adding inode %lu node", PTR_ERR(fi), static_cast<unsigned long>(inum));
    }
    // The record holds copies of the figures, so the node can be freed whether adding it worked or
    // not.
    kfree(ino);
    return fi;
}

// The leaf callback for ubifs_index_walk, so tnc_mutex is held, as the inode lookups below
// require. Inode nodes add a record; data and entry nodes are checked and credited to the inodes
// they belong to, which are read in if not yet seen.
int fsck_check_leaf(ubifs_fs_info *c, zbranch *zbr, void *priv)
{
    auto *fsckd = static_cast<fsck_data *>(priv);
    const int type = key_type(&zbr->key);
    // Every node starts with the common header, so anything shorter cannot be parsed at all.
    if (zbr->len < UBIFS_CH_SZ) {
        ubifs_err(c, "bad leaf length %d (LEB %d:%d)", zbr->len, zbr->lnum, zbr->offs);
        return -EINVAL;
    }
    void *node = kmalloc(zbr->len, GFP_NOFS);
    if (!node)
        return -ENOMEM;
    int err = ubifs_leaf_read(c, zbr, node);
    if (err) {
        ubifs_err(c, "cannot read leaf node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
        kfree(node);
        return err;
    }
    fsck_inode *fi;
    if (type == UBIFS_INO_KEY) {
        fi = fsck_add_inode(c, fsckd, static_cast<ubifs_ino_node *>(node));
        if (IS_ERR(fi)) {
            err = static_cast<int>(PTR_ERR(fi));
            ubifs_err(c, "error %d while adding inode node", err);
            goto out_dump;
        }
        goto out;
    }
    if (type != UBIFS_DATA_KEY && type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY) {
        ubifs_err(c, "unexpected node type %d at LEB %d:%d", type, zbr->lnum, zbr->offs);
        err = -EINVAL;
        goto out;
    }
    // No node may carry a sequence number above the last one handed out.
    if (le64_to_cpu(static_cast<ubifs_ch *>(node)->sqnum) > c->last_sqnum) {
        ubifs_err(c, "too high sequence number, max. is %llu", c->last_sqnum);
        err = -EINVAL;
        goto out_dump;
    }
    if (type == UBIFS_DATA_KEY) {
        ubifs_assert(c, zbr->len >= UBIFS_DATA_NODE_SZ);
        const u32 inum = key_inum(&zbr->key);
        fi = fsck_read_add_inode(c, fsckd, inum);
        if (IS_ERR(fi)) {
            err = static_cast<int>(PTR_ERR(fi));
            ubifs_err(c, "error %d while processing data node and trying to find inode node %lu", err,
                      static_cast<unsigned long>(inum));
            goto out_dump;
        }
        const auto *dn = static_cast<const ubifs_data_node *>(node);
        // The end offset of the data in the file. With 4096-byte blocks, block 2 with 100 bytes
        // ends at 2 * 4096 + 100 = 8292, and the inode's size must be at least that.
        const long long end = (static_cast<long long>(key_block(&zbr->key)) << UBIFS_BLOCK_SHIFT) +
                              le32_to_cpu(dn->size);
        if (end > fi->size) {
            ubifs_err(c, "data node at LEB %d:%d is not within inode size %lld", zbr->lnum, zbr->offs, fi->size);
            err = -EINVAL;
            goto out_dump;
        }
    } else {
        ubifs_assert(c, zbr->len >= UBIFS_DENT_NODE_SZ);
        const auto *dent = static_cast<const ubifs_dent_node *>(node);
        err = ubifs_entry_node_validate(c, dent);
        if (err)
            goto out_dump;
        // Two inodes are involved: the one the entry names, found in the node, and the one that
        // holds the entry, found in the key.
        const u32 inum = static_cast<u32>(le64_to_cpu(dent->inum));
        fi = fsck_read_add_inode(c, fsckd, inum);
        if (IS_ERR(fi)) {
            err = static_cast<int>(PTR_ERR(fi));
            ubifs_err(c, "error %d while processing entry node and trying to find inode node %lu", err,
                      static_cast<unsigned long>(inum));
            goto out_dump;
        }
        fi->references++;
        const u32 pinum = key_inum(&zbr->key);
        fsck_inode *parent = fsck_read_add_inode(c, fsckd, pinum);
        if (IS_ERR(parent)) {
            err = static_cast<int>(PTR_ERR(parent));
            ubifs_err(c, "error %d while processing entry node and trying to find parent inode node %lu", err,
                      static_cast<unsigned long>(pinum));
            goto out_dump;
        }
        const int nlen = le16_to_cpu(dent->nlen);
        // An extended attribute charges its holder for the entry and for the inode that stores the
        // value, fi->size being the length of that value. An ordinary entry charges only for
        // itself.
        if (type == UBIFS_XENT_KEY) {
            parent->calc_xcnt++;
            parent->calc_xsz += ALIGN(UBIFS_DENT_NODE_SZ + nlen + 1, 8);
            parent->calc_xsz += ALIGN(UBIFS_INO_NODE_SZ + fi->size + 1, 8);
            parent->calc_xnms += nlen;
        } else {
            // The extra byte is the terminating zero of the name. If UBIFS_DENT_NODE_SZ is 56, a
            // three-letter name takes 60 bytes, rounded up to 64.
            parent->calc_sz += ALIGN(UBIFS_DENT_NODE_SZ + nlen + 1, 8);
            if (dent->type == UBIFS_ITYPE_DIR)
                parent->calc_cnt++;
        }
    }
out:
    kfree(node);
    return err;
// For failures where the node's contents help to explain the error. Both exits free the node.
out_dump:
    ubifs_msg(c, "dump of node at LEB %d:%d", zbr->lnum, zbr->offs);
    ubifs_node_dump(c, node);
    kfree(node);
    return err;
}

void fsck_free(fsck_data *fsckd)
{
    // Post-order reaches a record after its children, and the successor is fetched before the
    // record is freed, so no freed memory is read and the tree needs no rebalancing.
    rb_node *p = rb_first_postorder(&fsckd->inodes);
    while (p) {
        rb_node *next = rb_next_postorder(p);
        kfree(rb_entry(p, fsck_inode, rb));
        p = next;
    }
    fsckd->inodes = RB_ROOT;
}

// The inode's own figures against what the index added up; the first
// mismatch is reported with a dump of the inode's node.
int fsck_check_inodes(ubifs_fs_info *c, fsck_data *fsckd)
{
    for (rb_node *p = rb_first(&fsckd->inodes); p; p = rb_next(p)) {
        cond_resched();
        const fsck_inode *fi = rb_entry(p, fsck_inode, rb);
        const unsigned long inum = fi->inum;
        // Assumed until the last branch of the chain clears it, so each reporting branch needs
        // only its message.
        bool bad = true;
        if (S_ISDIR(fi->mode)) {
            // A directory cannot have hard links, so exactly one entry refers to it. The root is
            // the exception, as it has no parent directory and must have none.
            if (inum != UBIFS_ROOT_INO && fi->references != 1)
                ubifs_err(c, "directory inode %lu has %d direntries which refer it, but should be 1", inum,
                          fi->references);
            else if (inum == UBIFS_ROOT_INO && fi->references != 0)
                ubifs_err(c, "root inode %lu has non-zero (%d) direntries which refer it", inum, fi->references);
            else if (fi->calc_sz != fi->size)
                ubifs_err(c, "directory inode %lu size is %lld, but calculated size is %lld", inum, fi->size,
                          fi->calc_sz);
            else if (fi->calc_cnt != static_cast<int>(fi->nlink))
                ubifs_err(c, "directory inode %lu nlink is %d, but calculated nlink is %d", inum,
                          static_cast<int>(fi->nlink), fi->calc_cnt);
            else
                bad = false;
        } else if (fi->references != static_cast<int>(fi->nlink)) {
            // For other inodes each entry is one link, so the number of references must equal
            // nlink.
            ubifs_err(c, "inode %lu nlink is %d, but calculated nlink is %d", inum, static_cast<int>(fi->nlink),
                      fi->references);
        } else {
            bad = false;
        }
        // The extended attribute totals apply to directories and other inodes alike, and are
        // looked at only when the figures above agree.
        if (!bad) {
            bad = true;
            if (fi->calc_xsz != fi->xattr_sz)
                ubifs_err(c, "inode %lu has xattr size %u, but calculated size is %lld", inum, fi->xattr_sz,
                          fi->calc_xsz);
            else if (fi->calc_xcnt != fi->xattr_cnt)
                ubifs_err(c, "inode %lu has %u xattrs, but calculated count is %lld", inum, fi->xattr_cnt,
                          fi->calc_xcnt);
            else if (fi->calc_xnms != fi->xattr_nms)
                ubifs_err(c, "inode %lu has xattr names' size %u, but calculated names' size is %lld", inum,
                          fi->xattr_nms, fi->calc_xnms);
            else
                bad = false;
        }
        if (!bad)
            continue;
        // The walk released the mutex when it ended, and the index lookup needs it again.
        mutex_lock(&c->tnc_mutex);
        zbranch *zbr;
        int err = fsck_find_inode_branch(c, fi->inum, &zbr);
        if (!err) {
            void *ino = kmalloc(zbr->len, GFP_NOFS);
            if (!ino) {
                err = -ENOMEM;
            } else {
                err = ubifs_leaf_read(c, zbr, ino);
                if (err) {
                    ubifs_err(c, "cannot read inode node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
                } else {
                    ubifs_msg(c, "dump of the inode %lu sitting in LEB %d:%d", inum, zbr->lnum, zbr->offs);
                    ubifs_node_dump(c, ino);
                }
                kfree(ino);
            }
        }
        mutex_unlock(&c->tnc_mutex);
        // Returned whether or not the dump worked. An error in reading the node is printed but
        // does not replace the result.
        return -EINVAL;
    }
    return 0;
}

} // namespace

// Runs in two stages: the walk collects a record for every inode met, then fsck_check_inodes
// compares the sums. It keeps all those records in memory at the same time.
int ubifs_check_filesystem(ubifs_fs_info *c)
{
    if (!on(c, F_FS))
        return 0;
    fsck_data fsckd = {RB_ROOT};
    int err = ubifs_index_walk(c, fsck_check_leaf, nullptr, &fsckd);
    if (!err)
        err = fsck_check_inodes(c, &fsckd);
    // Needed on failure as well, because a walk that stopped early leaves the records gathered so
    // far.
    fsck_free(&fsckd);
    if (err) {
        ubifs_err(c, "file-system check failed with error %d", err);
        dump_stack();
    }
    return err;
}
