// Work that runs soon afterwards in hard-interrupt context on this
// processor: at once through a self-raised decrementer interrupt, or with
// the next tick for lazy items.
#pragma once
#include <morvu/types.h>

constexpr u32 IRQ_WORK_PENDING = 0x1;
constexpr u32 IRQ_WORK_LAZY = 0x4;

struct irq_work {
    irq_work *next;
    u32 flags;
    void (*func)(irq_work *work);
};

#define IRQ_WORK_INIT(fn) { nullptr, 0, (fn) }
#define IRQ_WORK_INIT_LAZY(fn) { nullptr, IRQ_WORK_LAZY, (fn) }

// False when the item is queued already.
bool irq_work_queue(irq_work *work);
// Both run in hard-interrupt context: the raised items, and with the tick
// the lazy ones too.
void irq_work_run();
void irq_work_run_on_tick();

// The architecture's self-interrupt (the decrementer written to 1).
void ppc_raise_irq_work();
