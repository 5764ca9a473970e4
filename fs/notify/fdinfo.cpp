// The per-descriptor information lines of inotify and fanotify groups: one
// line per mark, with the object's file handle.
#include <morvu/fsnotify.h>
#include <morvu/exportfs.h>
#include <morvu/file.h>
#include <morvu/fs.h>
#include <morvu/mount.h>
#include <morvu/printk.h>
#include <morvu/seq_file.h>
#include "inotify/inotify.h"
#include "fanotify/fanotify.h"

namespace {

// Shows the handle of an inode; nothing when it cannot be encoded.
void show_mark_fhandle(seq_file *m, inode *in)
{
    // The buffer holds 128 bytes as 32 words. size counts words, not bytes: it goes in as the
    // capacity and comes back as the length used.
    u32 handle[128 / 4];
    int size = 128 / 4;
    int ret = exportfs_encode_inode_fh(in, handle, &size, nullptr);
    // ret doubles as handle type and error code, so both the invalid type and a negative value end
    // here. The caller's line then just lacks the handle fields.
    if (ret == FILEID_INVALID || ret < 0) {
        // Shared by all calls, so a failure that recurs on every read doesn't flood the log.
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("Can't encode file handler for inotify: %d\n", ret);
        }
        return;
    }
    // With size 4 this gives 16 bytes, shown as fhandle-bytes:10 because the format is
    // hexadecimal, followed by 32 hex digits.
    const unsigned bytes = (unsigned)size * 4;
    seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", bytes, ret);
    const auto *b = reinterpret_cast<const u8 *>(handle);
    for (unsigned i = 0; i < bytes; i++)
        seq_printf(m, "%02x", b[i]);
}

template <typename F> void show_fdinfo(seq_file *m, file *f, F show)
{
    auto *group = static_cast<notify_group *>(f->private_data);
    // Held over the whole walk so that marks_list stays stable while show runs.
    fsnotify_group_lock(group);
    fsnotify_mark *mark;
    list_for_each_entry(mark, &group->marks_list, g_list) {
        show(m, mark);
        // Once the buffer is full, further output would be lost; seq_file discards the partial
        // text and retries with a larger buffer.
        if (seq_has_overflowed(m))
            break;
    }
    fsnotify_group_unlock(group);
}

void inotify_fdinfo(seq_file *m, fsnotify_mark *mark)
{
    if (!mark->connector || mark->connector->type != FSNOTIFY_OBJ_TYPE_INODE)
        return;
    auto *i_mark = container_of(mark, inotify_inode_mark, fsn_mark);
    // The reference keeps the inode alive while its number, device and handle are read; igrab
    // gives null for an inode already being freed, and the mark is then left out.
    inode *in = igrab(fsnotify_conn_inode(mark->connector));
    if (!in)
        return;
    seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:0 ", i_mark->wd, in->i_ino, in->i_sb->s_dev,
               inotify_mark_user_mask(mark));
    show_mark_fhandle(m, in);
    seq_putc(m, '\n');
    iput(in);
}

void fanotify_fdinfo(seq_file *m, fsnotify_mark *mark)
{
    if (!mark->connector)
        return;
    u32 mflags = 0;
    if (mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY)
        mflags |= FAN_MARK_IGNORED_SURV_MODIFY;
    // These two flags are shown with their internal bit values, unlike the one translated above.
    mflags |= mark->flags & (FSNOTIFY_MARK_FLAG_NO_IREF | FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS);
    switch (mark->connector->type) {
    case FSNOTIFY_OBJ_TYPE_INODE: {
        inode *in = igrab(fsnotify_conn_inode(mark->connector));
        if (!in)
            return;
        seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ", in->i_ino, in->i_sb->s_dev,
                   mflags, mark->mask, mark->ignore_mask);
        show_mark_fhandle(m, in);
        seq_putc(m, '\n');
        iput(in);
        break;
    }
    case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
        // No reference and no file handle here: the mount is identified by its mnt_id alone.
        seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n",
                   fsnotify_conn_mount(mark->connector)->mnt_id, mflags, mark->mask, mark->ignore_mask);
        break;
    case FSNOTIFY_OBJ_TYPE_SB:
        seq_printf(m, "fanotify sdev:%x mflags:%x mask:%x ignored_mask:%x\n", fsnotify_conn_sb(mark->connector)->s_dev,
                   mflags, mark->mask, mark->ignore_mask);
        break;
    default:
        break;
    }
}

} // namespace

void inotify_show_fdinfo(seq_file *m, file *f) { show_fdinfo(m, f, inotify_fdinfo); }

void fanotify_show_fdinfo(seq_file *m, file *f)
{
    auto *group = static_cast<notify_group *>(f->private_data);
    fanotify_group_data *data = fanotify_data(group);
    // The group-wide line comes first and is printed even when the group has no marks.
    seq_printf(m, "fanotify flags:%x event-flags:%x\n", data->flags & FANOTIFY_INIT_FLAGS, data->f_flags);
    show_fdinfo(m, f, fanotify_fdinfo);
}
