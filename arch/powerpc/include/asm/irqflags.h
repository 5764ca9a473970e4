// External-interrupt masking through MSR[EE].
#pragma once

// Masks external interrupts and puts back the state found before. The save reads the MSR ahead of
// the disable, so an inner save and restore pair leaves interrupts off until the outer restore.
inline unsigned long arch_local_save_flags()
{
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    return msr;
}

inline void arch_local_irq_disable() { __asm__ __volatile__("wrteei 0" ::: "memory"); }
inline void arch_local_irq_enable() { __asm__ __volatile__("wrteei 1" ::: "memory"); }

inline unsigned long arch_local_irq_save()
{
    unsigned long flags = arch_local_save_flags();
    arch_local_irq_disable();
    return flags;
}

inline void arch_local_irq_restore(unsigned long flags)
{
    // wrtee takes only the EE bit from flags; other saved MSR bits are ignored.
    __asm__ __volatile__("wrtee %0" : : "r"(flags) : "memory");
}

inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & 0x8000); }
inline bool arch_irqs_disabled() { return arch_irqs_disabled_flags(arch_local_save_flags()); }
