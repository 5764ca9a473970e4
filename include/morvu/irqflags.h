// Interrupt masking on the local processor, and a scoped guard for it.
#pragma once
#include <asm/irqflags.h>

#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define irqs_disabled() arch_irqs_disabled()

// Guards nest: an inner one saves the already masked state, so its end leaves interrupts masked
// until the outer one ends.
class [[nodiscard]] irq_save_guard {
public:
    irq_save_guard() : flags_(arch_local_irq_save()) {}
    ~irq_save_guard() { arch_local_irq_restore(flags_); }
    // A copy would restore the saved flags a second time.
    irq_save_guard(const irq_save_guard &) = delete;
    irq_save_guard &operator=(const irq_save_guard &) = delete;

private:
    unsigned long flags_;
};
