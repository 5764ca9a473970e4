// The files that read another task's memory: "mem", "environ", "auxv",
// "cmdline" and "maps". An open file pins the address-space record only;
// each call takes a user reference for its own duration.
#include "pid_dir.h"
#include <asm/vdso.h>
#include <morvu/errno.h>
#include <morvu/file_rw.h>
#include <morvu/kdev_t.h>
#include <morvu/mm.h>
#include <morvu/mm_gup.h>
#include <morvu/mm_types.h>
#include <morvu/mmap.h>
#include <morvu/ptrace.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/task_mm.h>

bool proc_mm_get_live(mm_struct *mm)
{
    int v = atomic_read(&mm->mm_users);
    while (v > 0) {
        int seen = atomic_cmpxchg(&mm->mm_users, v, v + 1);
        if (seen == v)
            return true;
        v = seen;
    }
    return false;
}

mm_struct *proc_target_mm(inode *in, unsigned int mode)
{
    task_struct *t = proc_inode_task(in);
    if (!t)
        return ERR_PTR<mm_struct>(-ESRCH);
    mm_struct *mm = task_mm_get_checked(t, mode | PTRACE_MODE_FSCREDS);
    put_task_struct(t);
    if (!IS_ERR_OR_NULL(mm)) {
        mmgrab(mm);
        mmput(mm);
    }
    return mm;
}

static int proc_target_mm_open(inode *in, file *f, unsigned int mode)
{
    mm_struct *mm = proc_target_mm(in, mode);
    if (IS_ERR(mm))
        return (int)PTR_ERR(mm);
    f->private_data = mm;
    return 0;
}

static int proc_target_mm_release(inode *, file *f)
{
    if (auto *mm = static_cast<mm_struct *>(f->private_data))
        mmdrop(mm);
    return 0;
}

// mem.

static int proc_mem_open(inode *in, file *f)
{
    int err = proc_target_mm_open(in, f, PTRACE_MODE_ATTACH);
    // Addresses above 2^63 are positions too.
    f->f_modebits |= fm_unsigned_offset;
    return err;
}

static ssize_t proc_mem_rw(kiocb *iocb, iov_iter *it, bool write)
{
    auto *mm = static_cast<mm_struct *>(iocb->ki_filp->private_data);
    if (!mm)
        return 0;
    char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t copied = 0;
    if (!proc_mm_get_live(mm)) {
        kfree(page);
        return 0;
    }
    unsigned int flags = FOLL_FORCE | (write ? FOLL_WRITE : 0);
    unsigned long addr = (unsigned long)iocb->ki_pos;
    size_t count = iov_iter_count(it);
    while (count > 0) {
        size_t n = count < PAGE_SIZE ? count : PAGE_SIZE;
        if (write && _copy_from_iter(page, n, it) != n) {
            copied = -EFAULT;
            break;
        }
        int done = remote_vm_rw(mm, addr, page, (int)n, flags);
        if (done <= 0) {
            if (!copied)
                copied = -EIO;
            break;
        }
        if (!write && _copy_to_iter(page, (size_t)done, it) != (size_t)done) {
            copied = -EFAULT;
            break;
        }
        addr += (unsigned long)done;
        copied += done;
        count -= (size_t)done;
    }
    iocb->ki_pos = (loff_t)addr;
    mmput(mm);
    kfree(page);
    return copied;
}

static ssize_t proc_mem_read(kiocb *iocb, iov_iter *to) { return proc_mem_rw(iocb, to, false); }
static ssize_t proc_mem_write(kiocb *iocb, iov_iter *from) { return proc_mem_rw(iocb, from, true); }

static loff_t proc_mem_llseek(file *f, loff_t offset, int whence)
{
    switch (whence) {
    case 0:
        f->f_offset = offset;
        break;
    case 1:
        f->f_offset += offset;
        break;
    default:
        return -EINVAL;
    }
    return f->f_offset;
}

const file_operations proc_mem_fops = {
    .llseek = proc_mem_llseek,
    .read_iter = proc_mem_read,
    .write_iter = proc_mem_write,
    .open = proc_mem_open,
    .release = proc_target_mm_release,
};

// environ.

static int proc_environ_open(inode *in, file *f) { return proc_target_mm_open(in, f, PTRACE_MODE_READ); }

static ssize_t proc_environ_read(kiocb *iocb, iov_iter *to)
{
    auto *mm = static_cast<mm_struct *>(iocb->ki_filp->private_data);
    if (!mm || !mm->env_end)
        return 0;
    char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    if (!proc_mm_get_live(mm)) {
        kfree(page);
        return 0;
    }
    spin_lock(&mm->arg_lock);
    unsigned long start = mm->env_start, end = mm->env_end;
    spin_unlock(&mm->arg_lock);
    unsigned long p = (unsigned long)iocb->ki_pos;
    size_t count = iov_iter_count(to);
    ssize_t ret = 0;
    while (count > 0 && end > start && p < end - start) {
        size_t n = count < PAGE_SIZE ? count : PAGE_SIZE;
        if (n > end - (start + p))
            n = end - (start + p);
        int got = remote_vm_rw(mm, start + p, page, (int)n, FOLL_ANON);
        if (got <= 0) {
            if (!ret)
                ret = got;
            break;
        }
        if (_copy_to_iter(page, (size_t)got, to) != (size_t)got) {
            ret = -EFAULT;
            break;
        }
        ret += got;
        p += (unsigned long)got;
        count -= (size_t)got;
    }
    iocb->ki_pos = (loff_t)p;
    mmput(mm);
    kfree(page);
    return ret;
}

const file_operations proc_environ_fops = {
    .llseek = generic_file_llseek,
    .read_iter = proc_environ_read,
    .open = proc_environ_open,
    .release = proc_target_mm_release,
};

// auxv.

ssize_t proc_read_from_text(kiocb *iocb, iov_iter *to, const void *text, size_t len)
{
    loff_t pos = iocb->ki_pos;
    if (pos < 0)
        return -EINVAL;
    if ((u64)pos >= len)
        return 0;
    size_t n = len - (size_t)pos;
    if (n > iov_iter_count(to))
        n = iov_iter_count(to);
    size_t done = _copy_to_iter(static_cast<const char *>(text) + pos, n, to);
    if (!done && n)
        return -EFAULT;
    iocb->ki_pos = pos + (loff_t)done;
    return (ssize_t)done;
}

static int proc_auxv_open(inode *in, file *f) { return proc_target_mm_open(in, f, PTRACE_MODE_READ); }

static ssize_t proc_auxv_read(kiocb *iocb, iov_iter *to)
{
    auto *mm = static_cast<mm_struct *>(iocb->ki_filp->private_data);
    if (!mm)
        return 0;
    constexpr size_t words = sizeof(mm->saved_auxv) / sizeof(mm->saved_auxv[0]);
    size_t n = 0;
    while (n + 2 <= words) {
        n += 2;
        if (!mm->saved_auxv[n - 2])
            break;
    }
    return proc_read_from_text(iocb, to, mm->saved_auxv, n * sizeof(mm->saved_auxv[0]));
}

const file_operations proc_auxv_fops = {
    .llseek = generic_file_llseek,
    .read_iter = proc_auxv_read,
    .open = proc_auxv_open,
    .release = proc_target_mm_release,
};

// cmdline.

static ssize_t proc_cmdline_from(mm_struct *mm, kiocb *iocb, iov_iter *to)
{
    spin_lock(&mm->arg_lock);
    unsigned long as = mm->arg_start, ae = mm->arg_end, es = mm->env_start, ee = mm->env_end;
    spin_unlock(&mm->arg_lock);
    if (!ee || as >= ae)
        return 0;
    unsigned long len = es == ae ? (ee > ae ? ee : ae) - as : ae - as;
    unsigned long p = (unsigned long)iocb->ki_pos;
    size_t count = iov_iter_count(to);
    if (p >= len)
        return 0;
    if (count > len - p)
        count = len - p;
    if (!count)
        return 0;

    char last = 0;
    bool retitled = remote_vm_rw(mm, ae - 1, &last, 1, FOLL_ANON) == 1 && last;
    char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t done = 0;
    if (retitled) {
        // The title was rewritten: serve the first string of one page.
        if (p < PAGE_SIZE) {
            int got = remote_vm_rw(mm, as, page, (int)PAGE_SIZE, FOLL_ANON);
            if (got > 0) {
                size_t slen = strnlen(page, (size_t)got);
                if (slen < (size_t)got)
                    slen++;
                if (p < slen) {
                    size_t n = slen - p < count ? slen - p : count;
                    done = (ssize_t)_copy_to_iter(page + p, n, to);
                    if (!done)
                        done = -EFAULT;
                }
            }
        }
    } else {
        if (as + p < as || as + p >= ae) {
            kfree(page);
            return 0;
        }
        if (count > ae - (as + p))
            count = ae - (as + p);
        unsigned long addr = as + p;
        while (count > 0) {
            size_t n = count < PAGE_SIZE ? count : PAGE_SIZE;
            int got = remote_vm_rw(mm, addr, page, (int)n, FOLL_ANON);
            if (got <= 0)
                break;
            size_t out = _copy_to_iter(page, (size_t)got, to);
            if (out != (size_t)got) {
                if (!done)
                    done = -EFAULT;
                break;
            }
            done += got;
            addr += (unsigned long)got;
            count -= (size_t)got;
        }
    }
    kfree(page);
    return done;
}

static ssize_t proc_cmdline_read(kiocb *iocb, iov_iter *to)
{
    task_struct *t = proc_inode_task(file_inode(iocb->ki_filp));
    if (!t)
        return -ESRCH;
    mm_struct *mm = get_task_mm(t);
    put_task_struct(t);
    if (!mm)
        return 0;
    ssize_t n = proc_cmdline_from(mm, iocb, to);
    mmput(mm);
    if (n > 0)
        iocb->ki_pos += n;
    return n;
}

const file_operations proc_cmdline_fops = {
    .llseek = generic_file_llseek,
    .read_iter = proc_cmdline_read,
};

// maps.

namespace {

struct maps_private {
    inode *in;
    task_struct *task;
    mm_struct *mm;
    vm_area_struct *tail; // the gate region; none on this processor
    bool locked;
};

void *maps_start(seq_file *m, loff_t *pos)
{
    auto *priv = static_cast<maps_private *>(m->private_data);
    unsigned long last = (unsigned long)*pos;
    if (last == ~0ul)
        return nullptr;
    priv->task = proc_inode_task(priv->in);
    if (!priv->task)
        return ERR_PTR(-ESRCH);
    mm_struct *mm = priv->mm;
    if (!mm || !proc_mm_get_live(mm))
        return nullptr;
    if (down_read_killable(&mm->mmap_lock)) {
        mmput(mm);
        return ERR_PTR(-EINTR);
    }
    priv->locked = true;
    priv->tail = nullptr;
    vm_area_struct *vma = find_vma(mm, last);
    return vma ? vma : priv->tail;
}

void *maps_next(seq_file *m, void *v, loff_t *pos)
{
    auto *priv = static_cast<maps_private *>(m->private_data);
    auto *vma = static_cast<vm_area_struct *>(v);
    vm_area_struct *next = vma != priv->tail ? (vma->vm_next ? vma->vm_next : priv->tail) : nullptr;
    *pos = next ? (loff_t)next->vm_start : (loff_t)~0ul;
    return next;
}

void maps_stop(seq_file *m, void *)
{
    auto *priv = static_cast<maps_private *>(m->private_data);
    if (priv->locked) {
        up_read(&priv->mm->mmap_lock);
        mmput(priv->mm);
        priv->locked = false;
    }
    if (priv->task) {
        put_task_struct(priv->task);
        priv->task = nullptr;
    }
}

const char *maps_region_name(vm_area_struct *vma)
{
    if (vma->vm_ops && vma->vm_ops->name)
        if (const char *n = vma->vm_ops->name(vma))
            return n;
    if (const char *n = vdso_vma_name(vma))
        return n;
    mm_struct *mm = vma->vm_mm;
    if (!mm)
        return "[vdso]";
    if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk)
        return "[heap]";
    if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
        return "[stack]";
    return nullptr;
}

int maps_show(seq_file *m, void *v)
{
    auto *vma = static_cast<vm_area_struct *>(v);
    unsigned long flags = vma->vm_flags;
    u64 pgoff = 0;
    u32 dev = 0;
    unsigned long ino = 0;
    if (file *f = vma->vm_file) {
        inode *in = file_inode(f);
        dev = in->i_sb->s_dev;
        ino = in->i_ino;
        pgoff = (u64)vma->vm_pgoff << PAGE_SHIFT;
    }
    m->pad_until = m->count + 48;
    seq_put_hex_value(m, nullptr, vma->vm_start, 8);
    seq_put_hex_value(m, "-", vma->vm_end, 8);
    seq_putc(m, ' ');
    seq_putc(m, flags & VM_READ ? 'r' : '-');
    seq_putc(m, flags & VM_WRITE ? 'w' : '-');
    seq_putc(m, flags & VM_EXEC ? 'x' : '-');
    seq_putc(m, flags & VM_MAYSHARE ? 's' : 'p');
    seq_put_hex_value(m, " ", pgoff, 8);
    seq_put_hex_value(m, " ", MAJOR(dev), 2);
    seq_put_hex_value(m, ":", MINOR(dev), 2);
    seq_put_decimal_ull(m, " ", ino);
    seq_putc(m, ' ');
    if (vma->vm_file) {
        seq_pad(m, ' ');
        seq_file_path(m, vma->vm_file, "\n");
    } else if (const char *name = maps_region_name(vma)) {
        seq_pad(m, ' ');
        seq_puts(m, name);
    }
    seq_putc(m, '\n');
    return 0;
}

constexpr seq_operations maps_seq_ops = {
    .start = maps_start,
    .stop = maps_stop,
    .next = maps_next,
    .show = maps_show,
};

int maps_open(inode *in, file *f)
{
    auto *priv = static_cast<maps_private *>(__seq_open_private(f, &maps_seq_ops, sizeof(maps_private)));
    if (!priv)
        return -ENOMEM;
    priv->in = in;
    mm_struct *mm = proc_target_mm(in, PTRACE_MODE_READ);
    if (IS_ERR(mm)) {
        seq_release_private(in, f);
        return (int)PTR_ERR(mm);
    }
    priv->mm = mm;
    return 0;
}

int maps_release(inode *in, file *f)
{
    auto *priv = static_cast<maps_private *>(static_cast<seq_file *>(f->private_data)->private_data);
    if (priv->mm)
        mmdrop(priv->mm);
    return seq_release_private(in, f);
}

} // namespace

const file_operations proc_maps_fops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = maps_open,
    .release = maps_release,
};
