// Core dumps: name the destination from "core_pattern", stop the other
// users of the address space, open a file or start a pipe helper, and let
// the binary format's writer fill it.
#include <morvu/coredump.h>
#include <morvu/atomic.h>
#include <morvu/binfmts.h>
#include <morvu/clone.h>
#include <morvu/completion.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_struct.h>
#include <morvu/mm.h>
#include <morvu/mm_gup.h>
#include <morvu/mm_types.h>
#include <morvu/namei.h>
#include <morvu/namei_calls.h>
#include <morvu/page_alloc.h>
#include <morvu/pid.h>
#include <morvu/pipe.h>
#include <morvu/printk.h>
#include <morvu/ptrace.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <morvu/task_mm.h>
#include <morvu/timekeeping.h>
#include <morvu/uaccess.h>
#include <morvu/umh.h>
#include <morvu/utsname.h>
#include <morvu/wait.h>
#include <asm/vdso.h>
#include <morvu/uidgid.h>
#include <morvu/fcntl.h>

constinit int core_uses_pid = 0;
constinit unsigned int core_pipe_limit = 0;

namespace {

constexpr int rlimit_core = 4;
// create, read-write, no-follow, large-file, exclusive
constexpr u32 core_open_flags = 0x180c2;
constexpr unsigned long pf_dumpcore = 0x200;
constexpr unsigned long jobctl_pending_bits = 0x1a0000;
constexpr int sigio = 29;

// Filter bits of the address space's flag word.
constexpr u32 filter_anon_private = 0x4, filter_anon_shared = 0x8, filter_mapped_private = 0x10,
              filter_mapped_shared = 0x20, filter_elf_headers = 0x40;

// Pipe dumps between starting the helper and closing the pipe.
constinit atomic_t core_pipe_count = {0};

// The expansions of the pattern for the current task.
int core_name_build(const dump_params *cprm, core_name_result *cn)
{
    task_struct *t = get_current();
    const credentials *cred = t->cred;
    uts_name_record names;
    uts_copy(&names);
    core_name_values v = {};
    v.tgid = task_tgid_vnr(t);
    v.tgid_init = __task_pid_nr_ns(t, PIDTYPE_TGID, &init_pid_ns);
    v.tid = task_pid_vnr(t);
    v.tid_init = __task_pid_nr_ns(t, PIDTYPE_PID, &init_pid_ns);
    v.uid = from_kuid(&init_user_ns, cred->uid);
    v.gid = from_kgid(&init_user_ns, cred->gid);
    v.dumpable = cprm->mm_flags & 3;
    v.signo = cprm->siginfo ? cprm->siginfo->si_signo : 0;
    v.time = ktime_get_real_seconds();
    v.hostname = names.nodename;
    v.comm = t->comm;
    v.limit = cprm->limit;
    // The executable's path only when the pattern asks for it.
    char *buf = nullptr;
    file *exe = nullptr;
    if (strstr(core_pattern, "%E") || strstr(core_pattern, "%f")) {
        exe = t->mm ? get_mm_exe_file(t->mm) : nullptr;
        buf = exe ? static_cast<char *>(kmalloc(4096, GFP_KERNEL)) : nullptr;
        if (exe && !buf) {
            fput(exe);
            return -ENOMEM;
        }
        if (exe) {
            char *p = d_path(&exe->f_location, buf, 4096);
            if (IS_ERR(p)) {
                kfree(buf);
                fput(exe);
                return (int)PTR_ERR(p);
            }
            v.exe_path = p;
        }
    }
    int ret = core_name_format(core_pattern, &v, core_uses_pid != 0, cn);
    kfree(buf);
    if (exe)
        fput(exe);
    return ret;
}

int core_group_kill(task_struct *start, int exit_code, unsigned extra_flags)
{
    signal_group *sig = start->signal;
    int nr = 0;
    sig->flags = SIGNAL_GROUP_COREDUMP | extra_flags;
    sig->group_exit_code = exit_code;
    sig->group_stop_count = 0;
    task_struct *t;
    list_for_each_entry(t, &sig->thread_head, thread_node) {
        jobctl_pending_clear(t, jobctl_pending_bits);
        if (t != get_current() && t->mm) {
            t->pending.signal |= sigmask64(SIGKILL);
            signal_wake_task(t, true);
            nr++;
        }
    }
    return nr;
}

int core_threads_stop(mm_struct *mm, core_state *cs, int exit_code)
{
    task_struct *tsk = get_current();
    completion_event startup = COMPLETION_INITIALIZER(startup);
    cs->startup = &startup;
    cs->dumper.task = tsk;
    cs->dumper.next = nullptr;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    if (mm->core_state) {
        mmap_write_unlock(mm);
        return -EBUSY;
    }
    int nr;
    {
        irq_save_guard irq;
        signal_group *sig = tsk->signal;
        if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task) {
            mmap_write_unlock(mm);
            return -EAGAIN;
        }
        mm->core_state = cs;
        sig->group_exec_task = tsk;
        nr = core_group_kill(tsk, exit_code, 0);
        task_flag_clear(tsk, TIF_SIGPENDING_MASK);
    }
    tsk->flags |= pf_dumpcore;
    // Other processes that share the address space (CLONE_VM without a
    // shared thread group) go too.
    if (atomic_read(&mm->mm_users) > nr + 1) {
        rcu_read_lock();
        task_struct *p, *t;
        list_for_each_entry(p, &init_task.tasks, tasks) {
            if (p->signal == tsk->signal || (p->flags & PF_KTHREAD))
                continue;
            list_for_each_entry(t, &p->signal->thread_head, thread_node) {
                if (!t->mm)
                    continue;
                if (t->mm == mm) {
                    irq_save_guard irq;
                    nr += core_group_kill(t, exit_code, SIGNAL_GROUP_EXIT);
                }
                break;
            }
        }
        rcu_read_unlock();
    }
    cs->nr_threads = nr;
    mmap_write_unlock(mm);
    if (nr)
        wait_for_completion(&startup);
    cs->startup = nullptr;
    return nr;
}

void core_finish(mm_struct *mm, core_state *cs, bool dumped)
{
    task_struct *tsk = get_current();
    {
        irq_save_guard irq;
        if (dumped && !fatal_signal_pending(tsk))
            tsk->signal->group_exit_code |= 0x80;
        tsk->signal->group_exec_task = nullptr;
        tsk->signal->flags = SIGNAL_GROUP_EXIT;
    }
    for (core_thread *ct = cs->dumper.next; ct;) {
        core_thread *next = ct->next;
        task_struct *t = ct->task;
        // The waiter may go once its pointer is clear.
        smp_mb();
        WRITE_ONCE(ct->task, nullptr);
        wake_up_process(t);
        ct = next;
    }
    mm->core_state = nullptr;
}

// Runs in the helper before it executes: its standard input is the read
// end of a pipe whose write end the dump fills.
int core_pipe_setup(umh_request *info, credentials *)
{
    auto *cprm = static_cast<dump_params *>(info->data);
    file *files[2];
    int err = pipe_files_create(files, 0);
    if (err)
        return err;
    cprm->f = files[1];
    err = fd_replace(0, files[0], 0);
    fput(files[0]);
    // A crash of the helper itself is then recognised by its limit of 1.
    get_current()->signal->rlim[rlimit_core] = {1, 1};
    return err;
}

// Waits until the helper has closed its end: the dumper counts as the one
// reader left.
void wait_for_dump_helper(file *f)
{
    auto *pipe = static_cast<pipe_info *>(f->private_data);
    if (!pipe)
        return;
    mutex_lock(&pipe->mutex);
    pipe->readers++;
    pipe->writers--;
    wake_up_interruptible(&pipe->rd_wait);
    kill_fasync(&pipe->async_readers, sigio, POLL_IN);
    mutex_unlock(&pipe->mutex);
    wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        prepare_to_wait(&pipe->rd_wait, &wait, TASK_INTERRUPTIBLE);
        if (READ_ONCE(pipe->readers) == 1 || signal_pending(get_current()))
            break;
        schedule();
    }
    finish_wait(&pipe->rd_wait, &wait);
    mutex_lock(&pipe->mutex);
    pipe->readers--;
    pipe->writers++;
    mutex_unlock(&pipe->mutex);
}

u32 region_dump_size(const vm_area_struct *vma, u32 filter)
{
    const u32 whole = (u32)(vma->vm_end - vma->vm_start);
    if ((vma->vm_ops && vma->vm_ops->name) || vdso_vma_name(vma))
        return whole;
    if (vma->vm_flags & (VM_DONTDUMP | VM_IO))
        return 0;
    if (vma->vm_flags & VM_SHARED) {
        const unsigned nlink = vma->vm_file ? file_inode(vma->vm_file)->i_nlink : 0;
        if ((!nlink && (filter & filter_anon_shared)) || (nlink && (filter & filter_mapped_shared)))
            return whole;
        return 0;
    }
    if (vma->anon_vma && (filter & filter_anon_private))
        return whole;
    if (!vma->vm_file)
        return 0;
    if (filter & filter_mapped_private)
        return whole;
    if ((filter & filter_elf_headers) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
        if (file_inode(vma->vm_file)->i_mode & 0111)
            return 4096;
        return ~0u; // decided below by the region's first bytes
    }
    return 0;
}

int regions_snapshot(dump_params *cprm, mm_struct *mm)
{
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    cprm->region_count = mm->map_count;
    cprm->regions = static_cast<dump_region *>(kcalloc((size_t)mm->map_count ? (size_t)mm->map_count : 1,
                                                       sizeof(dump_region), GFP_KERNEL));
    if (!cprm->regions) {
        mmap_write_unlock(mm);
        return -ENOMEM;
    }
    int i = 0;
    for (vm_area_struct *v = mm->mmap; v && i < cprm->region_count; v = v->vm_next, i++) {
        dump_region *r = &cprm->regions[i];
        r->start = (u32)v->vm_start;
        r->end = (u32)v->vm_end;
        r->flags = (u32)v->vm_flags;
        r->pgoff = (u32)v->vm_pgoff;
        r->vm_file = v->vm_file;
        if (r->vm_file)
            file_get(r->vm_file);
        r->dump_size = region_dump_size(v, cprm->mm_flags);
    }
    cprm->region_count = i;
    mmap_write_unlock(mm);
    cprm->region_data_size = 0;
    for (i = 0; i < cprm->region_count; i++) {
        dump_region *r = &cprm->regions[i];
        if (r->dump_size == ~0u) {
            u8 magic[4];
            r->dump_size = !_copy_from_user(magic, (const void *)(unsigned long)r->start, 4) &&
                                   !memcmp(magic, "\x7f" "ELF", 4)
                               ? 4096
                               : 0;
        }
        cprm->region_data_size += r->dump_size;
    }
    return 0;
}

void regions_release(dump_params *cprm)
{
    for (int i = 0; i < cprm->region_count; i++)
        if (cprm->regions[i].vm_file)
            fput(cprm->regions[i].vm_file);
    kfree(cprm->regions);
    cprm->regions = nullptr;
}

// The checks a file must pass before a dump goes into it.
bool dump_file_acceptable(file *f)
{
    inode *in = file_inode(f);
    if (in->i_nlink > 1 || d_unhashed(f->f_location.dentry) || !S_ISREG(in->i_mode))
        return false;
    if (in->i_uid != current_fsuid())
        return false;
    if ((in->i_mode & 0677) != 0600)
        return false;
    if (!(f->f_modebits & fm_write))
        return false;
    return truncate_dentry(f->f_location.dentry, 0, 0, f) == 0;
}

file *dump_file_open(const char *name, bool suid_safe)
{
    if (!suid_safe) {
        (void)path_unlinkat(AT_FDCWD, filename_from_kernel(name));
        return filp_open(name, (int)core_open_flags, 0600);
    }
    // Set-id dumps go by the first process's root, never the dying task's.
    path root = {};
    rcu_read_lock();
    task_struct *init = task_lookup_by_nr_in_ns(1, &init_pid_ns);
    if (init && init->fs)
        get_fs_root(init->fs, &root);
    rcu_read_unlock();
    if (!root.dentry)
        return static_cast<file *>(ERR_PTR(-ENOENT));
    file *f = file_open_root(root.dentry, root.mnt, name, core_open_flags, 0600);
    path_put(&root);
    return f;
}

} // namespace

void do_coredump(const kernel_siginfo *info)
{
    task_struct *tsk = get_current();
    mm_struct *mm = tsk->mm;
    if (!mm)
        return;
    binfmt *fmt = mm->exec_format;
    dump_params cprm = {};
    cprm.siginfo = info;
    cprm.regs = tsk->thread.regs;
    cprm.limit = task_rlimit(tsk, rlimit_core);
    cprm.mm_flags = (u32)mm->flags;
    if (!fmt || !fmt->core_dump || !(cprm.mm_flags & 3))
        return;
    credentials *cred = prepare_creds();
    if (!cred)
        return;
    const bool suid_safe = (cprm.mm_flags & 3) == 2;
    if (suid_safe)
        cred->fsuid = GLOBAL_ROOT_UID;
    core_state cs = {};
    if (core_threads_stop(mm, &cs, info->si_signo) < 0) {
        abort_creds(cred);
        return;
    }
    const credentials *old = override_creds(cred);
    core_name_result cn = {};
    bool dumped = false, counted = false;
    char **helper_argv = nullptr;
    const int ispipe = core_name_build(&cprm, &cn);
    const int tgid = task_tgid_vnr(tsk);
    if (ispipe < 0 && core_pattern[0] == '|') {
        printk(KERN_WARNING "format_corename failed\n");
        printk(KERN_WARNING "Aborting core\n");
        goto out;
    }
    if (ispipe < 0)
        goto out;
    if (ispipe) {
        if (cprm.limit == 1) {
            printk(KERN_WARNING "Process %d(%s) has RLIMIT_CORE set to 1\n", tgid, tsk->comm);
            printk(KERN_WARNING "Aborting core\n");
            goto out;
        }
        cprm.limit = RLIM_INFINITY;
        counted = true;
        const unsigned dumps = (unsigned)atomic_inc_return(&core_pipe_count);
        if (core_pipe_limit && core_pipe_limit < dumps) {
            printk(KERN_WARNING "Pid %d(%s) over core_pipe_limit\n", tgid, tsk->comm);
            printk(KERN_WARNING "Skipping core dump\n");
            goto out;
        }
        helper_argv = static_cast<char **>(kmalloc_array((size_t)cn.argc + 1, sizeof(char *), GFP_KERNEL));
        if (!helper_argv) {
            printk(KERN_WARNING "%s failed to allocate memory\n", "do_coredump");
            goto out;
        }
        for (int i = 0; i < cn.argc; i++)
            helper_argv[i] = cn.text + cn.argv_offsets[i];
        helper_argv[cn.argc] = nullptr;
        umh_request *sub = call_usermodehelper_setup(helper_argv[0], helper_argv, nullptr, GFP_KERNEL,
                                                    core_pipe_setup, nullptr, &cprm);
        int err = sub ? call_usermodehelper_exec(sub, UMH_WAIT_EXEC) : -ENOMEM;
        if (err) {
            printk(KERN_INFO "Core dump to |%s pipe failed\n", cn.text);
            goto out;
        }
    } else {
        if (cprm.limit < fmt->min_coredump)
            goto out;
        if (suid_safe && cn.text[0] != '/') {
            printk(KERN_WARNING "Pid %d(%s) can only dump core to fully qualified path!\n", tgid, tsk->comm);
            printk(KERN_WARNING "Skipping core dump\n");
            goto out;
        }
        file *f = dump_file_open(cn.text, suid_safe);
        if (IS_ERR(f))
            goto out;
        cprm.f = f;
        if (!dump_file_acceptable(f))
            goto close;
    }
    if (files_unshare_for_exec())
        goto close;
    if (!fatal_signal_pending(tsk)) {
        if (!cprm.f) {
            printk(KERN_INFO "Core dump to |%s disabled\n", cn.text);
            goto close;
        }
        if (regions_snapshot(&cprm, mm))
            goto close;
        super_block *sb = S_ISREG(file_inode(cprm.f)->i_mode) ? file_inode(cprm.f)->i_sb : nullptr;
        if (sb)
            sb_start_write(sb);
        dumped = fmt->core_dump(&cprm) != 0;
        if (sb)
            sb_end_write(sb);
        regions_release(&cprm);
    }
    if (ispipe && core_pipe_limit)
        wait_for_dump_helper(cprm.f);
close:
    if (cprm.f)
        fput(cprm.f);
out:
    if (counted)
        atomic_dec(&core_pipe_count);
    kfree(helper_argv);
    core_name_free(&cn);
    core_finish(mm, &cs, dumped);
    revert_creds(old);
    put_cred(cred);
}

void coredump_exit_wait(mm_struct *mm)
{
    core_state *cs = READ_ONCE(mm->core_state);
    if (!cs)
        return;
    core_thread self = {get_current(), nullptr};
    {
        irq_save_guard irq;
        self.next = cs->dumper.next;
        cs->dumper.next = &self;
        if (--cs->nr_threads == 0)
            complete(cs->startup);
    }
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(self.task))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

// Write primitives.

int dump_emit(dump_params *cprm, const void *data, size_t n)
{
    if (cprm->written + (s64)n > (s64)cprm->limit && cprm->limit != RLIM_INFINITY)
        return 0;
    if (fatal_signal_pending(get_current()))
        return 0;
    loff_t pos = cprm->f->f_offset;
    ssize_t w = __kernel_write(cprm->f, data, n, &pos);
    if (w != (ssize_t)n)
        return 0;
    cprm->f->f_offset = pos;
    cprm->written += (s64)n;
    cprm->pos += (s64)n;
    return 1;
}

int dump_skip(dump_params *cprm, size_t n)
{
    static const u8 zeroes[4096] = {};
    if (cprm->f->f_modebits & fm_seek) {
        if (fatal_signal_pending(get_current()))
            return 0;
        if (vfs_llseek(cprm->f, (loff_t)n, 1) < 0)
            return 0;
        cprm->pos += (s64)n;
        return 1;
    }
    while (n) {
        size_t piece = n < sizeof(zeroes) ? n : sizeof(zeroes);
        if (!dump_emit(cprm, zeroes, piece))
            return 0;
        n -= piece;
    }
    return 1;
}

int dump_align(dump_params *cprm, u32 align)
{
    if (!align || (align & (align - 1)))
        return 0;
    const u32 mod = (u32)cprm->pos & (align - 1);
    return mod ? dump_skip(cprm, align - mod) : 1;
}

void dump_truncate(dump_params *cprm)
{
    file *f = cprm->f;
    if (!(f->f_modebits & fm_seek))
        return;
    if (file_inode(f)->i_size < cprm->pos)
        (void)truncate_dentry(f->f_location.dentry, cprm->pos, 0, f);
}

int dump_user_pages(dump_params *cprm, u32 start, u32 len)
{
    for (u32 addr = start; addr < start + len; addr += 4096) {
        page *pg = page_for_core_dump(addr);
        int ok;
        if (pg) {
            ok = dump_emit(cprm, page_address(pg), 4096);
            put_page(pg);
        } else {
            ok = dump_skip(cprm, 4096);
        }
        if (!ok)
            return 0;
    }
    return 1;
}
