// First return of a new kernel thread, and the e500 power-save entry.
#include <asm/reg.h>
#include <asm/ppc_asm.h>
#include <generated/asm-offsets.h>

    .text
// The switch frame copy_thread built returns here with r3 = the task that
// ran before; the child frame above holds the function in r14 and its
// argument in r15.
_GLOBAL(kthread_child_return)
    lmw     r13, GPR(13)(r1)
    bl      sched_fork_return
    mtctr   r14
    mr      r3, r15
    bctrl
    // The function became a user process (exec): leave as a system call.
    li      r3, 0
    b       syscall_exit

// A forked user task's first run: r3 = the task that ran before; the child
// frame is a copy of the parent's, r3 = 0 leaves it as the call's result.
_GLOBAL(fork_child_return)
    lmw     r13, GPR(13)(r1)
    bl      sched_fork_return
    li      r3, 0
    b       syscall_exit

// swapcontext saves the caller's r13-r31 into the context: the frame is
// made full first, the arguments and r9 (the frame) go on unchanged.
_GLOBAL(ppc_swapcontext_entry)
    stmw    r13, GPR(13)(r1)
    lwz     r11, _TRAP(r1)
    rlwinm  r11, r11, 0, 0, 30
    stw     r11, _TRAP(r1)
    b       ppc_sys_swapcontext

// Called with interrupts off from the idle step. The interrupt entry sees
// the napping mark and returns to our caller: LR and r1 must be the
// caller's when the core stops.
_GLOBAL(e500_idle_enter)
    mflr    r0
    stw     r0, 4(r1)
    stwu    r1, -16(r1)
    lwz     r4, TASK_LOCAL_FLAGS(r2)
    ori     r4, r4, 1               // napping
    stw     r4, TASK_LOCAL_FLAGS(r2)
    lis     r5, 0x0080              // HID0 doze
    lis     r4, nap_enabled@ha
    lwz     r4, nap_enabled@l(r4)
    cmpwi   r4, 0
    beq     1f
    bl      flush_dcache_L1
    lis     r5, 0x0040              // HID0 nap
1:  mfspr   r4, SPRN_HID0
    rlwinm  r4, r4, 0, 11, 7        // doze, nap and sleep off
    or      r4, r4, r5
    isync
    mtspr   SPRN_HID0, r4
    isync
    addi    r1, r1, 16
    lwz     r0, 4(r1)
    mtlr    r0
    mfmsr   r7
    oris    r7, r7, MSR_WE@h
    ori     r7, r7, MSR_EE
    msync
    mtmsr   r7
    isync
2:  b       2b

// The fork family copies the caller's whole frame into the child: r13-r31
// are saved first and the frame marked full, as for swapcontext.
#define FULL_FRAME_ENTRY(name, target) \
_GLOBAL(name);                          \
    stmw    r13, GPR(13)(r1);           \
    lwz     r11, _TRAP(r1);             \
    rlwinm  r11, r11, 0, 0, 30;         \
    stw     r11, _TRAP(r1);             \
    b       target

FULL_FRAME_ENTRY(ppc_fork_entry, fork_syscall_frame)
FULL_FRAME_ENTRY(ppc_vfork_entry, vfork_syscall_frame)
FULL_FRAME_ENTRY(ppc_clone_entry, clone_syscall_frame)
FULL_FRAME_ENTRY(ppc_clone3_entry, clone3_syscall_frame)
