// /proc/PID/map_files: one link per file mapping, named by its address
// range and checked against the address space on every use.
#include "pid_dir.h"
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/namei.h>
#include <morvu/mm_types.h>
#include <morvu/ptrace.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/task_mm.h>

namespace {

struct map_range {
    unsigned long start, end;
};

// A copy of what the listing needs from one mapping, so names can be written after the address
// space lock is dropped.
struct map_entry {
    unsigned long start, end;
    u32 modebits;
};

// One lowercase hexadecimal number without leading zeros ("0" alone is
// one) that fits 32 bits; the rest of the text after it, or null.
const char *parse_hex(const char *p, const char *end, unsigned long *out)
{
    // A zero is accepted only as the whole number: "0-1000" passes, "08048000-804c000" does not.
    // Each range thus has a single valid spelling and cannot be cached under several names.
    if (p == end || (*p == '0' && p + 1 < end && p[1] != '-'))
        return nullptr;
    // The sum is wider than the limit so that overflow is seen before it wraps: "ffffffff" passes,
    // and a ninth digit as in "100000000" gives 0x100000000 and is refused.
    unsigned long long v = 0;
    const char *start = p;
    for (; p < end; p++) {
        unsigned int c = (unsigned char)*p;
        unsigned int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            break;
        v = v * 16 + d;
        if (v > 0xffffffffull)
            return nullptr;
    }
    // No digit was read, as with the text "-1000".
    if (p == start)
        return nullptr;
    *out = (unsigned long)v;
    return p;
}

} // namespace

// "start-end" as the listing writes it; false for anything else.
bool proc_map_files_parse(const char *name, unsigned int len, unsigned long *start, unsigned long *end)
{
    const char *e = name + len;
    const char *p = parse_hex(name, e, start);
    if (!p || p == e || *p != '-')
        return false;
    // An empty second half, as in "1000-", yields null here, which never equals e. Trailing text
    // or an uppercase digit stops the parse early and fails the same comparison. The outputs may
    // already be written when false is returned, so callers must use them only on true.
    p = parse_hex(p + 1, e, end);
    return p == e;
}

static bool dentry_range(const dentry *d, map_range *r)
{
    return proc_map_files_parse(reinterpret_cast<const char *>(d->d_name.name), d->d_name.len, &r->start, &r->end);
}

// The file mapped at exactly [start, end), counted, or an error.
static file *mapped_file(task_struct *task, const map_range &r, u32 *modebits)
{
    mm_struct *mm = get_task_mm(task);
    if (!mm)
        return ERR_PTR<file>(-ENOENT);
    file *f = ERR_PTR<file>(-ENOENT);
    // The wait for the lock can be ended by a fatal signal, so a killed reader is not stuck behind
    // a busy address space.
    if (down_read_killable(&mm->mmap_lock)) {
        f = ERR_PTR<file>(-EINTR);
    } else {
        for (vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
            // Both ends must match. A mapping that has since been split, merged or resized no
            // longer answers to its old name, and anonymous memory has no file to link to.
            if (v->vm_start == r.start && v->vm_end == r.end && v->vm_file) {
                f = v->vm_file;
                // The reference must be taken under the lock, because the mapping, and with it the
                // file, can go away as soon as the lock is released.
                file_get(f);
                if (modebits)
                    *modebits = f->f_modebits & (fm_read | fm_write);
                break;
            }
        }
        up_read(&mm->mmap_lock);
    }
    mmput(mm);
    return f;
}

// The link's permission bits show how the file was opened, not how it is mapped: a file open for
// reading only gives 0400, one open for both gives 0600.
static umode_t map_link_mode(u32 modebits)
{
    umode_t mode = S_IFLNK;
    if (modebits & fm_read)
        mode |= 0400;
    if (modebits & fm_write)
        mode |= 0200;
    return mode;
}

static int proc_map_files_resolve(task_struct *task, dentry *d, path *out)
{
    map_range r;
    if (!dentry_range(d, &r))
        return -ENOENT;
    file *f = mapped_file(task, r, nullptr);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    *out = f->f_location;
    // The path gets its own references before the file is put, since until then only the file
    // keeps it alive.
    path_get(out);
    fput(f);
    return 0;
}

static int proc_map_files_revalidate(dentry *d, unsigned int flags)
{
    // The checks below may sleep, so -ECHILD asks the path walk to come back in its ordinary mode.
    if (flags & PROC_LOOKUP_RCU)
        return -ECHILD;
    inode *in = d_inode(d);
    if (!in)
        return 0;
    task_struct *t = proc_inode_task(in);
    if (!t)
        return 0;
    // A cached name stays valid only while the caller may still inspect the task and the exact
    // range is still mapped to a file. The owner is refreshed on success, because the task's
    // credentials may have changed since the lookup.
    int valid = 0;
    map_range r;
    if (ptrace_access_allowed(t, PTRACE_MODE_READ_FSCREDS) && dentry_range(d, &r)) {
        file *f = mapped_file(t, r, nullptr);
        if (!IS_ERR(f)) {
            fput(f);
            proc_task_owner(t, 0, &in->i_uid, &in->i_gid);
            valid = 1;
        }
    }
    put_task_struct(t);
    return valid;
}

static const dentry_operations proc_map_files_dentry_ops = {
    .d_revalidate = proc_map_files_revalidate,
    .d_delete = proc_pid_dentry_delete,
};

// Following needs more than reading: the file opens in the caller's hands.
static const char *proc_map_files_link_follow(dentry *d, inode *in, delayed_call *done)
{
    if (!capable(CAP_SYS_ADMIN) && !capable(CAP_CHECKPOINT_RESTORE))
        return ERR_PTR<const char>(-EPERM);
    return proc_pid_link_follow(d, in, done);
}

static const inode_operations proc_map_files_link_inode_ops = {
    .get_link = proc_map_files_link_follow,
    .readlink = proc_pid_link_read,
    .setattr = proc_pid_setattr,
};

// Shared by lookup and listing; arg points to the u32 mode bits of the mapped file.
static dentry *proc_map_files_instantiate(dentry *d, task_struct *task, const void *arg)
{
    u32 modebits = *static_cast<const u32 *>(arg);
    inode *in = proc_pid_inode_new(d->d_sb, task, map_link_mode(modebits));
    if (!in)
        return ERR_PTR<dentry>(-ENOENT);
    in->i_op = &proc_map_files_link_inode_ops;
    in->i_size = 64;
    PROC_I(in)->kind_op.resolve = proc_map_files_resolve;
    // The operations are set before the dentry is joined to its inode, so that it is revalidated
    // from its first use as a cached name.
    d_set_d_op(d, &proc_map_files_dentry_ops);
    return d_splice_alias(in, d);
}

static dentry *proc_map_files_lookup(inode *dir, dentry *d, unsigned int)
{
    task_struct *t = proc_inode_task(dir);
    if (!t)
        return ERR_PTR<dentry>(-ENOENT);
    // The error narrows step by step: -EACCES if the task may not be inspected, -ENOENT for a name
    // that is no range, then whatever mapped_file reports.
    dentry *res = ERR_PTR<dentry>(-EACCES);
    if (ptrace_access_allowed(t, PTRACE_MODE_READ_FSCREDS)) {
        map_range r;
        res = ERR_PTR<dentry>(-ENOENT);
        u32 modebits = 0;
        if (dentry_range(d, &r)) {
            file *f = mapped_file(t, r, &modebits);
            if (IS_ERR(f)) {
                res = ERR_CAST<dentry>(f);
            } else {
                // Only the mode bits are needed, so the file is not kept. The link pins nothing
                // and proc_map_files_resolve searches for the mapping again each time.
                fput(f);
                res = proc_map_files_instantiate(d, t, &modebits);
            }
        }
    }
    put_task_struct(t);
    return res;
}

// The file mappings at or after the listing position, collected under the
// lock into an array that grows by doubling.
static int collect_mappings(mm_struct *mm, loff_t pos, map_entry **out, unsigned int *count)
{
    *out = nullptr;
    *count = 0;
    if (down_read_killable(&mm->mmap_lock))
        return -EINTR;
    unsigned int cap = 0;
    // Positions 0 and 1 belong to the dot entries, so the first file mapping counts as 2. With pos
    // at 4, the mappings numbered 2 and 3 are skipped and collecting starts at the third.
    loff_t n = 1;
    int err = 0;
    for (vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
        if (!v->vm_file)
            continue;
        n++;
        if (n < pos)
            continue;
        if (*count == cap) {
            // Capacity runs 16, 32, 64 and so on; 20 mappings take two allocations.
            unsigned int grown = cap ? cap * 2 : 16;
            auto *bigger = static_cast<map_entry *>(krealloc(*out, grown * sizeof(map_entry), GFP_KERNEL));
            // A failed krealloc leaves the old block in place, so *out still owns it and it is
            // freed after the lock is dropped.
            if (!bigger) {
                err = -ENOMEM;
                break;
            }
            *out = bigger;
            cap = grown;
        }
        (*out)[(*count)++] = {v->vm_start, v->vm_end, v->vm_file->f_modebits & (fm_read | fm_write)};
    }
    up_read(&mm->mmap_lock);
    if (err) {
        kfree(*out);
        *out = nullptr;
        *count = 0;
    }
    return err;
}

static int proc_map_files_readdir(file *f, dir_context *ctx)
{
    task_struct *t = proc_inode_task(file_inode(f));
    if (!t)
        return -ENOENT;
    int err = 0;
    if (!ptrace_access_allowed(t, PTRACE_MODE_READ_FSCREDS)) {
        err = -EACCES;
    } else if (proc_emit_dots(f, ctx)) {
        if (mm_struct *mm = get_task_mm(t)) {
            map_entry *maps;
            unsigned int count;
            err = collect_mappings(mm, ctx->pos, &maps, &count);
            // The copies are enough from here on, so the address space is released before any name
            // is handed out.
            mmput(mm);
            for (unsigned int i = 0; !err && i < count; i++) {
                char name[24];
                // Written in the one form proc_map_files_parse accepts: lowercase, without prefix
                // or padding. Two numbers of eight digits, the dash and the terminator take 18 of
                // the 24 bytes.
                int len = snprintf(name, sizeof name, "%lx-%lx", maps[i].start, maps[i].end);
                if (!proc_pid_fill_cache(f, ctx, name, (unsigned int)len, proc_map_files_instantiate, t,
                                         &maps[i].modebits))
                    break;
                // The position moves only after the consumer took the name, so a refused entry is
                // offered again on the next call.
                ctx->pos++;
            }
            // Also reached after a failed collection, which leaves maps null.
            kfree(maps);
        }
    }
    put_task_struct(t);
    return err;
}

constinit const inode_operations proc_map_files_inode_ops = {
    .lookup = proc_map_files_lookup,
    .setattr = proc_pid_setattr,
};

constinit const file_operations proc_map_files_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_dir_read_refused,
    .readdir_shared = proc_map_files_readdir,
};
