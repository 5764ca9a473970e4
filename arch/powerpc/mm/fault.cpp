// Page-fault entry: a user fault becomes a signal, a kernel access to user
// memory from a covered instruction resumes at its fix-up, anything else
// in the kernel oopses.
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/preempt.h>
#include <morvu/extable.h>
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/cred.h>
#include <morvu/uaccess.h>
#include <asm/current.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <morvu/mm_fault.h>
#include <morvu/bug.h>
#include <morvu/mmap.h>
#include <morvu/irqflags.h>

namespace {

// Sorts a page fault by who caused it and decides between resolving it, signalling the task and
// reporting failure. __do_page_fault screens the fault, then fault_in_address_space finds the
// region under the mmap lock and calls the generic handler. From the entry point, 0 means nothing
// more to do, while a signal number means a kernel access failed; ppc_bad_page_fault takes such a
// number and either resumes at a fix-up or dies. The lock is dropped by the helpers when a region
// is refused, and by the generic handler when it asks for a retry.
constexpr unsigned long KERNEL_BASE = 0xc0000000ul;
constexpr unsigned long ESR_STORE = 0x00800000;
constexpr unsigned long ESR_PROTECTION = 0x08000000;

// One state per message, so a flood of one kind does not use up another's allowance.
constinit DEFINE_RATELIMIT_STATE(sanity_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
constinit DEFINE_RATELIMIT_STATE(exec_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
constinit DEFINE_RATELIMIT_STATE(user_page_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
constinit DEFINE_RATELIMIT_STATE(disabled_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// 0 to go on with the fault, else the signal of the kernel fault.
int bad_kernel_fault(pt_regs *regs, unsigned long error_code, unsigned long address, bool exec)
{
    if (exec) {
        if (___ratelimit(&exec_rs, "bad_kernel_fault"))
            printk(KERN_CRIT "kernel tried to execute %s page (%lx) - exploit attempt? (uid: %d)\n",
                   address >= KERNEL_BASE ? "exec-protected" : "user", address, current_uid_in_init_ns());
        return SIGSEGV;
    }
    // A kernel address is refused even for a covered instruction; its fix-up is applied by
    // ppc_bad_page_fault, which searches the table again.
    if (address >= KERNEL_BASE)
        return SIGSEGV;
    bool covered = exception_table_lookup(regs->nip) != nullptr;
    // The rate limit is asked last, so that only faults that would print use up its budget.
    if ((error_code & ESR_PROTECTION) && !covered && ___ratelimit(&user_page_rs, "bad_kernel_fault"))
        printk(KERN_CRIT "Kernel attempted to access user page (%lx) - exploit attempt? (uid: %d)\n",
               address, current_uid_in_init_ns());
    return covered ? 0 : SIGSEGV;
}

// Only logs; the fault then carries on along the normal user path.
void sanity_check_fault(unsigned long address)
{
    if (address < KERNEL_BASE || address == 0xffffffff)
        return;
    if (___ratelimit(&sanity_rs, "sanity_check_fault"))
        printk(KERN_CRIT "%s[%d]: User access of kernel address (%lx) - exploit attempt? (uid: %d)\n",
               get_current()->comm, __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr), address,
               current_uid_in_init_ns());
}

} // namespace

// For faults where the mmap lock is not held; fault_segv_code is the variant that drops it first.
int fault_segv_unlocked(pt_regs *regs, unsigned long address)
{
    if (!user_mode(regs))
        return SIGSEGV;
    ppc_exception_signal(SIGSEGV, regs, SEGV_MAPERR, address);
    return 0;
}

void pagefault_out_of_memory();

namespace {

int fault_segv_code(pt_regs *regs, unsigned long address, int code)
{
    // Dropped on both outcomes and before the signal is raised, so callers must hold the read lock
    // and must not touch the region afterwards.
    up_read(&get_current()->mm->mmap_lock);
    if (!user_mode(regs))
        return SIGSEGV;
    ppc_exception_signal(SIGSEGV, regs, code, address);
    return 0;
}

// A load needs any access right at all: a PROT_NONE region refuses it
// rather than faulting the same entry in for ever.
bool access_refused(const vm_area_struct *vma, bool exec, bool write)
{
    if (exec)
        return !(vma->vm_flags & VM_EXEC);
    if (write)
        return !(vma->vm_flags & VM_WRITE);
    return !(vma->vm_flags & VM_ACCESS_FLAGS);
}

// SIGSEGV with SEGV_MAPERR or SEGV_ACCERR after releasing the map lock (read
// side): 0 for a user fault, SIGSEGV for a kernel one.
int fault_segv_maperr(pt_regs *regs, unsigned long address) { return fault_segv_code(regs, address, SEGV_MAPERR); }
int fault_segv_accerr(pt_regs *regs, unsigned long address) { return fault_segv_code(regs, address, SEGV_ACCERR); }

// The region lookup and the generic handler of a fault in a task with an
// address space; returns as __do_page_fault does.
int fault_in_address_space(pt_regs *regs, unsigned long address, unsigned long error_code)
{
    constexpr int BUS_ADRERR = 2;
    bool user = user_mode(regs);
    // The low five bits of trap are masked off before the compare with the instruction fetch
    // vector. A fetch is never treated as a write, whatever error_code holds.
    bool exec = (regs->trap & ~0x1ful) == 0x400;
    bool write = !exec && (error_code & ESR_STORE);
    mm_struct *mm = get_current()->mm;
    // Handling the fault may sleep, so interrupts go back on, but only if the interrupted code had
    // them on.
    if (regs->msr & 0x8000)
        arch_local_irq_enable();
    unsigned int flags = FAULT_FLAG_DEFAULT;
    if (user)
        flags |= FAULT_FLAG_USER;
    if (write)
        flags |= FAULT_FLAG_WRITE;
    if (exec)
        flags |= FAULT_FLAG_INSTRUCTION;
    // A kernel fault may come from code that already holds this lock, and waiting for it could
    // then never end. Without a fix-up entry the fault is failed at once instead.
    if (!down_read_trylock(&mm->mmap_lock)) {
        if (!user && !exception_table_lookup(regs->nip))
            return fault_segv_unlocked(regs, address);
        down_read(&mm->mmap_lock);
    }
    vm_fault_t ret;
    for (;;) {
        vm_area_struct *vma = find_vma(mm, address);
        if (!vma)
            return fault_segv_maperr(regs, address);
        // find_vma returns the first region ending above address, which may also start above it.
        // Such a gap is accepted only if the region grows down and vma_expand_stack returns 0.
        if (vma->vm_start > address &&
            (!(vma->vm_flags & VM_GROWSDOWN) || vma_expand_stack(vma, address)))
            return fault_segv_maperr(regs, address);
        if (access_refused(vma, exec, write))
            return fault_segv_accerr(regs, address);
        ret = handle_mm_fault(vma, address, flags, regs);
        // On a retry the handler has already released the mmap lock, hence no up_read on the
        // returns below. The region is looked up afresh because it may have changed meanwhile.
        if (!(ret & VM_FAULT_RETRY))
            break;
        task_struct *t = get_current();
        // A user task can simply return, as the pending signal is taken on the way out. A kernel
        // access needs a nonzero result, or it would just rerun the faulting instruction.
        if (fatal_signal_pending(t))
            return user ? 0 : SIGBUS;
        if (user && signal_pending(t))
            return 0;
        flags |= FAULT_FLAG_TRIED;
        down_read(&mm->mmap_lock);
    }
    up_read(&mm->mmap_lock);
    if (!(ret & VM_FAULT_ERROR))
        return 0;
    if (!user && fatal_signal_pending(get_current()))
        return SIGKILL;
    if (ret & VM_FAULT_OOM) {
        if (!user)
            return SIGSEGV;
        pagefault_out_of_memory();
        return 0;
    }
    if (ret & (VM_FAULT_SIGBUS | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
        if (!user)
            return SIGBUS;
        signal_force_fault(SIGBUS, BUS_ADRERR, address);
        return 0;
    }
    // The lock is already dropped here, so the unlocked variant is the one to use.
    if (ret & VM_FAULT_SIGSEGV)
        return fault_segv_unlocked(regs, address);
    BUG();
}

} // namespace

int __do_page_fault(pt_regs *regs, unsigned long address, unsigned long error_code)
{
    bool user = user_mode(regs);
    bool exec = (regs->trap & ~0x1ful) == 0x400;
    if (!user) {
        int sig = bad_kernel_fault(regs, error_code, address, exec);
        if (sig)
            return sig;
    } else {
        sanity_check_fault(address);
    }
    bool disabled = pagefault_disabled();
    mm_struct *mm = get_current()->mm;
    // The fault must not sleep here, or has no regions to search. A covered kernel access gets
    // SIGSEGV and so reaches its fix-up without waiting for the page.
    if (disabled || preempt_count() || !mm) {
        if (user && ___ratelimit(&disabled_rs, "__do_page_fault"))
            printk(KERN_ERR "Page fault in user mode with faulthandler_disabled()=%d mm=%p\n",
                   disabled ? 1 : preempt_count() != 0, mm);
        return fault_segv_unlocked(regs, address);
    }
    return fault_in_address_space(regs, address, error_code);
}

void ppc_bad_page_fault(pt_regs *regs, unsigned long address, int sig)
{
    // The fix-up comes first: a covered access only has nip moved, so the interrupted code resumes
    // at its error path with nothing printed.
    if (const exception_entry *e = exception_table_lookup(regs->nip)) {
        regs->nip = exception_entry_fixup(e);
        return;
    }
    switch (regs->trap & ~0x1ful) {
    case 0x300:
    case 0x380:
    case 0xe00:
        // Any address in the first page is reported as a null dereference, since a field at offset
        // 0x10 of a null pointer faults at 0x10.
        printk(KERN_ALERT "BUG: %s on %s at 0x%08lx\n",
               address <= 0xfff ? "Kernel NULL pointer dereference" : "Unable to handle kernel data access",
               (regs->dsisr & ESR_STORE) ? "write" : "read", address);
        break;
    case 0x400:
    case 0x480:
        printk(KERN_ALERT "BUG: Unable to handle kernel instruction fetch%s",
               regs->nip <= 0xfff ? " (NULL pointer?)\n" : "\n");
        break;
    case 0x600:
        printk(KERN_ALERT "BUG: Unable to handle kernel unaligned access at 0x%08lx\n", address);
        break;
    default:
        printk(KERN_ALERT "BUG: Unable to handle unknown paging fault at 0x%08lx\n", address);
        break;
    }
    printk(KERN_ALERT "Faulting instruction address: 0x%08lx\n", regs->nip);
    if (!task_stack_end_intact(get_current()))
        printk(KERN_ALERT "Thread overran stack, or stack corrupted\n");
    ppc_die("Kernel access of bad area", regs, sig);
}
