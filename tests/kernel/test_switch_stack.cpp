// The low-level stack switch: into a second task built by hand and back.
#include <morvu/ktest.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/irqflags.h>
#include <asm/ptrace.h>
#include <asm/reg.h>

extern "C" task_struct *ppc_switch_stack(thread_struct *prev, thread_struct *next);

namespace {
__aligned(8192) unsigned long other_stack[8192 / sizeof(unsigned long)];
constinit task_struct other_task = {};
task_struct *seen_prev, *seen_current, *switcher;
unsigned long seen_sprg3, seen_spefscr;

[[noreturn]] void other_main(task_struct *prev)
{
    seen_prev = prev;
    __asm__ __volatile__("mr %0, 2" : "=r"(seen_current));
    __asm__ __volatile__("mfspr %0, %1" : "=r"(seen_sprg3) : "i"(SPRN_SPRG3));
    __asm__ __volatile__("mfspr %0, %1" : "=r"(seen_spefscr) : "i"(SPRN_SPEFSCR));
    ppc_switch_stack(&other_task.thread, &switcher->thread);
    for (;;)
        ;
}
} // namespace

KTEST(switch_stack, switches_to_another_task_and_back)
{
    // The other task's first resume: a switch frame whose saved nip is
    // other_main, below a zero back chain at the top of its stack.
    other_task.stack = other_stack;
    char *top = (char *)other_stack + sizeof(other_stack) - STACK_FRAME_OVERHEAD;
    *(unsigned long *)top = 0;
    auto *frame = (unsigned long *)(top - INT_FRAME_SIZE);
    memset(frame, 0, INT_FRAME_SIZE);
    frame[0] = (unsigned long)top;
    auto *pt = reinterpret_cast<pt_regs *>((char *)frame + STACK_FRAME_OVERHEAD);
    pt->nip = (unsigned long)other_main;
    other_task.thread.kernel_sp = (unsigned long)frame;
    other_task.thread.kernel_sp_limit = (unsigned long)other_stack;
    other_task.thread.saved_spefscr = 0x00000800;       // FINXE, to see it loaded

    unsigned long spefscr_before;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(spefscr_before) : "i"(SPRN_SPEFSCR));
    volatile unsigned long keep = 0x600d600d;
    task_struct *back;
    {
        // As in the scheduler: no tick may land on the hand-built task.
        irq_save_guard irq;
        switcher = get_current();
        back = ppc_switch_stack(&switcher->thread, &other_task.thread);
    }

    task_struct *cur;
    __asm__ __volatile__("mr %0, 2" : "=r"(cur));
    unsigned long sprg3, spefscr;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(sprg3) : "i"(SPRN_SPRG3));
    __asm__ __volatile__("mfspr %0, %1" : "=r"(spefscr) : "i"(SPRN_SPEFSCR));
    KT_EXPECT(back == &other_task);
    KT_EXPECT(seen_prev == switcher);
    KT_EXPECT(seen_current == &other_task);
    KT_EXPECT_EQ(seen_sprg3, (unsigned long)&other_task.thread);
    KT_EXPECT_EQ(seen_spefscr, 0x800ul);
    KT_EXPECT(cur == switcher);
    KT_EXPECT_EQ(sprg3, (unsigned long)&switcher->thread);
    KT_EXPECT_EQ(spefscr, spefscr_before);
    KT_EXPECT_EQ(keep, 0x600d600dul);
    // The other task's state was saved where its next switch would find it.
    KT_EXPECT(other_task.thread.kernel_sp > (unsigned long)other_stack);
    KT_EXPECT(other_task.thread.kernel_sp < (unsigned long)top);
}

extern "C" void ktest_spe_save_probe(task_struct *task);

KTEST(switch_stack, spe_state_is_saved_into_the_thread)
{
    other_task.thread.regs = nullptr;
    ktest_spe_save_probe(&other_task);
    for (int n = 5; n <= 12; n++)
        KT_EXPECT_EQ(other_task.thread.spe_high_halves[n], ((0x7700ul + n) << 16) | n);
    KT_EXPECT_EQ(other_task.thread.spe_acc, 0x0acc12340acc1234ULL);
}
