// Work that runs soon afterwards in hard-interrupt context on this
// processor: at once through a self-raised decrementer interrupt, or with
// the next tick for lazy items. Queueing takes no lock and never blocks.
#pragma once
#include <morvu/types.h>

constexpr u32 IRQ_WORK_PENDING = 0x1; // queued, not yet started
constexpr u32 IRQ_WORK_BUSY = 0x2;    // queued or running
constexpr u32 IRQ_WORK_LAZY = 0x4;    // run from the tick only
constexpr u32 IRQ_WORK_TYPE = 0x20;   // the word is an irq_work's flags
constexpr u32 IRQ_WORK_CLAIMED = IRQ_WORK_PENDING | IRQ_WORK_BUSY;

struct irq_work {
    irq_work *next;
    u32 flags;
    void (*func)(irq_work *work);
};

#define IRQ_WORK_INIT(fn) { nullptr, 0, (fn) }
#define IRQ_WORK_INIT_LAZY(fn) { nullptr, IRQ_WORK_LAZY, (fn) }

// False when the item is pending already.
bool irq_work_queue(irq_work *work);
// Hard-interrupt context: the raised items then the lazy ones (the
// decrementer), or the lazy ones alone (the tick).
void irq_work_run();
void irq_work_run_lazy();

// The two lists fill a reservation granule (a cache line) of their own:
// no store but a push's or a run's lands in it.
struct alignas(32) irq_work_list_pair {
    irq_work *raised;
    irq_work *lazy;
};
extern irq_work_list_pair irq_work_lists;

// The tick's run: an empty lazy list, the usual case, costs a load and a
// test in line rather than a call.
inline void irq_work_run_on_tick()
{
    if (__atomic_load_n(&irq_work_lists.lazy, __ATOMIC_RELAXED))
        irq_work_run_lazy();
}

// Returns once the item is neither queued nor running.
void irq_work_sync(irq_work *work);

// The architecture's self-interrupt: the flag the decrementer's handler
// reads, then the decrementer written to 1. In line: a queue is a few
// instructions and this is most of the rest.
#ifdef MORVU_HOST
void ppc_raise_irq_work();
#else
#include <asm/reg.h>
extern volatile u8 irq_work_flag;
inline void ppc_raise_irq_work()
{
    irq_work_flag = 1;
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_DEC), "r"(1u) : "memory");
}
#endif
