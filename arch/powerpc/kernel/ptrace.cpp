// Tracing requests the generic code hands to the processor part: the user
// area word by word, the register sets, the old data-breakpoint register
// and the hardware breakpoints. The tracee is stopped while these run, so
// its frame and debug record do not change under us.
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/uaccess.h>
#include <morvu/ptrace.h>
#include <asm/ptrace.h>
#include <asm/ptrace_arch.h>
#include <asm/processor.h>
#include <asm/spe.h>
#include <morvu/errno.h>

namespace {

constexpr unsigned long MSR_DE_BIT = 0x200;
constexpr unsigned long TIF_SINGLESTEP_BIT = 0x100;
// 48 frame words, then 64 words for 32 floating-point registers and 2 for the slot after them.
constexpr unsigned USER_AREA_WORDS = 114;
// GETREGS_BYTES is 44 words, shorter than the full 48-word set. The last size is 32 high halves,
// two accumulator words and one status word.
constexpr unsigned GPR_SET_BYTES = 48 * 4, GETREGS_BYTES = 176, FPR_SET_BYTES = 33 * 8, EVR_SET_BYTES = 35 * 4;

// Relies on pt_regs being laid out as consecutive words in the order of the user area indexes.
unsigned long *frame_words(pt_regs *regs) { return reinterpret_cast<unsigned long *>(regs); }

// Clamps an index already checked against n, so a mispredicted check
// cannot read past the frame.
unsigned index_nospec(unsigned index, unsigned n)
{
    // Below n the difference is negative and the shift yields all ones: 5 against 44 stays 5. At
    // 44 the difference is 0, so the mask is 0 and the result is index 0.
    unsigned mask = (unsigned)((int)(index - n) >> 31);
    return index & mask;
}

// Only logs; the caller goes on with the request.
void partial_note(const pt_regs *regs, const char *who)
{
    if (ppc_frame_is_partial(regs))
        printk(KERN_CRIT "%s: partial register set\n", who);
}

bool no_active_event(const debug_reg *d) { return !(d->dbcr0 & DBCR0_ACTIVE_EVENTS); }

// Called after an event has been removed. Debug mode stays on while another breakpoint or step
// event still needs it; otherwise both the IDM bit and the frame's DE bit go.
void debug_off_if_idle(task_struct *t)
{
    debug_reg *d = &t->thread.debug;
    if (!no_active_event(d))
        return;
    d->dbcr0 &= ~DBCR0_IDM_BIT;
    if (t->thread.regs)
        t->thread.regs->msr &= ~MSR_DE_BIT;
}

// A user address below the kernel with a zero high word.
bool bp_addr_ok(u64 addr) { return addr < 0xc0000000ull; }

// Copies the user area word at index (48 and up: the floating-point image).
int user_area_read(task_struct *child, unsigned index, unsigned long *out)
{
    if (index < 48)
        return ppc_ptrace_get_reg(child, index, out);
    // Each 64-bit slot is shown as two words, high half first: index 48 is the high half of slot
    // 0, 111 the low half of slot 31, and 112 and 113 are slot 32. The caller must have checked
    // index against USER_AREA_WORDS.
    u64 v = child->thread.fp_regs[index < 112 ? (index - 48) / 2 : 32];
    bool high = index < 112 ? !(index & 1) : index == 112;
    *out = (unsigned long)(high ? v >> 32 : (u32)v);
    return 0;
}

int user_area_write(task_struct *child, unsigned index, unsigned long value)
{
    if (index < 48)
        return ppc_ptrace_put_reg(child, index, value);
    // Same mapping as in user_area_read. Apart from index 113, a write replaces one half and keeps
    // the other.
    u64 *slot = &child->thread.fp_regs[index < 112 ? (index - 48) / 2 : 32];
    if (index == 113)
        *slot = (u32)value; // the high word goes to 0
    else if (index < 112 ? !(index & 1) : true)
        *slot = ((u64)(u32)value << 32) | (u32)*slot;
    else
        *slot = (*slot & 0xffffffff00000000ull) | (u32)value;
    return 0;
}

// Input bytes of a set request: from the kernel buffer when there is one.
int set_bytes(void *dst, unsigned n, const void *kbuf, const void *ubuf, unsigned off)
{
    // Callers pass a local buffer as dst, so a copy that fails halfway does not leave half a
    // register set in the thread.
    if (kbuf) {
        memcpy(dst, static_cast<const u8 *>(kbuf) + off, n);
        return 0;
    }
    return _copy_from_user(dst, static_cast<const u8 __user *>(ubuf) + off, n) ? -EFAULT : 0;
}

int ppc_gpr_get(task_struct *target, void *buf, unsigned size)
{
    pt_regs *regs = target->thread.regs;
    if (!regs)
        return -EIO;
    unsigned long *w = frame_words(regs);
    // A partial frame has no saved values for registers 14 to 31. The marker is written into the
    // frame itself, so later reads of these words see it too.
    if (ppc_frame_is_partial(regs))
        for (int i = 14; i < 32; i++)
            w[i] = 0xdeadbeef;
    // Words 44 to 47 have no source below and are reported as 0.
    u32 out[48] = {};
    for (int i = 0; i < 33; i++)
        out[i] = (u32)w[i];
    // The exception mode bits are kept apart from the frame's MSR and merged in for the reader, as
    // in ppc_ptrace_get_reg.
    out[33] = (u32)(regs->msr | (unsigned long)target->thread.fp_exc_mode);
    for (int i = 34; i < 44; i++)
        out[i] = (u32)w[i];
    memcpy(buf, out, size < sizeof(out) ? size : sizeof(out));
    return 0;
}

int gpr_set(task_struct *target, unsigned pos, unsigned count, const void *kbuf, const void *ubuf)
{
    pt_regs *regs = target->thread.regs;
    if (!regs)
        return -EIO;
    partial_note(regs, "gpr_set");
    BUG_ON(pos != 0);
    u32 in[48];
    unsigned n = count < sizeof(in) ? count : (unsigned)sizeof(in);
    memset(in, 0, sizeof(in));
    if (int err = set_bytes(in, n, kbuf, ubuf, 0))
        return err;
    // Only whole words count: a request of 10 bytes changes two registers.
    unsigned words = n / 4;
    unsigned long *w = frame_words(regs);
    for (unsigned i = 0; i < words && i < 33; i++)
        w[i] = in[i];
    // Word 33, the MSR, is skipped, so a tracer cannot change it through this set. Words above 40
    // are ignored as well.
    for (unsigned i = 34; i < words && i < 40; i++)
        w[i] = in[i];
    // The low five bits of trap stay the frame's own: writing 0xc00 over 0x301 gives 0xc01.
    if (words > 40)
        regs->trap = (in[40] & ~0x1ful) | (regs->trap & 0x1f);
    return 0;
}

int ppc_fpr_get(task_struct *target, void *buf, unsigned size)
{
    memcpy(buf, target->thread.fp_regs, size < FPR_SET_BYTES ? size : FPR_SET_BYTES);
    return 0;
}

int ppc_fpr_set(task_struct *target, unsigned pos, unsigned count, const void *kbuf, const void *ubuf)
{
    BUG_ON(pos != 0);
    u8 tmp[FPR_SET_BYTES];
    // A shorter request replaces just the leading bytes; the remaining slots keep their values.
    unsigned n = count < FPR_SET_BYTES ? count : FPR_SET_BYTES;
    if (int err = set_bytes(tmp, n, kbuf, ubuf, 0))
        return err;
    memcpy(target->thread.fp_regs, tmp, n);
    return 0;
}

// Gives the number of words worth showing, 0 for a task that has not used SPE. The flush brings
// the thread's record up to date first.
int ppc_evr_active(task_struct *target)
{
    spe_flush_state_to_thread(target);
    return target->thread.spe_used ? 35 : 0;
}

int ppc_evr_get(task_struct *target, void *buf, unsigned size)
{
    // Live SPE registers are saved to the thread first, otherwise the copy below could be stale.
    spe_flush_state_to_thread(target);
    u8 out[EVR_SET_BYTES];
    thread_struct *t = &target->thread;
    for (int i = 0; i < 32; i++) {
        u32 v = (u32)t->spe_high_halves[i];
        memcpy(out + 4 * i, &v, 4);
    }
    // The layout is fixed: high halves at 0 to 127, accumulator at 128, status at 136, 140 bytes
    // in total. ppc_evr_set reads the same offsets.
    memcpy(out + 128, &t->spe_acc, 8);
    u32 fscr = (u32)t->saved_spefscr;
    memcpy(out + 136, &fscr, 4);
    memcpy(buf, out, size < EVR_SET_BYTES ? size : EVR_SET_BYTES);
    return 0;
}

int ppc_evr_set(task_struct *target, unsigned pos, unsigned count, const void *kbuf, const void *ubuf)
{
    BUG_ON(pos != 0);
    spe_flush_state_to_thread(target);
    u8 in[EVR_SET_BYTES];
    thread_struct *t = &target->thread;
    // Bytes the request leaves out keep their values.
    ppc_evr_get(target, in, EVR_SET_BYTES);
    // The buffer already holds the current values, so a 12-byte request changes the first three
    // high halves and writes the rest back unchanged.
    unsigned n = count < EVR_SET_BYTES ? count : EVR_SET_BYTES;
    if (int err = set_bytes(in, n, kbuf, ubuf, 0))
        return err;
    for (int i = 0; i < 32; i++) {
        u32 v;
        memcpy(&v, in + 4 * i, 4);
        t->spe_high_halves[i] = v;
    }
    memcpy(&t->spe_acc, in + 128, 8);
    u32 fscr;
    memcpy(&fscr, in + 136, 4);
    t->saved_spefscr = fscr;
    return 0;
}

// arch_ptrace picks entries by position, so the order must match its sizes table: general,
// floating-point, SPE.
constexpr user_regset ppc_regsets[] = {
    {48, 4, 4, 1, ppc_gpr_get, gpr_set, nullptr},
    {33, 8, 8, 2, ppc_fpr_get, ppc_fpr_set, nullptr},
    {35, 4, 4, 0x101, ppc_evr_get, ppc_evr_set, ppc_evr_active},
};

// Get: the set's first n bytes to user memory; set: n bytes from it.
long regset_to_user(task_struct *child, const user_regset *rs, unsigned n, unsigned long data)
{
    // Sized for the largest set, 264 bytes. The get functions fill kernel memory with memcpy, so
    // user memory is reached only through this buffer.
    u8 buf[FPR_SET_BYTES];
    static_assert(sizeof(buf) >= GPR_SET_BYTES && sizeof(buf) >= EVR_SET_BYTES);
    if (int err = rs->get(child, buf, n))
        return err;
    return _copy_to_user(reinterpret_cast<void __user *>(data), buf, n) ? -EFAULT : 0;
}

long regset_from_user(task_struct *child, const user_regset *rs, unsigned n, unsigned long data)
{
    // A null kernel buffer makes set_bytes read from the user pointer; position 0 satisfies the
    // BUG_ON in the set functions.
    return rs->set(child, 0, n, nullptr, reinterpret_cast<const void __user *>(data));
}

long put_user_word(unsigned long data, u32 v)
{
    return _copy_to_user(reinterpret_cast<void __user *>(data), &v, 4) ? -EFAULT : 0;
}

long ppc_ptrace_get_debugreg(task_struct *child, unsigned long addr, unsigned long data)
{
    // There is a single register in this old interface, so only address 0 is accepted.
    if (addr)
        return -EINVAL;
    return put_user_word(data, (u32)child->thread.debug.dac1);
}

// The value packs a word-aligned address with bit 0 for reads and bit 1 for writes: 0x10000403
// watches both at 0x10000400. An address part of 0 removes the watch.
long ppc_ptrace_set_dabr(task_struct *child, unsigned long addr, unsigned long value)
{
    if (addr)
        return -EINVAL;
    if ((value & ~7ul) >= 0xc0000000ul)
        return -EIO;
    debug_reg *d = &child->thread.debug;
    d->dac1 = value & ~3ul;
    if (!d->dac1) {
        d->dbcr0 &= ~(DBCR0_DAC1R | DBCR0_DAC1W);
        debug_off_if_idle(child);
        return 0;
    }
    if (!(value & 3))
        return -EINVAL;
    d->dbcr0 |= DBCR0_IDM_BIT;
    // Both access bits are cleared first, so a new setting does not inherit reads or writes from
    // the previous one.
    d->dbcr0 &= ~(DBCR0_DAC1R | DBCR0_DAC1W);
    if (value & 1)
        d->dbcr0 |= DBCR0_DAC1R;
    if (value & 2)
        d->dbcr0 |= DBCR0_DAC1W;
    child->thread.regs->msr |= MSR_DE_BIT;
    return 0;
}

} // namespace

// The last number is the count of entries in ppc_regsets and must follow any change to that table.
constinit const user_regset_view ppc_regset_view = {"ppc", 20, 0, 0, ppc_regsets, 3};

const user_regset_view *task_user_regset_view(task_struct *) { return &ppc_regset_view; }

int ppc_ptrace_get_reg(task_struct *task, unsigned index, unsigned long *out)
{
    pt_regs *regs = task->thread.regs;
    if (!regs || !out)
        return -EIO;
    if (index == 33) {
        *out = regs->msr | (unsigned long)task->thread.fp_exc_mode;
        return 0;
    }
    // Indexes 44 to 47 lie inside the user area but are refused with -EIO, while ppc_gpr_get
    // reports them as 0.
    if (index < 44) {
        *out = frame_words(regs)[index_nospec(index, 44)];
        return 0;
    }
    return -EIO;
}

int ppc_ptrace_put_reg(task_struct *task, unsigned index, unsigned long value)
{
    pt_regs *regs = task->thread.regs;
    if (!regs)
        return -EIO;
    // A write to the MSR reports success and changes nothing, so a tracer can write back every
    // word it has read up to here.
    if (index == 33)
        return 0;
    if (index == 40) {
        regs->trap = (value & ~0x1ful) | (regs->trap & 0x1f);
        return 0;
    }
    // Ordinary registers end at 39. The clamp uses the same bound as the check, and the two must
    // change together.
    if (index < 40) {
        frame_words(regs)[index_nospec(index, 40)] = value;
        return 0;
    }
    return -EIO;
}

// Claims a free debug slot and returns its handle: 1 or 2 for instruction addresses, 5 or 6 for
// data addresses. The handle is what ppc_hwdebug_delete expects. The child must have a frame,
// which arch_ptrace checks beforehand.
long ppc_hwdebug_set(task_struct *child, const ppc_hwdebug_request *bp)
{
    debug_reg *d = &child->thread.debug;
    if (bp->version != 1)
        return -ENOTSUPP;
    if (!bp->trigger_type || (bp->trigger_type & ~0x7u) || bp->addr_mode > 3 || bp->condition_mode)
        return -EINVAL;
    long handle;
    if (bp->trigger_type & HWBP_TRIGGER_EXECUTE) {
        // Execute cannot be combined with read or write, as the two kinds use different slots.
        if (bp->trigger_type != HWBP_TRIGGER_EXECUTE)
            return -EINVAL;
        bool slot1 = d->dbcr0 & DBCR0_IAC1;
        // A range occupies slots 1 and 2 but sets only IAC1's enable bit, so slot 2 also counts as
        // taken when the range mode is set.
        bool slot2 = (d->dbcr0 & DBCR0_IAC2) || (d->dbcr1 & DBCR1_IAC12_MODE);
        bool slot3 = (d->dbcr0 & DBCR0_IAC3) || (d->dbcr1 & DBCR1_IAC34_MODE);
        bool slot4 = (d->dbcr0 & DBCR0_IAC4) || (d->dbcr1 & DBCR1_IAC34_MODE);
        if (!bp_addr_ok(bp->addr))
            return -EIO;
        if (bp->addr_mode != HWBP_MODE_EXACT) {
            if (!bp_addr_ok(bp->addr2))
                return -EIO;
            // A range needs both address registers of the pair, so one exact breakpoint in either
            // is enough to refuse it.
            if (slot1 || slot2)
                return -ENOSPC;
            d->iac1 = (unsigned long)bp->addr;
            d->iac2 = (unsigned long)bp->addr2;
            d->dbcr0 |= DBCR0_IAC1;
            d->dbcr1 |= bp->addr_mode == HWBP_MODE_RANGE_EXCLUSIVE ? DBCR1_IAC12_EXCLUSIVE
                                                                             : DBCR1_IAC12_INCLUSIVE;
            handle = 1;
        } else if (!slot1 && (slot2 || slot3 == slot4)) {
            d->iac1 = (unsigned long)bp->addr;
            d->dbcr0 |= DBCR0_IAC1;
            handle = 1;
        } else if (!slot2) {
            d->iac2 = (unsigned long)bp->addr;
            d->dbcr0 |= DBCR0_IAC2;
            handle = 2;
        } else {
            return -ENOSPC;
        }
    } else {
        if (bp->addr_mode != HWBP_MODE_EXACT)
            return -EINVAL;
        if (!bp_addr_ok(bp->addr))
            return -EIO;
        unsigned long r, w;
        // A data slot is free when neither of its access bits is set; the address register is not
        // consulted.
        if (!(d->dbcr0 & (DBCR0_DAC1R | DBCR0_DAC1W))) {
            r = DBCR0_DAC1R, w = DBCR0_DAC1W, handle = 5;
            d->dac1 = (unsigned long)bp->addr;
        } else if (!(d->dbcr0 & (DBCR0_DAC2R | DBCR0_DAC2W))) {
            r = DBCR0_DAC2R, w = DBCR0_DAC2W, handle = 6;
            d->dac2 = (unsigned long)bp->addr;
        } else {
            return -ENOSPC;
        }
        // A request for both reads and writes sets both bits of one slot and so uses up a single
        // handle.
        if (bp->trigger_type & HWBP_TRIGGER_READ)
            d->dbcr0 |= r;
        if (bp->trigger_type & HWBP_TRIGGER_WRITE)
            d->dbcr0 |= w;
    }
    // Debug mode is needed for either kind of breakpoint, and is reached only once a slot has been
    // claimed.
    d->dbcr0 |= DBCR0_IDM_BIT;
    child->thread.regs->msr |= MSR_DE_BIT;
    return handle;
}

// Handle 2 of a range is refused before its own bit is looked at: a range
// holds only IAC1's bit.
long ppc_hwdebug_delete(task_struct *child, long handle)
{
    debug_reg *d = &child->thread.debug;
    switch (handle) {
    case 1:
        if (!(d->dbcr0 & DBCR0_IAC1))
            return -ENOENT;
        // Deleting a range also clears the mode bits and the second address, which frees slot 2
        // along with slot 1.
        if (d->dbcr1 & DBCR1_IAC12_MODE) {
            d->dbcr1 &= ~DBCR1_IAC12_MODE;
            d->iac2 = 0;
        }
        d->iac1 = 0;
        d->dbcr0 &= ~DBCR0_IAC1;
        break;
    case 2:
        if (d->dbcr1 & DBCR1_IAC12_MODE)
            return -EINVAL;
        if (!(d->dbcr0 & DBCR0_IAC2))
            return -ENOENT;
        d->iac2 = 0;
        d->dbcr0 &= ~DBCR0_IAC2;
        break;
    case 5:
        if (!(d->dbcr0 & (DBCR0_DAC1R | DBCR0_DAC1W)))
            return -ENOENT;
        d->dac1 = 0;
        d->dbcr0 &= ~(DBCR0_DAC1R | DBCR0_DAC1W);
        break;
    case 6:
        if (!(d->dbcr0 & (DBCR0_DAC2R | DBCR0_DAC2W)))
            return -ENOENT;
        d->dac2 = 0;
        d->dbcr0 &= ~(DBCR0_DAC2R | DBCR0_DAC2W);
        break;
    // Handles 3 and 4 end up here too, since ppc_hwdebug_set does not give them out.
    default:
        return -EINVAL;
    }
    // Debug mode is dropped only if this was the last active event.
    debug_off_if_idle(child);
    return 0;
}

void ptrace_set_single_step(task_struct *task)
{
    if (pt_regs *regs = task->thread.regs) {
        // Branch stepping is switched off in favour of instruction stepping. The other bits stay,
        // so breakpoints remain armed.
        task->thread.debug.dbcr0 &= ~DBCR0_BT;
        task->thread.debug.dbcr0 |= DBCR0_IDM_BIT | DBCR0_IC;
        regs->msr |= MSR_DE_BIT;
    }
    // Set even when the task has no frame to arm.
    task_flag_set(task, TIF_SINGLESTEP_BIT);
}

void ptrace_set_block_step(task_struct *task)
{
    if (pt_regs *regs = task->thread.regs) {
        // A plain assignment, so the instruction-step bit of an earlier request is gone as well.
        task->thread.debug.dbcr0 = DBCR0_IDM_BIT | DBCR0_BT;
        regs->msr |= MSR_DE_BIT;
    }
    task_flag_set(task, TIF_SINGLESTEP_BIT);
}

void ptrace_clear_single_step(task_struct *task)
{
    if (task->thread.regs) {
        // Clears both kinds of step, whichever was set. The step bits must go before the idle
        // check, or they would count as active events and keep debug mode on.
        task->thread.debug.dbcr0 &= ~(DBCR0_IC | DBCR0_BT);
        debug_off_if_idle(task);
    }
    task_flag_clear(task, TIF_SINGLESTEP_BIT);
}

// Ends stepping only; breakpoint slots are not touched.
void ppc_ptrace_disable(task_struct *child) { ptrace_clear_single_step(child); }

long arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data)
{
    pt_regs *regs = child->thread.regs;
    switch (request) {
    case ARCH_PTRACE_PEEKUSR:
    case ARCH_PTRACE_POKEUSR: {
        // addr is a byte offset that must be word aligned and below 456: offset 160 is word 40,
        // the trap. This check is what keeps the floating-point index in user_area_read and
        // user_area_write in range.
        if ((addr & 3) || addr / 4 >= USER_AREA_WORDS || !regs)
            return -EIO;
        partial_note(regs, "arch_ptrace");
        unsigned index = (unsigned)(addr / 4);
        if (request == ARCH_PTRACE_POKEUSR)
            return user_area_write(child, index, data);
        unsigned long v;
        if (int err = user_area_read(child, index, &v))
            return err;
        return put_user_word(data, (u32)v);
    }
    case ARCH_PTRACE_GETREGS:
    case ARCH_PTRACE_SETREGS:
    case ARCH_PTRACE_GETFPREGS:
    case ARCH_PTRACE_SETFPREGS:
    case ARCH_PTRACE_GETEVRREGS:
    case ARCH_PTRACE_SETEVRREGS: {
        if (!regs)
            return -EIO;
        static constexpr unsigned sizes[3] = {GETREGS_BYTES, FPR_SET_BYTES, EVR_SET_BYTES};
        // Depends on the request numbers rising in the order general, floating-point, SPE; the
        // result indexes both sizes and ppc_regsets.
        unsigned set = request <= ARCH_PTRACE_SETREGS ? 0 : request <= ARCH_PTRACE_SETFPREGS ? 1 : 2;
        bool get = request == ARCH_PTRACE_GETREGS || request == ARCH_PTRACE_GETFPREGS || request == ARCH_PTRACE_GETEVRREGS;
        return get ? regset_to_user(child, &ppc_regsets[set], sizes[set], data)
                   : regset_from_user(child, &ppc_regsets[set], sizes[set], data);
    }
    case ARCH_PTRACE_GET_DEBUGREG:
        return regs ? ppc_ptrace_get_debugreg(child, addr, data) : -EIO;
    case ARCH_PTRACE_SET_DEBUGREG:
        return regs ? ppc_ptrace_set_dabr(child, addr, data) : -EIO;
    case ARCH_PTRACE_DELHWDEBUG:
        return regs ? ppc_hwdebug_delete(child, (long)data) : -EIO;
    case ARCH_PTRACE_SETHWDEBUG: {
        if (!regs)
            return -EIO;
        // Copied in whole before anything is checked, so the checks and the later use see the same
        // values.
        ppc_hwdebug_request bp;
        if (_copy_from_user(&bp, reinterpret_cast<const void __user *>(data), sizeof(bp)))
            return -EFAULT;
        return ppc_hwdebug_set(child, &bp);
    }
    case ARCH_PTRACE_GETHWDBGINFO: {
        // A fixed answer that does not depend on the child, so no frame is required.
        const ppc_hwdebug_info info = {1, 2, 2, 0, 4, 4, 3};
        return _copy_to_user(reinterpret_cast<void __user *>(data), &info, sizeof(info)) ? -EFAULT : 0;
    }
    default:
        return ptrace_request_common(child, request, addr, data);
    }
}
