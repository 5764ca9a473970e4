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

constinit ubifs_debug_info ubifs_dbg_global = {};

namespace {

constinit dentry *dfs_rootdir;

enum flag_id { F_GEN, F_INDEX, F_ORPH, F_LPROPS, F_FS, F_RCVRY, F_RO_ERROR, F_CNT };
constexpr const char *flag_names[] = {"chk_general", "chk_index", "chk_orphans", "chk_lprops",
                                      "chk_fs",      "tst_recovery", "ro_error"};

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

ssize_t flag_read(file *f, char *ubuf, size_t count, loff_t *ppos)
{
    auto *df = static_cast<dfs_file *>(file_inode(f)->i_private);
    bool v;
    if (df->id == F_RO_ERROR)
        v = df->c->ro_error;
    else
        v = flag_get(df->c ? df->c->dbg : &ubifs_dbg_global, df->id);
    char text[2] = {v ? '1' : '0', '\n'};
    return simple_read_from_buffer(ubuf, count, ppos, text, 2);
}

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

enum { T_LPROPS = 100, T_BUDG, T_TNC };

ssize_t trigger_write(file *f, const char *, size_t count, loff_t *)
{
    auto *df = static_cast<dfs_file *>(file_inode(f)->i_private);
    ubifs_fs_info *c = df->c;
    if (df->id == T_LPROPS) {
        ubifs_dump_all_leb_props(c);
    } else if (df->id == T_BUDG) {
        ubifs_dump_budget_info(c, &c->bi);
    } else {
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

constinit dfs_file global_files[F_RO_ERROR] = {};

// The records of a volume's files live with its debugging state.
struct volume_files {
    dfs_file f[F_CNT + 3];
};

bool chance(unsigned n, unsigned m) { return (prandom_u32() % m) + 1 <= n; }

bool power_cut_emulated(ubifs_fs_info *c, int lnum, int write)
{
    ubifs_debug_info *d = c->dbg;
    ubifs_assert(c, ubifs_dbg_is_tst_rcvry(c));
    if (!d->pc_cnt) {
        if (chance(1, 2)) {
            if (chance(1, 2)) {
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
        d->pc_cnt = 1;
    }
    if (d->pc_delay == 1 && time_before(jiffies, d->pc_timeout))
        return false;
    if (d->pc_delay == 2 && d->pc_cnt++ < d->pc_cnt_max)
        return false;
    const char *where;
    if (lnum == UBIFS_SB_LNUM) {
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
        if (write && chance(99, 100))
            return false;
        if (chance(399, 400))
            return false;
        where = "failing in log LEB %d";
    } else if (lnum >= c->lpt_first && lnum <= c->lpt_last) {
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
        if (chance(9, 10))
            return false;
        where = "failing in GC head LEB %d";
    } else if (write && !RB_EMPTY_ROOT(&c->buds) && !ubifs_search_bud(c, lnum)) {
        if (chance(19, 20))
            return false;
        where = "failing in non-bud LEB %d";
    } else if (c->cmt_state == COMMIT_RUNNING_BG || c->cmt_state == COMMIT_RUNNING_NEEDED) {
        if (chance(999, 1000))
            return false;
        where = "failing in bud LEB %d commit running";
    } else {
        if (chance(9999, 10000))
            return false;
        where = "failing in bud LEB %d commit not running";
    }
    ubifs_warn(c, where, lnum);
    d->pc_happened = 1;
    ubifs_warn(c, "========== Power cut emulated ==========");
    dump_stack();
    return true;
}

} // namespace

bool ubifs_dbg_is_chk_gen(const ubifs_fs_info *c) { return on(c, F_GEN); }
bool ubifs_dbg_is_chk_index(const ubifs_fs_info *c) { return on(c, F_INDEX); }
bool ubifs_dbg_is_chk_lprops(const ubifs_fs_info *c) { return on(c, F_LPROPS); }
bool ubifs_dbg_is_tst_rcvry(const ubifs_fs_info *c) { return on(c, F_RCVRY); }

int ubifs_debug_state_alloc(ubifs_fs_info *c)
{
    c->dbg = static_cast<ubifs_debug_info *>(kzalloc(sizeof(ubifs_debug_info) + sizeof(volume_files), GFP_KERNEL));
    return c->dbg ? 0 : -ENOMEM;
}

void ubifs_debug_state_free(ubifs_fs_info *c)
{
    kfree(c->dbg);
    c->dbg = nullptr;
}

int ubifs_emul_leb_write(ubifs_fs_info *c, int lnum, const void *buf, int offs, int len)
{
    if (c->dbg->pc_happened)
        return -EROFS;
    if (!power_cut_emulated(c, lnum, 1))
        return ubi_leb_write(c->ubi_volume, lnum, buf, offs, len);
    // The buffer is the caller's; the torn write shows in it as on flash.
    u8 *p = static_cast<u8 *>(const_cast<void *>(buf));
    unsigned from = prandom_u32() % static_cast<unsigned>(len);
    unsigned to = ALIGN(from + 1, static_cast<unsigned>(c->max_write_size));
    if (to > static_cast<unsigned>(len))
        to = static_cast<unsigned>(len);
    bool ff = chance(1, 2);
    for (unsigned i = from; i < to; i++)
        p[i] = ff ? 0xFF : static_cast<u8>(prandom_u32());
    ubifs_warn(c, "filled bytes %u-%u with %s", from, to - 1, ff ? "0xFFs" : "random data");
    ubifs_warn(c, "actually write %d bytes to LEB %d:%d (the buffer was corrupted)", static_cast<int>(to), lnum, offs);
    int err = ubi_leb_write(c->ubi_volume, lnum, buf, offs, static_cast<int>(to));
    return err ? err : -EROFS;
}

int ubifs_emul_leb_change(ubifs_fs_info *c, int lnum, const void *buf, int len)
{
    if (c->dbg->pc_happened || power_cut_emulated(c, lnum, 1))
        return -EROFS;
    int err = ubi_leb_change(c->ubi_volume, lnum, buf, len);
    if (err)
        return err;
    return power_cut_emulated(c, lnum, 1) ? -EROFS : 0;
}

int ubifs_emul_leb_unmap(ubifs_fs_info *c, int lnum)
{
    if (c->dbg->pc_happened || power_cut_emulated(c, lnum, 0))
        return -EROFS;
    int err = ubi_leb_unmap(c->ubi_volume, lnum);
    if (err)
        return err;
    return power_cut_emulated(c, lnum, 0) ? -EROFS : 0;
}

int ubifs_emul_leb_map(ubifs_fs_info *c, int lnum)
{
    if (c->dbg->pc_happened || power_cut_emulated(c, lnum, 0))
        return -EROFS;
    int err = ubi_leb_map(c->ubi_volume, lnum);
    if (err)
        return err;
    return power_cut_emulated(c, lnum, 0) ? -EROFS : 0;
}

int ubifs_check_synced_size(const ubifs_fs_info *c, inode *in)
{
    struct ubifs_inode *ui = ubifs_inode(in);
    if (!ubifs_dbg_is_chk_gen(c) || !S_ISREG(in->i_mode))
        return 0;
    mutex_lock(&ui->ui_mutex);
    int err = 0;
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

int ubifs_check_dir(ubifs_fs_info *c, const inode *dir)
{
    if (!S_ISDIR(dir->i_mode) || !ubifs_dbg_is_chk_gen(c))
        return 0;
    unsigned long long size = UBIFS_INO_NODE_SZ;
    unsigned int nlink = 2;
    ubifs_key key;
    lowest_dent_key(&key, static_cast<u32>(dir->i_ino));
    ubifs_dent_node *prev = nullptr;
    int err;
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

void ubifs_save_space_info(ubifs_fs_info *c)
{
    ubifs_debug_info *d = c->dbg;
    d->saved_lst = c->lst;
    d->saved_bi = c->bi;
    d->saved_idx_gc_cnt = c->idx_gc_cnt;
    d->saved_free = free_space_unfreeable(c);
}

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

void ubifs_debugfs_fs_init(ubifs_fs_info *c)
{
    ubifs_debug_info *d = c->dbg;
    if (IS_ERR_OR_NULL(dfs_rootdir) || !d)
        return;
    snprintf(d->dfs_dir_name, sizeof(d->dfs_dir_name), "ubi%d_%d", c->volume_info.ubi_num, c->volume_info.vol_id);
    d->dfs_dir = debugfs_create_dir(d->dfs_dir_name, dfs_rootdir);
    if (IS_ERR_OR_NULL(d->dfs_dir)) {
        d->dfs_dir = nullptr;
        return;
    }
    auto *vf = reinterpret_cast<volume_files *>(d + 1);
    static constexpr struct {
        const char *name;
        int id;
    } triggers[] = {{"dump_lprops", T_LPROPS}, {"dump_budg", T_BUDG}, {"dump_tnc", T_TNC}};
    for (int i = 0; i < 3; i++) {
        vf->f[F_CNT + i] = {c, triggers[i].id};
        (void)debugfs_create_file(triggers[i].name, 0200, d->dfs_dir, &vf->f[F_CNT + i], &trigger_fops);
    }
    for (int i = 0; i < F_CNT; i++) {
        vf->f[i] = {c, i};
        (void)debugfs_create_file(flag_names[i], 0600, d->dfs_dir, &vf->f[i], &flag_fops);
    }
}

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
    for (int i = 0; i < F_RO_ERROR; i++) {
        global_files[i] = {nullptr, i};
        (void)debugfs_create_file(flag_names[i], 0600, dfs_rootdir, &global_files[i], &flag_fops);
    }
}

void ubifs_debugfs_global_exit()
{
    debugfs_remove(dfs_rootdir);
    dfs_rootdir = nullptr;
}
