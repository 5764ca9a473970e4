// The process text files: the shared single-show open, comm, statm.
#include "pid_dir.h"
#include <morvu/binfmts.h>
#include <morvu/errno.h>
#include <morvu/mm_types.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/task_mm.h>
#include <morvu/namei.h>
#include <morvu/mm.h>
#include <morvu/workqueue.h>

// Serves /proc text files whose whole content comes from one show call. Opening stores the inode
// as the seq_file's private data, and each read turns it back into a task, so a task that has gone
// since the open gives -ESRCH. A successful lookup holds a task reference that must be dropped on
// the way out. The statm printer has the signature of a kind_op.show callback, while comm has its
// own operations table with a write path.
static int proc_pid_show_run(seq_file *m, void *)
{
    inode *in = static_cast<inode *>(m->private_data);
    task_struct *t = proc_inode_task(in);
    if (!t)
        return -ESRCH;
    int err = PROC_I(in)->kind_op.show(m, proc_mount_pid_ns(in->i_sb), PROC_I(in)->owner_pid, t);
    put_task_struct(t);
    return err;
}

static int proc_pid_show_open(inode *in, file *f) { return single_open(f, proc_pid_show_run, in); }

const file_operations proc_single_show_fops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = proc_pid_show_open,
    .release = single_release,
};

void proc_task_name_put(seq_file *m, task_struct *t, bool escape)
{
    // A workqueue worker adds what it is working for to its name.
    char name[64];
    if (t->flags & PF_WQ_WORKER)
        worker_comm_format(name, sizeof(name), t);
    else
        __get_task_comm(name, 16, t);
    size_t n = strnlen(name, sizeof(name));
    // The backslash is escaped too, so a real newline shown as \n stays distinct from a name that
    // holds a backslash and an n.
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        if (escape && c == '\n')
            seq_puts(m, "\\n");
        else if (escape && c == '\\')
            seq_puts(m, "\\\\");
        else
            seq_putc(m, c);
    }
}

// comm.

static int proc_comm_show(seq_file *m, void *)
{
    inode *in = static_cast<inode *>(m->private_data);
    task_struct *t = proc_inode_task(in);
    if (!t)
        return -ESRCH;
    proc_task_name_put(m, t, false);
    seq_putc(m, '\n');
    put_task_struct(t);
    return 0;
}

static int proc_comm_open(inode *in, file *f) { return single_open(f, proc_comm_show, in); }

static ssize_t proc_comm_write(kiocb *iocb, iov_iter *from)
{
    char buf[16] = {};
    size_t count = iov_iter_count(from);
    // At most 15 bytes are taken, so the zeroed buf keeps its terminating null. A 20-byte write
    // stores 15 and still returns 20, so the writer doesn't send the rest again.
    size_t n = count < 15 ? count : 15;
    if (_copy_from_iter(buf, n, from) != n)
        return -EFAULT;
    task_struct *t = proc_inode_task(file_inode(iocb->ki_filp));
    if (!t)
        return -ESRCH;
    ssize_t res = (ssize_t)count;
    if (t->group_leader == get_current()->group_leader)
        task_set_comm(t, buf);
    else
        res = -EINVAL;
    put_task_struct(t);
    return res;
}

const file_operations proc_comm_fops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .write_iter = proc_comm_write,
    .open = proc_comm_open,
    .release = single_release,
};

int proc_thread_comm_permission(inode *in, int mask)
{
    task_struct *t = proc_inode_task(in);
    if (!t)
        return -ESRCH;
    // Threads of the same group may read and write whatever the mode bits say; exec requests and
    // other callers go through generic_permission.
    bool same = t->group_leader == get_current()->group_leader;
    put_task_struct(t);
    if (same && !(mask & perm_exec))
        return 0;
    return generic_permission(in, mask);
}

// statm.

unsigned long proc_task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                              unsigned long *resident)
{
    *shared = (unsigned long)(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_SHMEMPAGES));
    *text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
    *data = mm->data_vm + mm->stack_vm;
    *resident = *shared + (unsigned long)get_mm_counter(mm, MM_ANONPAGES);
    // All results are in pages. With 4 kB pages, code from 0x1200 to 0x3100 widens to
    // 0x1000-0x4000, so text is 3.
    return mm->total_vm;
}

int proc_pid_statm_show(seq_file *m, pid_namespace *, pid_object *, task_struct *task)
{
    mm_struct *mm = get_task_mm(task);
    if (!mm) {
        // A task without an mm still gets seven columns; 14 is the text's length without its null.
        seq_write(m, "0 0 0 0 0 0 0\n", 14);
        return 0;
    }
    unsigned long shared, text, data, resident;
    unsigned long size = proc_task_statm(mm, &shared, &text, &data, &resident);
    mmput(mm);
    seq_printf(m, "%lu %lu %lu %lu 0 %lu 0\n", size, resident, shared, text, data);
    return 0;
}
