// Program execution: the exec request from start to finish, the string
// copies into the new stack, the point of no return, and the execve and
// execveat calls. The formats themselves live in binfmt_script.cpp and
// binfmt_elf.cpp.
#include <morvu/wait.h>
#include <morvu/bug.h>
#include <morvu/pid_wait.h>
#include <morvu/pid.h>
#include <morvu/binfmts.h>
#include <morvu/elf.h>
#include <morvu/fs.h>
#include <morvu/fs_struct.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fdtable.h>
#include <morvu/namei.h>
#include <morvu/mount.h>
#include <morvu/dcache.h>
#include <morvu/stat.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/signal.h>
#include <morvu/posix-timers.h>
#include <morvu/fsnotify.h>
#include <morvu/mm_types.h>
#include <morvu/mm_gup.h>
#include <morvu/mm_util.h>
#include <morvu/mm.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mmap.h>
#include <morvu/task_mm.h>
#include <morvu/page_alloc.h>
#include <morvu/module.h>
#include <morvu/sysctl.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/uaccess.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/spinlock.h>
#include <morvu/mutex.h>
#include <morvu/rwsem.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <asm/current.h>
#include <asm/tlbflush.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include "exec_internal.h"

// Runs a new program in the calling task. A request object collects a fresh address space holding
// one stack region, and the file name, environment and argument strings are copied into it from
// the top downward. The file is then opened with writers denied and offered to the registered
// formats, whose loaders call back into begin_new_exec, setup_new_exec, setup_arg_pages and
// finalize_exec. Until begin_new_exec marks the point of no return, an error goes back to the
// caller; after it, a failure ends the task with SIGSEGV. Fields set to null in the request record
// what the task has taken over, and exec_request_free releases the rest.
constexpr u32 PAGE = 4096;
constexpr u32 STACK_TOP_MAX = 0xc0000000u;
constexpr unsigned long EXEC_STACK_FLAGS = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
                                           VM_GROWSDOWN | VM_ACCOUNT;
static_assert(EXEC_STACK_FLAGS == 0x100173);
// Set while the stack is still being laid out.
constexpr unsigned long VM_STACK_INCOMPLETE_SETUP = VM_RANDREAD | VM_SEQREAD;
constexpr int RLIMIT_STACK_NR = 3;
constexpr int AT_EMPTY_PATH_FLAG = 0x1000;
constexpr int AT_SYMLINK_NOFOLLOW_FLAG = 0x100;
constexpr unsigned PT_PTRACED = 0x1;
constexpr unsigned PT_SEIZED = 0x10000;
constexpr unsigned PT_TRACE_EXEC = 0x80;
constexpr int PTRACE_EVENT_EXEC_CODE = (4 << 8) | 5;
constexpr int ERESTARTNOINTR_NR = 513;
constexpr int ERESTARTNOHAND_NR = 514;

// The formats list: read by the search, changed only at start-up.
static constinit list_head formats = {&formats, &formats};
static constinit spinlock_t binfmt_lock = __SPIN_LOCK_UNLOCKED(binfmt_lock);

// A non-zero insert puts the format at the head, so search_binary tries it before those already
// listed; zero puts it at the tail. A format without load_binary is refused, since the search
// calls that pointer unchecked.
void __register_binfmt(binfmt *fmt, int insert)
{
    BUG_ON(!fmt);
    if (WARN_ON(!fmt->load_binary))
        return;
    spin_lock(&binfmt_lock);
    if (insert)
        list_add(&fmt->lh, &formats);
    else
        list_add_tail(&fmt->lh, &formats);
    spin_unlock(&binfmt_lock);
}

void unregister_binfmt(binfmt *fmt)
{
    spin_lock(&binfmt_lock);
    list_del(&fmt->lh);
    spin_unlock(&binfmt_lock);
}

void binfmt_module_put(binfmt *fmt)
{
    if (fmt)
        module_put(fmt->owner);
}

// Scripts first, then ELF: both at core level, in this order.
core_startup_call(script_format_init);
core_startup_call(elf_format_init);

char *__get_task_comm(char *buf, size_t size, task_struct *t)
{
    // The copy stops at the shorter of the two sizes, and strncpy adds no terminator when it stops
    // early. A caller that needs a terminated name must pass at least sizeof(t->comm) bytes.
    size_t n = size < sizeof(t->comm) ? size : sizeof(t->comm);
    strncpy(buf, t->comm, n);
    return buf;
}

void task_set_comm(task_struct *t, const char *name) { (void)strscpy_pad(t->comm, name, sizeof(t->comm)); }

bool path_forbids_exec(const path *p)
{
    return (p->mnt->mnt_flags & MNTF_NOEXEC) || (p->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

// Undoes the writer denial taken in exec_file_open and drops the reference. A file from open_exec
// needs this and not a bare fput, or its write count would stay lowered and later opens for
// writing would keep failing.
void exec_file_release(file *f)
{
    atomic_inc(&file_inode(f)->i_writecount);
    fput(f);
}

pt_regs *exec_user_regs(task_struct *t)
{
    // The user registers sit at the very top of the kernel stack, so their address is the stack
    // base plus its size less one pt_regs. The result is kept in the thread for later calls.
    if (!t->thread.regs)
        t->thread.regs = reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned long>(t->stack) + THREAD_SIZE_BYTES -
                                                     sizeof(pt_regs));
    return t->thread.regs;
}

static file *exec_file_open(int fd, filename *name, int flags)
{
    if (flags & ~(AT_SYMLINK_NOFOLLOW_FLAG | AT_EMPTY_PATH_FLAG))
        return static_cast<file *>(ERR_PTR(-EINVAL));
    open_intent op = {};
    op.open_flag = open_large_file | open_for_exec;
    op.acc_mode = perm_exec | perm_open;
    op.intent = walk_open;
    op.lookup_flags = (flags & AT_SYMLINK_NOFOLLOW_FLAG) ? 0 : walk_follow;
    if (flags & AT_EMPTY_PATH_FLAG)
        op.lookup_flags |= walk_empty;
    file *f = open_file_by_name(fd, name, &op);
    if (IS_ERR(f))
        return f;
    // The checks run on the opened file and not on the name, so they hold for the very object that
    // will be run.
    if (!S_ISREG(file_inode(f)->i_mode) || path_forbids_exec(&f->f_location)) {
        pr_warn_once("exec of a file that is not a regular file or on a no-exec mount refused\n");
        fput(f);
        return static_cast<file *>(ERR_PTR(-EACCES));
    }
    // Deny writers for as long as the file is being run.
    atomic_t *wc = &file_inode(f)->i_writecount;
    // A positive i_writecount counts writers and a negative one counts denials. An idle file goes
    // from 0 to -1, and a second exec of it takes it to -2; a value of 1 means a writer has it
    // open, giving -ETXTBSY. If the count changed between the read and the exchange, the loop
    // starts over with the value seen, so a new writer is noticed.
    for (int v = atomic_read(wc);;) {
        if (v > 0) {
            fput(f);
            return static_cast<file *>(ERR_PTR(-ETXTBSY));
        }
        int seen = atomic_cmpxchg(wc, v, v - 1);
        if (seen == v)
            break;
        v = seen;
    }
    if (name->name[0]) {
        constexpr u32 notify_open = 0x20, notify_open_exec = 0x1000;
        constexpr u32 mask = notify_open | notify_open_exec;
        (void)fsnotify_file(f, mask);
    }
    return f;
}

// Returns a file with writers denied, or an error pointer; the caller ends its use with
// exec_file_release. The temporary filename is dropped on success and failure alike.
file *open_exec(const char *name)
{
    filename *fn = filename_from_kernel(name);
    if (IS_ERR(fn))
        return static_cast<file *>(static_cast<void *>(fn));
    file *f = exec_file_open(AT_FDCWD, fn, 0);
    filename_put(fn);
    return f;
}

// One page of the new stack at pos, or null; pages come back with a
// reference the caller drops.
static page *arg_page_get(bprm *b, u32 pos, bool write)
{
    unsigned int gup = FOLL_FORCE | (write ? FOLL_WRITE : 0);
    page *pg = nullptr;
    int locked = 1;
    if (down_read_killable(&b->mm->mmap_lock))
        return nullptr;
    // The lookup may drop the mmap lock itself and then clears locked, so the unlock below depends
    // on it.
    long n = get_user_pages_remote(b->mm, pos, 1, gup, &pg, nullptr, &locked);
    if (locked)
        up_read(&b->mm->mmap_lock);
    if (n <= 0)
        return nullptr;
    // Touching a lower page can grow the stack region. Only the growth since the last call is
    // added: going from 1 page to 3 adds 2. vma_pages keeps the running total, which
    // arg_pages_uncharge later takes off in one step.
    if (write) {
        u32 pages = (u32)((b->vma->vm_end - b->vma->vm_start) / PAGE);
        long diff = (long)pages - (long)b->vma_pages;
        if (diff && get_current()->mm) {
            mm_rss_add(b->mm, MM_ANONPAGES, diff);
            b->vma_pages = pages;
        }
    }
    return pg;
}

static void arg_pages_uncharge(bprm *b)
{
    if (b->vma_pages && b->mm) {
        mm_rss_add(b->mm, MM_ANONPAGES, -(long)b->vma_pages);
        b->vma_pages = 0;
    }
}

// Builds the request: the display name, an empty address space, a copy of the stack limits and a
// one-page stack region. The request is zeroed at allocation, so the shared fail path can hand it
// to exec_request_free at any stage. On failure *out is not written, and the caller still owns
// name.
static int exec_request_alloc(int fd, filename *name, bprm **out)
{
    bprm *b = static_cast<bprm *>(kzalloc(sizeof(bprm), GFP_KERNEL));
    if (!b)
        return -ENOMEM;
    int ret = -ENOMEM;
    // An absolute name or AT_FDCWD needs no help from fd. Otherwise a path through the descriptor
    // is made up: fd 5 with "bin/ls" gives "/dev/fd/5/bin/ls", and fd 5 with an empty name gives
    // "/dev/fd/5".
    if (fd == AT_FDCWD || name->name[0] == '/') {
        b->filename = name->name;
    } else {
        b->fdpath = name->name[0] ? kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, name->name)
                                  : kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
        if (!b->fdpath)
            goto fail;
        b->filename = b->fdpath;
    }
    // interp shares the filename string until bprm_change_interp replaces it. exec_request_free
    // compares the two pointers to tell whether interp has memory of its own.
    b->interp = b->filename;

    b->mm = mm_create_blank();
    if (!b->mm)
        goto fail;
    // The limits are copied once and the exec works from these copies; finalize_exec writes them
    // back at the end.
    b->rlim_stack_cur = get_current()->signal->rlim[RLIMIT_STACK_NR].rlim_cur;
    b->rlim_stack_max = get_current()->signal->rlim[RLIMIT_STACK_NR].rlim_max;
    {
        vm_area_struct *vma = vma_create_zeroed(b->mm);
        if (!vma)
            goto fail;
        vma->vm_ops = nullptr;
        ret = -EINTR;
        // Until mm_insert_vma succeeds the region belongs to nobody else, so both failure exits
        // here release it by hand. After that it goes away with the address space.
        if (mmap_write_lock_killable(b->mm)) {
            vma_release(vma);
            goto fail;
        }
        vma->vm_end = STACK_TOP_MAX;
        vma->vm_start = vma->vm_end - PAGE;
        vma->vm_flags = EXEC_STACK_FLAGS | VM_STACK_INCOMPLETE_SETUP;
        if (get_current()->personality & READ_IMPLIES_EXEC)
            vma->vm_flags |= VM_EXEC;
        vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
        ret = mm_insert_vma(b->mm, vma);
        if (ret) {
            mmap_write_unlock(b->mm);
            vma_release(vma);
            goto fail;
        }
        b->mm->total_vm = b->mm->stack_vm = 1;
        mmap_write_unlock(b->mm);
        b->vma = vma;
        // The strings start one 4-byte word below the top, at 0xbffffffc for a top of 0xc0000000.
        // That last word is never written by the string copies.
        b->p = vma->vm_end - 4;
    }
    *out = b;
    return 0;
fail:
    exec_request_free(b);
    return ret;
}

// Releases whatever the request still owns, and copes with one that is only partly built. Steps
// that hand something to the task must set the field to null first, or it would be released twice.
void exec_request_free(bprm *b)
{
    if (b->mm) {
        arg_pages_uncharge(b);
        mmput(b->mm);
    }
    // A non-null cred also means that cred_guard_mutex is held. begin_new_exec clears the field
    // once the credentials are committed, and from then on the mutex is released elsewhere.
    if (b->cred) {
        mutex_unlock(&get_current()->signal->cred_guard_mutex);
        abort_creds(b->cred);
    }
    if (b->file)
        exec_file_release(b->file);
    if (b->executable)
        fput(b->executable);
    if (b->interp != b->filename)
        kfree(b->interp);
    kfree(b->fdpath);
    kfree(b);
}

// Element i of a user pointer array, or null with *err set.
static const char __user *user_arg_fetch(const char __user *const __user *argv, int i, int *err)
{
    // User pointers are 4 bytes wide. An array at 0xbffffffc can give element 0, whose end is
    // exactly STACK_TOP_MAX, while element 1 is refused. The second test catches an address that
    // wraps past zero. As a null element is also the regular end of an array, callers must look at
    // *err before the result.
    unsigned long addr = reinterpret_cast<unsigned long>(argv) + (unsigned long)i * 4;
    if (addr + 4 > STACK_TOP_MAX || addr + 4 < addr) {
        *err = -EFAULT;
        return nullptr;
    }
    u32 v;
    if (_copy_from_user(&v, reinterpret_cast<const void __user *>(addr), 4)) {
        *err = -EFAULT;
        return nullptr;
    }
    *err = 0;
    return reinterpret_cast<const char __user *>((unsigned long)v);
}

// A null array counts as empty. The terminator is tested before the limit, so exactly
// MAX_ARG_STRINGS strings still pass and one more gives -E2BIG. A fatal signal stops the walk,
// which can be long.
static int user_strings_count(const char __user *const __user *argv)
{
    if (!argv)
        return 0;
    for (int i = 0;; i++) {
        int err;
        const char __user *p = user_arg_fetch(argv, i, &err);
        if (err)
            return err;
        if (!p)
            return i;
        if (i >= MAX_ARG_STRINGS)
            return -E2BIG;
        if (fatal_signal_pending(get_current()))
            return -ERESTARTNOHAND_NR;
        cond_resched();
    }
}

static int kernel_strings_count(const char *const *argv)
{
    if (!argv)
        return 0;
    for (int i = 0;; i++) {
        if (!argv[i])
            return i;
        if (i >= MAX_ARG_STRINGS)
            return -E2BIG;
        if (fatal_signal_pending(get_current()))
            return -ERESTARTNOHAND_NR;
        cond_resched();
    }
}

// Copies len bytes ending at b->p + len downward, one page at a time;
// from_user tells where src lives.
static int arg_copy_down(bprm *b, const char *src, u32 len, bool from_user)
{
    u32 pos = b->p + len;
    page *held = nullptr;
    u32 held_base = 0;
    int ret = 0;
    while (len > 0) {
        // Each piece ends at pos and starts no lower than that page's base. With b->p at
        // 0xbfffeffe and len 5, pos starts at 0xbffff003: the first piece is the 3 bytes down to
        // 0xbffff000, the second the other 2 bytes on the page below. At offset 0 a whole page is
        // available, so piece starts as PAGE and is cut to len.
        u32 offset = pos % PAGE;
        u32 piece = offset ? offset : PAGE;
        if (piece > len)
            piece = len;
        if (fatal_signal_pending(get_current())) {
            ret = -ERESTARTNOHAND_NR;
            break;
        }
        cond_resched();
        pos -= piece;
        len -= piece;
        u32 base = pos & ~(PAGE - 1);
        // The page is kept while pieces land on it and is released when the base changes. The
        // reference to the last one is dropped after the loop, on the error exits too.
        if (!held || base != held_base) {
            if (held)
                put_page(held);
            held = arg_page_get(b, pos, true);
            held_base = base;
            if (!held) {
                ret = -E2BIG;
                break;
            }
        }
        char *dst = static_cast<char *>(page_address(held)) + (pos - base);
        if (from_user) {
            // len has already been reduced by piece, so src + len is the start of the bytes that
            // belong at pos.
            if (_copy_from_user(dst, src + len, piece)) {
                ret = -EFAULT;
                break;
            }
        } else {
            memcpy(dst, src + len, piece);
        }
    }
    if (held)
        put_page(held);
    return ret;
}

static int user_strings_copy(int argc, const char __user *const __user *argv, bprm *b)
{
    // The last string is copied first and therefore lies highest, which leaves b->p at string 0
    // when the loop ends. remove_arg_zero relies on this for the arguments.
    for (int i = argc - 1; i >= 0; i--) {
        int err;
        const char __user *str = user_arg_fetch(argv, i, &err);
        if (err)
            return err;
        // The length includes the terminator, so 0 can only mean that the string could not be
        // read. It is measured anew here, since user memory may have changed since the strings
        // were counted.
        long len = strnlen_user(str, MAX_ARG_STRLEN);
        if (!len)
            return -EFAULT;
        if (len > (long)MAX_ARG_STRLEN)
            return -E2BIG;
        // b->p never goes below argmin, because it is lowered only after this test; the unsigned
        // difference therefore cannot wrap. argmin must have been set by exec_place_filename
        // before the first copy.
        if (b->p - b->argmin < (u32)len)
            return -E2BIG;
        b->p -= (u32)len;
        err = arg_copy_down(b, str, (u32)len, true);
        if (err)
            return err;
    }
    return 0;
}

// Puts one kernel string with its terminator below b->p and leaves b->p at its first byte. An
// empty string still takes one byte.
int copy_string_kernel(const char *arg, bprm *b)
{
    size_t len = strnlen(arg, MAX_ARG_STRLEN) + 1;
    if (len > MAX_ARG_STRLEN)
        return -E2BIG;
    if (b->p - b->argmin < (u32)len)
        return -E2BIG;
    b->p -= (u32)len;
    return arg_copy_down(b, arg, (u32)len, false);
}

static int kernel_strings_copy(int argc, const char *const *argv, bprm *b)
{
    for (int i = argc - 1; i >= 0; i--) {
        int ret = copy_string_kernel(argv[i], b);
        if (ret < 0)
            return ret;
        if (fatal_signal_pending(get_current()))
            return -ERESTARTNOHAND_NR;
        cond_resched();
    }
    return 0;
}

// Drops the first argument by moving b->p just past its terminator; the bytes themselves stay. If
// "ab" starts two bytes before a page end, the first pass moves b->p by 2, the next finds the
// terminator at offset 0 of the following page, and b->p has moved by 3. This is right only while
// argument 0 is the lowest string on the stack.
int remove_arg_zero(bprm *b)
{
    if (!b->argc)
        return 0;
    for (;;) {
        u32 base = b->p & ~(PAGE - 1);
        page *pg = arg_page_get(b, b->p, false);
        if (!pg)
            return -EFAULT;
        const char *kaddr = static_cast<const char *>(page_address(pg));
        bool found = false;
        for (u32 off = b->p - base; off < PAGE; off++) {
            b->p++;
            if (!kaddr[off]) {
                found = true;
                break;
            }
        }
        put_page(pg);
        if (found)
            break;
    }
    b->argc--;
    return 0;
}

// Gives the request its own copy of the interpreter name. The old copy is freed first, so interp
// must not point into it. On failure the field falls back to filename, which keeps
// exec_request_free from freeing a stale pointer.
int bprm_change_interp(const char *interp, bprm *b)
{
    if (b->interp != b->filename)
        kfree(b->interp);
    b->interp = kstrdup(interp, GFP_KERNEL);
    if (!b->interp) {
        b->interp = b->filename;
        return -ENOMEM;
    }
    return 0;
}

void set_binfmt(binfmt *fmt)
{
    mm_struct *mm = get_current()->mm;
    if (mm->exec_format)
        module_put(mm->exec_format->owner);
    mm->exec_format = fmt;
    if (fmt)
        (void)try_module_get(fmt->owner);
}

// Marks the new program as not freely dumpable when the caller has no read permission on the file,
// since a dump would reveal its contents. It also moves the address space up to the nearest
// ancestor user namespace in which the file's ids are mapped, stopping at the initial one. It
// works on b->mm, so it must run before begin_new_exec gives that away.
void would_dump(bprm *b, file *f)
{
    inode *in = file_inode(f);
    if (inode_permission(in, perm_read) == 0)
        return;
    b->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
    user_namespace *old = b->mm->user_ns, *ns = old;
    while (ns != &init_user_ns && !inode_ids_mapped_in_ns(ns, in))
        ns = ns->parent;
    if (ns != old) {
        // The new reference is taken before the old one is dropped.
        b->mm->user_ns = get_user_ns(ns);
        put_user_ns(old);
    }
}

// Writes the request's stack limits back to the thread group, including the lower limit that
// begin_new_exec may have set for a secure exec.
void finalize_exec(bprm *b)
{
    signal_group *sig = get_current()->signal;
    sig->rlim[RLIMIT_STACK_NR].rlim_cur = b->rlim_stack_cur;
    sig->rlim[RLIMIT_STACK_NR].rlim_max = b->rlim_stack_max;
}

// A fatal signal while taking the group over: the exec gives up its claim.
static int exec_takeover_abort(signal_group *sig)
{
    set_current_state(TASK_RUNNING);
    sig->group_exec_task = nullptr;
    sig->notify_count = 0;
    return -EAGAIN;
}

// A thread other than the leader that execs becomes the leader: it waits
// for the old leader to be a zombie, takes its ids and links, and reaps it.
static int exec_take_leader_place(task_struct *t)
{
    signal_group *sig = t->signal;
    task_struct *leader = t->group_leader;
    for (;;) {
        {
            irq_save_guard irqs;
            if (leader->exit_state)
                break;
            // A negative value sets this wait for the leader apart from the counting wait in
            // exec_become_single_thread, which goes on only while the value is above 0. The exit
            // state is tested and the sleeping state set with interrupts off.
            sig->notify_count = -1;
            set_current_state(TASK_KILLABLE);
        }
        if (fatal_signal_pending(t))
            return exec_takeover_abort(sig);
        schedule();
    }
    set_current_state(TASK_RUNNING);
    {
        irq_save_guard irqs;
        // The process keeps its identity across the exec: the new leader takes over the start
        // times, the ids and the old leader's places in the task and sibling lists. All of it
        // happens in one stretch with interrupts off.
        t->start_time = leader->start_time;
        t->start_boottime = leader->start_boottime;
        pid_links_swap(t, leader);
        pid_link_transfer(leader, t, PIDTYPE_TGID);
        pid_link_transfer(leader, t, PIDTYPE_PGID);
        pid_link_transfer(leader, t, PIDTYPE_SID);
        list_replace(&leader->tasks, &t->tasks);
        // list_replace leaves the old entry pointing at its former neighbours. Making it point to
        // itself means that a later unlink of the old leader cannot disturb the list.
        INIT_LIST_HEAD(&leader->tasks);
        list_replace(&leader->sibling, &t->sibling);
        INIT_LIST_HEAD(&leader->sibling);
        t->group_leader = t;
        leader->group_leader = t;
        t->exit_signal = SIGCHLD;
        leader->exit_signal = -1;
        BUG_ON(leader->exit_state != EXIT_ZOMBIE);
        leader->exit_state = EXIT_DEAD;
        if (leader->ptrace)
            wake_up(&leader->parent->signal->wait_chldexit);
    }
    task_reap(leader);
    return 0;
}

// Makes this task the group's only thread: 0 or -EAGAIN.
static int exec_become_single_thread(task_struct *t)
{
    signal_group *sig = t->signal;
    if (sig->nr_threads <= 1)
        return 0;
    {
        irq_save_guard irqs;
        // Only one exec at a time may claim the group; a second thread that gets here finds
        // group_exec_task set and gives up with -EAGAIN.
        if ((sig->flags & 0x4) || sig->group_exec_task)
            return -EAGAIN;
        sig->group_exec_task = t;
        int others = kill_other_threads(t);
        // In a group of four, a leader waits for 3 threads. Any other thread waits for 2, because
        // the old leader is waited for separately in exec_take_leader_place.
        sig->notify_count = t == t->group_leader ? others : others - 1;
    }
    while (__atomic_load_n(&sig->notify_count, __ATOMIC_ACQUIRE) > 0) {
        set_current_state(TASK_KILLABLE);
        if (fatal_signal_pending(t))
            return exec_takeover_abort(sig);
        schedule();
    }
    set_current_state(TASK_RUNNING);
    if (t != t->group_leader) {
        int err = exec_take_leader_place(t);
        if (err)
            return err;
    }
    sig->group_exec_task = nullptr;
    sig->notify_count = 0;
    t->exit_signal = SIGCHLD;
    return 0;
}

// Switches the task to the new address space and drops the old one. On success exec_update_lock
// stays held for writing, and setup_new_exec or an error exit of begin_new_exec must release it.
// On -EINTR the lock is not held and mm still belongs to the request.
static int exec_mmap(mm_struct *mm)
{
    task_struct *t = get_current();
    mm_struct *old = t->mm;
    exec_release_mm_state(t, old);
    if (down_write_killable(&t->signal->exec_update_lock))
        return -EINTR;
    if (old)
        down_read(&old->mmap_lock);
    mm->membarrier_state = 0;
    mm_struct *active;
    {
        // Both mm pointers and the hardware context change with interrupts off, so that an
        // interrupt on this CPU never meets a half-switched task.
        irq_save_guard irqs;
        active = t->active_mm;
        t->mm = mm;
        t->active_mm = mm;
        ppc_switch_mm(active, mm, t);
    }
    mm->vmacache_seqnum = 0;
    // The cached regions belong to the old address space and would dangle once it is freed.
    for (auto &v : t->vmacache)
        v = nullptr;
    if (old) {
        up_read(&old->mmap_lock);
        BUG_ON(active != old);
        // The group's peak resident size outlives the space it was seen in.
        const unsigned long peak = mm_hiwater_rss(old);
        if (peak > t->signal->maxrss)
            t->signal->maxrss = peak;
        mm_owner_reassign(old);
        // A task with its own address space drops a user reference. One without, such as a kernel
        // thread, was only borrowing active_mm and drops that borrowed reference instead.
        mmput(old);
    } else if (active) {
        mmdrop(active);
    }
    return 0;
}

extern kmem_cache *sighand_cachep;

// Gives the task a private copy of the handler table if others share it. begin_new_exec needs this
// before signal_handlers_reset, which would otherwise change the handlers of every task using the
// table.
static int signal_handlers_unshare(task_struct *t)
{
    signal_handlers *old = t->sighand;
    if (atomic_read(&old->count) == 1)
        return 0;
    auto *n = static_cast<signal_handlers *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    if (!n)
        return -ENOMEM;
    atomic_set(&n->count, 1);
    init_waitqueue_head(&n->signalfd_wqh);
    memcpy(n->action, old->action, sizeof(n->action));
    {
        irq_save_guard irqs;
        t->sighand = n;
    }
    sighand_put(old);
    return 0;
}

// Turns the calling task into an empty shell for the new program. On success cred_guard_mutex and
// exec_update_lock are both still held, and the format must go on to setup_new_exec, which
// releases them.
int begin_new_exec(bprm *b)
{
    task_struct *t = get_current();
    file *src = (b->flags & BPRM_EXECFD_CREDS) ? b->executable : b->file;

    // Set-id bits of the file, then the capability rules decide.
    inode *in = file_inode(src);
    if (mount_allows_setuid(src->f_location.mnt) && !task_no_new_privs(t) && (in->i_mode & (S_ISUID | S_ISGID))) {
        inode_lock(in);
        // The mode is read again under the inode lock so that it belongs with the owner and group
        // read beside it; the test above only avoids taking the lock for ordinary files.
        umode_t mode = in->i_mode;
        kuid_t uid = in->i_uid;
        kgid_t gid = in->i_gid;
        inode_unlock(in);
        if (kuid_has_mapping(b->cred->user_ns, uid) && kgid_has_mapping(b->cred->user_ns, gid)) {
            if (mode & S_ISUID) {
                b->per_clear |= PER_CLEAR_ON_SETID;
                b->cred->euid = uid;
            }
            // Set-group-id counts only together with group execute: mode 02755 changes the
            // effective group, mode 02745 does not.
            if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
                b->per_clear |= PER_CLEAR_ON_SETID;
                b->cred->egid = gid;
            }
        }
    }
    int ret = exec_caps_from_file(b, src);
    if (ret)
        return ret;

    // The flag goes up before the first step that cannot be undone. From here on search_binary
    // tries no further format, and exec_binprm_run answers a failure with SIGSEGV.
    b->flags |= BPRM_POINT_OF_NO_RETURN;
    ret = exec_become_single_thread(t);
    if (ret)
        return ret;
    // The new program starts without the old one's timers or their signals.
    {
        irq_save_guard irqs;
        thread_cpu_timers_detach(t);
    }
    posix_timers_delete_all(t);
    itimer_signals_flush();
    ret = files_unshare_for_exec();
    if (ret)
        return ret;
    mm_exe_file_replace(b->mm, b->file);
    would_dump(b, b->file);
    if (b->flags & BPRM_HAVE_EXECFD)
        would_dump(b, b->executable);

    // This has to come before b->mm is cleared, because the uncharge does nothing without an
    // address space.
    arg_pages_uncharge(b);
    ret = exec_mmap(b->mm);
    if (ret)
        return ret;
    // The task owns the address space now; leaving the pointer set would make exec_request_free
    // drop it as well.
    b->mm = nullptr;

    ret = signal_handlers_unshare(t);
    // Only exec_update_lock is released here. b->cred is still set, so exec_request_free will
    // unlock cred_guard_mutex.
    if (ret) {
        up_write(&t->signal->exec_update_lock);
        return ret;
    }
    t->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY);
    thread_reset_debug_on_exec();
    t->personality &= ~b->per_clear;
    fd_close_on_exec_all(t->files);

    if (b->flags & BPRM_SECUREEXEC) {
        t->pdeath_signal = 0;
        // A secure exec gets at most 8 MiB (0x800000) of stack limit, whatever the caller had set.
        // The mmap layout and the stack set-up both use this value.
        if (b->rlim_stack_cur > 0x800000)
            b->rlim_stack_cur = 0x800000;
    }
    t->sas_ss_sp = 0;
    t->sas_ss_size = 0;

    const credentials *cur = current_cred();
    if ((b->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) || cur->euid != cur->uid ||
        cur->egid != cur->gid)
        mm_set_dumpable(t->mm, suid_dumpable);
    else
        mm_set_dumpable(t->mm, 1);

    const char *base = b->filename;
    // The task name is what follows the last slash: "/usr/bin/env" gives "env", and the made-up
    // "/dev/fd/5" gives "5".
    for (const char *s = b->filename; *s; s++)
        if (*s == '/')
            base = s + 1;
    task_set_comm(t, base);

    t->self_exec_id++;
    signal_handlers_reset(t, false);

    (void)commit_creds(b->cred);
    // With cred null, exec_request_free leaves cred_guard_mutex alone. Every path from here must
    // therefore unlock it, which the failure exit below does itself since setup_new_exec will not
    // be reached.
    b->cred = nullptr;

    if (b->flags & BPRM_HAVE_EXECFD) {
        int fd = get_unused_fd_flags(0);
        if (fd < 0) {
            up_write(&t->signal->exec_update_lock);
            mutex_unlock(&t->signal->cred_guard_mutex);
            return fd;
        }
        fd_install((unsigned)fd, b->executable);
        // The descriptor table now holds the reference to the file, so the request must not drop
        // it again.
        b->executable = nullptr;
        b->execfd = fd;
    }
    return 0;
}

void setup_new_exec(bprm *b)
{
    task_struct *t = get_current();
    ppc_pick_mmap_layout(t->mm, b->rlim_stack_cur);
    t->mm->task_size = TASK_SIZE;
    up_write(&t->signal->exec_update_lock);
    mutex_unlock(&t->signal->cred_guard_mutex);
}

// Moves the stack region down by shift, page tables with it.
static int stack_region_shift(vm_area_struct *vma, u32 shift)
{
    mm_struct *mm = vma->vm_mm;
    unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
    unsigned long len = old_end - old_start;
    unsigned long new_start = old_start - shift, new_end = old_end - shift;
    // The first region ending above new_start has to be the stack itself; anything else means that
    // another region lies in the way.
    if (vma != find_vma(mm, new_start))
        return -EFAULT;
    // The region is first stretched over both the old and the new range, so that it covers the
    // entries while they move. It is cut down to the new range at the end.
    if (vma_adjust_bounds(vma, new_start, old_end, vma->vm_pgoff, nullptr, nullptr))
        return -ENOMEM;
    if (len != move_vma_page_tables(vma, old_start, vma, new_start, len, false))
        return -ENOMEM;
    // The vacated top holds no entries now: its tables go, or they would
    // outlive every region and stay charged to the space.
    mmu_gather tlb;
    mmu_gather_begin(&tlb, mm, old_start, old_end);
    unsigned long ceiling = vma->vm_next ? vma->vm_next->vm_start : 0;
    // When the ranges overlap, only the part above new_end is vacated. Moving
    // 0xbffe0000-0xc0000000 down by 0x10000 frees from 0xbfff0000; moving it by 0x40000 leaves no
    // overlap and frees from 0xbffe0000, the old start.
    free_page_table_range(&tlb, new_end > old_start ? new_end : old_start, old_end, new_end, ceiling);
    mmu_gather_finish(&tlb, old_start, old_end);
    if (vma_adjust_bounds(vma, new_start, new_end, vma->vm_pgoff, nullptr, nullptr))
        return -ENOMEM;
    return 0;
}

// Puts the finished string pages at their final place under stack_top, sets the final protection
// and opens some room below for growth. It works on the current task's address space, so
// begin_new_exec must have succeeded first.
int setup_arg_pages(bprm *b, u32 stack_top, int executable_stack)
{
    task_struct *t = get_current();
    mm_struct *mm = t->mm;
    vm_area_struct *vma = b->vma;
    u32 top = ((u32)ppc_align_stack_random(stack_top) + PAGE - 1) & ~(PAGE - 1);
    u32 min_addr = (u32)dac_mmap_min_addr;
    // The whole region must fit between the lowest mappable address and the new top. This also
    // keeps the subtractions in stack_region_shift from going below zero.
    if (top < min_addr || vma->vm_end - vma->vm_start >= top - min_addr)
        return -ENOMEM;
    u32 shift = (u32)vma->vm_end - top;
    // Every address already recorded in the stack moves by the same distance as the pages. A top
    // of 0xbffff000 gives a shift of 0x1000. loader is moved only when set, since 0 stands for
    // none.
    b->p -= shift;
    b->exec -= shift;
    if (b->loader)
        b->loader -= shift;
    mm->arg_start = b->p;

    if (mmap_write_lock_killable(mm))
        return -EINTR;
    unsigned long flags = EXEC_STACK_FLAGS;
    if (executable_stack == EXSTACK_ENABLE_X ||
        (executable_stack == EXSTACK_DEFAULT && (t->personality & READ_IMPLIES_EXEC)))
        flags |= VM_EXEC;
    flags |= mm->def_flags | VM_STACK_INCOMPLETE_SETUP;
    vm_area_struct *prev = nullptr;
    int ret = vma_change_protection_flags(vma, &prev, vma->vm_start, vma->vm_end, flags);
    if (!ret) {
        if (flags & VM_EXEC) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("process '%pD4' started with executable stack\n", b->file);
            }
        }
        if (shift)
            ret = stack_region_shift(vma, shift);
    }
    if (!ret) {
        vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;
        u32 limit = b->rlim_stack_cur & ~(PAGE - 1);
        u32 size = (u32)(vma->vm_end - vma->vm_start);
        // Growth of 0x20000 is made available at once, unless the stack limit is tighter. A
        // 0x21000 stack with a limit of 0x800000 grows 0x20000 below its start; with a limit of
        // 0x30000 the base becomes vm_end - 0x30000.
        unsigned long base = size + 0x20000u > limit ? vma->vm_end - limit : vma->vm_start - 0x20000u;
        mm->start_stack = b->p;
        if (vma_expand_stack(vma, base))
            ret = -EFAULT;
    }
    mmap_write_unlock(mm);
    return ret;
}

// One pass over the formats: a format's result, or -ENOENT without any.
static int search_binary(bprm *b)
{
    bool retried = false;
    int ret = -ENOENT;
    for (;;) {
        spin_lock(&binfmt_lock);
        for (list_head *pos = formats.next; pos != &formats; pos = pos->next) {
            binfmt *fmt = container_of(pos, binfmt, lh);
            if (!try_module_get(fmt->owner))
                continue;
            // The spinlock cannot be held across load_binary, which may sleep. The module
            // reference keeps the format's code loaded meanwhile.
            spin_unlock(&binfmt_lock);
            ret = fmt->load_binary(b);
            module_put(fmt->owner);
            spin_lock(&binfmt_lock);
            // Only -ENOEXEC moves on to the next format, and only while the old program is still
            // intact.
            if ((b->flags & BPRM_POINT_OF_NO_RETURN) || ret != -ENOEXEC) {
                spin_unlock(&binfmt_lock);
                return ret;
            }
        }
        spin_unlock(&binfmt_lock);
        if (retried)
            return ret;
        auto printable = [](u8 c) { return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e); };
        // Four printable bytes look like text, so no module is asked for. A file starting with 7f
        // 45 4c 46 does not pass as text and would request "binfmt-4c46", built from bytes 2 and
        // 3. After a successful request the list is walked once more, and no further.
        if (printable(b->buf[0]) && printable(b->buf[1]) && printable(b->buf[2]) && printable(b->buf[3]))
            return ret;
        if (__request_module(true, "binfmt-%04x", (unsigned)((b->buf[2] << 8) | b->buf[3])) < 0)
            return ret;
        retried = true;
    }
}

static int exec_binprm_run(bprm *b, int fd, filename *name, int flags)
{
    task_struct *t = get_current();
    if (t->io_uring)
        io_uring_cancel_on_exit(true);
    // Held from the credential preparation until the new credentials are in place. On this exit
    // b->cred is still null, so exec_request_free does not try to unlock it.
    if (mutex_lock_interruptible(&t->signal->cred_guard_mutex))
        return -ERESTARTNOINTR_NR;
    b->cred = cred_prepare_for_exec();
    if (!b->cred) {
        mutex_unlock(&t->signal->cred_guard_mutex);
        return -ENOMEM;
    }
    if (t->ptrace)
        b->unsafe |= LSM_UNSAFE_PTRACE;
    if (task_no_new_privs(t))
        b->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;
    {
        // Counts the threads of this group that use the same fs structure. Three threads sharing
        // it give n_fs 3; a users count of 4 then means that another process shares it too, and
        // the exec is marked unsafe.
        int n_fs = 0;
        task_struct *th = t;
        do {
            if (th->fs == t->fs)
                n_fs++;
            th = container_of(th->thread_group.next, task_struct, thread_group);
        } while (th != t);
        spin_lock(&t->fs->lock);
        if (t->fs->users > n_fs)
            b->unsafe |= LSM_UNSAFE_SHARE;
        else
            t->fs->in_exec = 1;
        spin_unlock(&t->fs->lock);
    }

    t->in_execve = 1;
    int ret;
    file *f = exec_file_open(fd, name, flags);
    if (IS_ERR(f)) {
        ret = (int)PTR_ERR(f);
        goto out;
    }
    b->file = f;
    // A path through a close-on-exec descriptor stops working once begin_new_exec closes that
    // descriptor, so an interpreter could not open it by name.
    if (b->fdpath && fd >= 0 && fd_get_cloexec((unsigned)fd))
        b->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;

    {
        int old_pid = t->tgid;
        int depth;
        // Each round offers the current file to the formats. A format that only names an
        // interpreter leaves it in b->interpreter, and the next round runs that file instead. A
        // chain that is still unresolved after BINPRM_MAX_RECURSION rounds gives -ELOOP.
        for (depth = 0; depth < BINPRM_MAX_RECURSION; depth++) {
            // Clearing the buffer keeps bytes of the previous file out of it when the next one is
            // shorter.
            memset(b->buf, 0, sizeof(b->buf));
            loff_t pos = 0;
            ssize_t n = kernel_read(b->file, b->buf, sizeof(b->buf), &pos);
            if (n < 0) {
                ret = (int)n;
                goto out;
            }
            ret = search_binary(b);
            if (ret < 0)
                goto out;
            if (!b->interpreter)
                break;
            file *exec = b->file;
            b->file = b->interpreter;
            b->interpreter = nullptr;
            // The replaced file is no longer being run, so its writer denial ends here, whether it
            // is closed or kept as b->executable. That is why exec_request_free uses a plain fput
            // for executable but exec_file_release for file.
            atomic_inc(&file_inode(exec)->i_writecount);
            if (b->flags & BPRM_HAVE_EXECFD) {
                if (b->executable) {
                    fput(exec);
                    ret = -ENOEXEC;
                    goto out;
                }
                b->executable = exec;
            } else {
                fput(exec);
            }
        }
        if (depth == BINPRM_MAX_RECURSION) {
            ret = -ELOOP;
            goto out;
        }
        if (t->ptrace & PT_TRACE_EXEC) {
            t->ptrace_message = (unsigned long)old_pid;
            ptrace_trap_notify(PTRACE_EVENT_EXEC_CODE);
        } else if ((t->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED) {
            send_sig(5, t, 0);
        }
    }
    t->fs->in_exec = 0;
    t->in_execve = 0;
    return 0;

out:
    // Past the point of no return the old program is gone and there is nothing to return an error
    // to. A task that is already being killed needs no second signal.
    if ((b->flags & BPRM_POINT_OF_NO_RETURN) && !fatal_signal_pending(t))
        signal_force_segv(SIGSEGV);
    t->fs->in_exec = 0;
    t->in_execve = 0;
    return ret;
}

// Checks the string room, sets the floor the copies may not pass and puts
// the file name highest on the new stack.
static int exec_place_filename(bprm *b)
{
    long room = exec_string_room(b->rlim_stack_cur, b->argc, b->envc);
    if (room < 0)
        return (int)room;
    // With b->p at 0xbffffffc and room of 0x20000, the floor is 0xbffdfffc. Both counts must be
    // known by now, since the room depends on them.
    b->argmin = b->p - (u32)room;
    int ret = copy_string_kernel(b->filename, b);
    if (ret)
        return ret;
    b->exec = b->p;
    return 0;
}

// An argument or environment array, in user or in kernel memory.
struct exec_strings {
    const void *array;
    // Must match where the array lives: the kernel variants dereference the pointers directly,
    // while the user variants go through checked copies.
    bool user;
};

static int exec_strings_count(exec_strings s)
{
    if (s.user)
        return user_strings_count(static_cast<const char __user *const __user *>(s.array));
    return kernel_strings_count(static_cast<const char *const *>(s.array));
}

static int exec_strings_copy(int count, exec_strings s, bprm *b)
{
    if (s.user)
        return user_strings_copy(count, static_cast<const char __user *const __user *>(s.array), b);
    return kernel_strings_copy(count, static_cast<const char *const *>(s.array), b);
}

// With argc counted: counts the environment and copies the file name, the
// environment and the arguments onto the new stack.
static int exec_strings_place(bprm *b, exec_strings argv, exec_strings envp)
{
    int ret = exec_strings_count(envp);
    if (ret < 0)
        return ret;
    b->envc = ret;
    ret = exec_place_filename(b);
    if (ret)
        return ret;
    // The environment goes in before the arguments, so the arguments end up lowest and b->p
    // finally points at argument 0.
    ret = exec_strings_copy(b->envc, envp, b);
    if (ret)
        return ret;
    return exec_strings_copy(b->argc, argv, b);
}

// Common body of execve and execveat. It takes over name, which may be an error pointer, and
// releases it on each path after that first check.
static int exec_common(int fd, filename *name, const char __user *const __user *argv,
                       const char __user *const __user *envp, int flags)
{
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    task_struct *t = get_current();
    // The exec is refused only if the flag is set and the user is still over the process limit
    // now. If the count has dropped since, the flag is cleared and the exec goes on.
    if ((t->flags & PF_NPROC_EXCEEDED) &&
        (u32)atomic_read(&t->cred->user->processes) > task_rlimit(t, RLIMIT_NPROC)) {
        filename_put(name);
        return -EAGAIN;
    }
    t->flags &= ~PF_NPROC_EXCEEDED;

    bprm *b;
    int ret = exec_request_alloc(fd, name, &b);
    if (ret) {
        filename_put(name);
        return ret;
    }
    ret = user_strings_count(argv);
    if (ret < 0)
        goto out;
    b->argc = ret;
    if (!b->argc) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("process '%s' launched '%s' with NULL argv: empty string added\n", t->comm, b->filename);
        }
    }
    ret = exec_strings_place(b, {argv, true}, {envp, true});
    if (ret)
        goto out;
    // The program must find at least one argument, so an empty string takes the place of argument
    // 0. It is copied last and so lies lowest, where argument 0 belongs.
    if (!b->argc) {
        ret = copy_string_kernel("", b);
        if (ret)
            goto out;
        b->argc = 1;
    }
    ret = exec_binprm_run(b, fd, name, flags);
out:
    exec_request_free(b);
    filename_put(name);
    return ret;
}

// The in-kernel counterpart of exec_common: strings come from kernel memory, and an empty argument
// list is refused with -EINVAL rather than filled in. A null envp counts as an empty environment.
int kernel_exec_program(const char *path, const char *const *argv, const char *const *envp)
{
    filename *name = filename_from_kernel(path);
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    bprm *b;
    int ret = exec_request_alloc(AT_FDCWD, name, &b);
    if (ret) {
        filename_put(name);
        return ret;
    }
    ret = kernel_strings_count(argv);
    if (ret < 0)
        goto out;
    if (ret == 0) {
        pr_warn_once("in-kernel exec of %s without arguments refused\n", path);
        ret = -EINVAL;
        goto out;
    }
    b->argc = ret;
    ret = exec_strings_place(b, {argv, false}, {envp, false});
    if (ret)
        goto out;
    ret = exec_binprm_run(b, AT_FDCWD, name, 0);
out:
    exec_request_free(b);
    filename_put(name);
    return ret;
}

long execve_syscall(const char __user *ufilename, const char __user *const __user *uargv,
                    const char __user *const __user *uenvp)
{
    return exec_common(AT_FDCWD, filename_from_user(ufilename), uargv, uenvp, 0);
}

long execveat_syscall(int fd, const char __user *ufilename, const char __user *const __user *uargv,
                      const char __user *const __user *uenvp, int flags)
{
    int empty = 0;
    // An error pointer from this lookup is passed on as it is; exec_common tests for it before
    // using the name.
    filename *name = filename_from_user_flags(ufilename, (flags & AT_EMPTY_PATH_FLAG) ? walk_empty : 0, &empty);
    return exec_common(fd, name, uargv, uenvp, flags);
}
