// Host stand-in: a simulated interrupt-enable flag, so code that asserts the
// masking state behaves as on the machine.
#pragma once

extern unsigned long seam_irq_flag; // 1 = interrupts enabled

inline unsigned long arch_local_save_flags() { return seam_irq_flag; }
inline void arch_local_irq_disable() { seam_irq_flag = 0; }
inline void arch_local_irq_enable() { seam_irq_flag = 1; }
inline unsigned long arch_local_irq_save()
{
    unsigned long f = seam_irq_flag;
    seam_irq_flag = 0;
    return f;
}
inline void arch_local_irq_restore(unsigned long flags) { seam_irq_flag = flags; }
inline bool arch_irqs_disabled_flags(unsigned long flags) { return !flags; }
inline bool arch_irqs_disabled() { return !seam_irq_flag; }
