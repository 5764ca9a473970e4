// The mount tables of a process directory: "mounts", "mountinfo" and
// "mountstats", each a record file walking the task's mount name space with
// a cursor parked in the name space's list between reads, as seen from the
// task's root. Readers of the first two may poll for changes of the table.
#include <morvu/mount.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/fs_struct.h>
#include <morvu/nsproxy.h>
#include <morvu/seq_file.h>
#include <morvu/poll.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/irqflags.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include "proc/pid_dir.h"

namespace {

// The white space would split a line into the wrong fields. The backslash is here too, because it
// opens an escape: left plain, a name holding the four characters \040 would read like an escaped
// space.
constexpr char mount_escape[] = " \t\n\\";

using line_writer = int (*)(seq_file *m, mount *mnt);

// One per open file. It owns a reference on the name space and one on the root path, both taken at
// open and given back by proc_mounts_release.
struct proc_mounts_state {
    mnt_ns *ns;
    path root;
    line_writer show;
    // A whole mount is embedded so that the cursor can be linked into the name space's list
    // through mnt_list like a real one. Just that link and mnt_flags are set up, so a walk has to
    // test MNTF_CURSOR before it uses any other field.
    mount cursor;
};

proc_mounts_state *state_of(seq_file *m) { return static_cast<proc_mounts_state *>(m->private_data); }

// Names rarely need escaping: those that do not are copied as they are.
void put_escaped(seq_file *m, const char *s)
{
    // The scan prints nothing, so at the first special byte the whole string can still go to
    // seq_escape from its start. The bytes tested must stay the same set as mount_escape.
    for (const char *p = s; *p; p++) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\\') {
            seq_escape(m, s, mount_escape);
            return;
        }
    }
    seq_puts(m, s);
}

// A file system's display slot writes text of its own; whatever of it is
// user text must not break the line apart, so the written part is escaped
// like every other field.
void escape_written(seq_file *m, size_t start)
{
    if (seq_has_overflowed(m) || m->count <= start)
        return;
    // An escaped byte grows from one character to four, hence three extra for each.
    size_t n = m->count - start, extra = 0;
    char *b = m->buf + start;
    // strchr also finds the terminating zero of the set, so a zero byte in the text would count as
    // special without the second test.
    for (size_t i = 0; i < n; i++)
        if (strchr(mount_escape, b[i]) && b[i])
            extra += 3;
    if (!extra)
        return;
    // Growth to exactly the buffer's size is refused as well. The text is left as it was, and the
    // record is marked as overflowed.
    if (m->count + extra >= m->size) {
        seq_set_overflow(m);
        return;
    }
    // Works in place from the back, so no byte is overwritten before it is read: dst stays ahead
    // of src by three for each special byte still to come. With "a b", n is 3 and extra 3: b goes
    // to index 5, the space becomes \040 at 1 to 4, and a stays at 0.
    for (size_t src = n, dst = n + extra; src;) {
        unsigned char c = (unsigned char)b[--src];
        if (c && strchr(mount_escape, c)) {
            dst -= 4;
            b[dst] = '\\';
            b[dst + 1] = (char)('0' + ((c >> 6) & 7));
            b[dst + 2] = (char)('0' + ((c >> 3) & 7));
            b[dst + 3] = (char)('0' + (c & 7));
        } else {
            b[--dst] = (char)c;
        }
    }
    m->count += extra;
}

// The device: the file system's own text, the mount's device name or "none".
int show_device(seq_file *m, mount *mnt)
{
    // The slot writes straight into the record, so the count before the call marks where its text
    // begins. That part is escaped even when the slot reports an error.
    super_block *sb = mnt->mnt_sb;
    if (sb->s_op->show_devname) {
        size_t start = m->count;
        int err = sb->s_op->show_devname(m, mnt->mnt_root);
        escape_written(m, start);
        return err;
    }
    put_escaped(m, mnt->mnt_devname ? mnt->mnt_devname : "none");
    return 0;
}

// A subtype follows the type after a dot, in the same field.
void show_type(seq_file *m, super_block *sb)
{
    put_escaped(m, sb->s_type->name);
    if (sb->s_subtype) {
        seq_putc(m, '.');
        put_escaped(m, sb->s_subtype);
    }
}

// Gives the place of the mount as seen from the root saved at open. The line writers hand any
// non-zero answer back at once and leave the rest of the line unwritten.
int show_mountpoint(seq_file *m, mount *mnt)
{
    path p = {mnt, mnt->mnt_root};
    return seq_path_under_root(m, &p, &state_of(m)->root, mount_escape);
}

// No separator is written here, so a file system's text has to bring its own leading comma, as
// ramfs_show_opts does with ",mode=".
int show_fs_options(seq_file *m, mount *mnt)
{
    super_block *sb = mnt->mnt_sb;
    if (!sb->s_op->show_options)
        return 0;
    size_t start = m->count;
    int err = sb->s_op->show_options(m, mnt->mnt_root);
    escape_written(m, start);
    return err;
}

// The texts start with a comma because they directly follow "ro" or "rw".
void show_sb_opts(seq_file *m, super_block *sb)
{
    static constexpr struct {
        u32 flag;
        const char *text;
    } opts[] = {{SB_SYNCHRONOUS, ",sync"}, {SB_DIRSYNC, ",dirsync"}, {SB_MANDLOCK, ",mand"}, {SB_LAZYTIME, ",lazytime"}};
    for (const auto &o : opts)
        if (sb->s_flags & o.flag)
            seq_puts(m, o.text);
}

// Read-only is not in the table, since the callers print it themselves as the first option.
void show_mnt_opts(seq_file *m, mount *mnt)
{
    static constexpr struct {
        u32 flag;
        const char *text;
    } opts[] = {{MNTF_NOSUID, ",nosuid"},         {MNTF_NODEV, ",nodev"},       {MNTF_NOEXEC, ",noexec"},
                {MNTF_NOATIME, ",noatime"},       {MNTF_NODIRATIME, ",nodiratime"}, {MNTF_RELATIME, ",relatime"},
                {MNTF_NOSYMFOLLOW, ",nosymfollow"}};
    for (const auto &o : opts)
        if (mnt->mnt_flags & o.flag)
            seq_puts(m, o.text);
}

// One line of six fields: device, mount point, type, options, and two constant zeros. Options of
// the super block, the mount and the file system run together in one field.
int show_mounts_line(seq_file *m, mount *mnt)
{
    super_block *sb = mnt->mnt_sb;
    int err = show_device(m, mnt);
    if (err)
        return err;
    seq_putc(m, ' ');
    err = show_mountpoint(m, mnt);
    if (err)
        return err;
    seq_putc(m, ' ');
    show_type(m, sb);
    seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
    show_sb_opts(m, sb);
    show_mnt_opts(m, mnt);
    // An error from here is returned only after the line has been ended.
    err = show_fs_options(m, mnt);
    seq_puts(m, " 0 0\n");
    return err;
}

// Fields in order: mount id, parent id, device number, root within the file system, mount point,
// mount options, optional tags, a dash, then type, device and super block options.
int show_mountinfo_line(seq_file *m, mount *mnt)
{
    proc_mounts_state *st = state_of(m);
    super_block *sb = mnt->mnt_sb;
    // The numbers without the formatter: this runs for every mount on each read.
    seq_put_decimal_ll(m, "", mnt->mnt_id);
    seq_put_decimal_ll(m, " ", mnt->mnt_parent->mnt_id);
    seq_put_decimal_ull(m, " ", MAJOR(sb->s_dev));
    seq_put_decimal_ull(m, ":", MINOR(sb->s_dev));
    seq_putc(m, ' ');
    int err = 0;
    if (sb->s_op->show_path) {
        err = sb->s_op->show_path(m, mnt->mnt_root);
        if (err)
            return err;
    } else {
        seq_dentry(m, mnt->mnt_root, mount_escape);
    }
    seq_putc(m, ' ');
    err = show_mountpoint(m, mnt);
    if (err)
        return err;
    // Looks at the mount's own flag alone. The super block's state is printed after the dash, so a
    // writable mount of a read-only super block shows "rw" here and "ro" there.
    seq_puts(m, (mnt->mnt_flags & MNTF_READONLY) ? " ro" : " rw");
    show_mnt_opts(m, mnt);
    if (mount_is_shared(mnt))
        seq_put_decimal_ll(m, " shared:", mnt->mnt_group_id);
    if (mnt->mnt_master) {
        int master = mnt->mnt_master->mnt_group_id;
        // The dominating group is worked out against the reader's root and shown only when it adds
        // something. With master group 7, an answer of 3 gives " master:7 propagate_from:3", while
        // 0 or 7 gives " master:7" alone.
        int dom = peer_group_dominating_id(mnt, &st->root);
        seq_put_decimal_ll(m, " master:", master);
        if (dom && dom != master)
            seq_put_decimal_ll(m, " propagate_from:", dom);
    }
    if (mnt->mnt_flags & MNTF_UNBINDABLE)
        seq_puts(m, " unbindable");
    // The tags before this point vary in number, so the lone dash is what tells a reader where
    // they end.
    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    err = show_device(m, mnt);
    if (err)
        return err;
    seq_puts(m, sb_rdonly(sb) ? " ro" : " rw");
    show_sb_opts(m, sb);
    err = show_fs_options(m, mnt);
    seq_putc(m, '\n');
    return err;
}

// Written as a sentence, not as columns. A mount without any device name gives "no device" here,
// where show_device would print "none".
int show_mountstats_line(seq_file *m, mount *mnt)
{
    super_block *sb = mnt->mnt_sb;
    int err = 0;
    if (sb->s_op->show_devname) {
        seq_puts(m, "device ");
        err = show_device(m, mnt);
        if (err)
            return err;
    } else if (mnt->mnt_devname) {
        seq_puts(m, "device ");
        put_escaped(m, mnt->mnt_devname);
    } else {
        seq_puts(m, "no device");
    }
    seq_puts(m, " mounted on ");
    err = show_mountpoint(m, mnt);
    if (err)
        return err;
    seq_puts(m, " with fstype ");
    show_type(m, sb);
    if (sb->s_op->show_stats) {
        seq_putc(m, ' ');
        err = sb->s_op->show_stats(m, mnt->mnt_root);
    }
    seq_putc(m, '\n');
    return err;
}

// The first mount after the link, cursors passed over.
mount *mount_after(proc_mounts_state *st, list_head *link)
{
    // The link itself is not looked at, only what follows it. Cursors of other open files sit in
    // the same list, and returning one would hand a line writer a mount with no super block.
    for (list_head *p = link->next; p != &st->ns->list; p = p->next) {
        mount *mnt = list_entry(p, mount, mnt_list);
        if (!(mnt->mnt_flags & MNTF_CURSOR))
            return mnt;
    }
    return nullptr;
}

// Takes the lock that next and show rely on and that stop drops, so stop has to follow even when
// this returns null. The position only tells the first read from later ones; the cursor holds the
// real place.
void *proc_mounts_seq_start(seq_file *m, loff_t *pos)
{
    proc_mounts_state *st = state_of(m);
    down_read(&mount_tree_sem);
    if (!*pos)
        return mount_after(st, &st->ns->list);
    // An unlinked cursor at a non-zero position means the last stop came at the end of the list.
    if (list_empty(&st->cursor.mnt_list))
        return nullptr;
    return mount_after(st, &st->cursor.mnt_list);
}

void *proc_mounts_seq_next(seq_file *m, void *v, loff_t *pos)
{
    ++*pos;
    return mount_after(state_of(m), &static_cast<mount *>(v)->mnt_list);
}

void proc_mounts_seq_stop(seq_file *m, void *v)
{
    proc_mounts_state *st = state_of(m);
    // The cursor goes just before the mount that was not consumed, so the next start finds that
    // mount again. With A, B, C and a stop at B the list becomes A, cursor, B, C; if B is
    // unmounted meanwhile, the walk goes on at C.
    if (v)
        list_move_tail(&st->cursor.mnt_list, &static_cast<mount *>(v)->mnt_list);
    else
        list_del_init(&st->cursor.mnt_list);
    up_read(&mount_tree_sem);
}

int proc_mounts_seq_show(seq_file *m, void *v) { return state_of(m)->show(m, static_cast<mount *>(v)); }

constexpr seq_ops proc_mounts_seq_ops = {
    .start = proc_mounts_seq_start,
    .stop = proc_mounts_seq_stop,
    .next = proc_mounts_seq_next,
    .show = proc_mounts_seq_show,
};

// Shared by the three opens, which differ only in the line writer. The task is needed just long
// enough to take references on its name space and root, so an open file does not keep the task
// itself.
int proc_mounts_open_common(inode *in, file *f, line_writer show)
{
    task_struct *task = proc_inode_task(in);
    if (!task)
        return -EINVAL;
    mnt_ns *ns;
    path root;
    {
        // Masked interrupts keep the task's set and fs record in place.
        irq_save_guard lock;
        const nsproxy *set = task->ns_proxy;
        if (!set || !set->mount_ns) {
            put_task_struct(task);
            return -EINVAL;
        }
        // The reference has to be taken inside the guarded block: once interrupts are back, the
        // task could drop its set and the name space with it.
        ns = set->mount_ns;
        atomic_inc(&ns->count);
        if (!task->fs) {
            mnt_ns_put(ns);
            put_task_struct(task);
            return -ENOENT;
        }
        get_fs_root(task->fs, &root);
    }
    put_task_struct(task);
    int err = seq_open_private(f, &proc_mounts_seq_ops, sizeof(proc_mounts_state));
    // The state that would own the two references does not exist yet, so they are given back here.
    if (err) {
        path_put(&root);
        mnt_ns_put(ns);
        return err;
    }
    auto *m = static_cast<seq_file *>(f->private_data);
    // The baseline for proc_mounts_poll: only changes after this open are reported.
    m->poll_event = (int)(u32)ns->event;
    proc_mounts_state *st = state_of(m);
    st->ns = ns;
    st->root = root;
    st->show = show;
    // Self-linked, so list_empty holds before the first stop, and release may unlink a cursor that
    // was never placed.
    INIT_LIST_HEAD(&st->cursor.mnt_list);
    st->cursor.mnt_flags = MNTF_CURSOR;
    return 0;
}

int proc_mounts_open(inode *in, file *f) { return proc_mounts_open_common(in, f, show_mounts_line); }
int proc_mountinfo_open(inode *in, file *f) { return proc_mounts_open_common(in, f, show_mountinfo_line); }
int proc_mountstats_open(inode *in, file *f) { return proc_mounts_open_common(in, f, show_mountstats_line); }

void proc_mounts_cursor_del(proc_mounts_state *st)
{
    down_read(&mount_tree_sem);
    list_del_init(&st->cursor.mnt_list);
    up_read(&mount_tree_sem);
}

// The cursor leaves the list before the name space is put, as the list head lives in the name
// space. The state, which contains the cursor, goes last.
int proc_mounts_release(inode *in, file *f)
{
    auto *m = static_cast<seq_file *>(f->private_data);
    proc_mounts_state *st = state_of(m);
    path_put(&st->root);
    proc_mounts_cursor_del(st);
    mnt_ns_put(st->ns);
    return seq_release_private(in, f);
}

unsigned int proc_mounts_poll(file *f, poll_request *req)
{
    auto *m = static_cast<seq_file *>(f->private_data);
    mnt_ns *ns = state_of(m)->ns;
    // Joins the wait queue before the event number is read, so a change that falls between the two
    // still wakes the caller.
    poll_wait(f, &ns->poll, req);
    unsigned int res = POLLIN | POLLRDNORM;
    // Cut to 32 bits in the same way as at open. Only equality matters, so a wrap of the number
    // does no harm by itself.
    int event = (int)(u32)READ_ONCE(ns->event);
    if (m->poll_event != event) {
        // Storing the new number makes each open file see a change once. The table is reported
        // readable in either case.
        m->poll_event = event;
        res |= POLLERR | POLLPRI;
    }
    return res;
}

} // namespace

const file_operations mount_list_file_ops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .poll = proc_mounts_poll,
    .open = proc_mounts_open,
    .release = proc_mounts_release,
};

const file_operations mount_info_file_ops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .poll = proc_mounts_poll,
    .open = proc_mountinfo_open,
    .release = proc_mounts_release,
};

const file_operations mount_stats_file_ops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = proc_mountstats_open,
    .release = proc_mounts_release,
};
