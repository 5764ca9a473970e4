// Work to run in hard-interrupt context soon after it is queued, from any
// context, interrupt handlers and sections with interrupts masked included.
#pragma once
#include <morvu/types.h>

struct irq_work;
using irq_work_func_t = void (*)(irq_work *work);

constexpr u32 IRQ_WORK_PENDING = 0x1;
constexpr u32 IRQ_WORK_LAZY = 0x4;

struct irq_work {
    u32 flags;
    irq_work_func_t func;
};
#define IRQ_WORK_INIT(f) { 0, (f) }

// False when the item was already pending.
bool irq_work_queue(irq_work *work);
