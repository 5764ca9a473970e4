// The readers of the log ring read and move their positions with
// interrupts off inside the safe context.
#pragma once
#include <morvu/printk.h>
#include <morvu/irqflags.h>

class [[nodiscard]] log_state_guard {
public:
    log_state_guard() { printk_safe_context_enter(); }
    ~log_state_guard() { printk_safe_context_exit(); }
    log_state_guard(const log_state_guard &) = delete;
    log_state_guard &operator=(const log_state_guard &) = delete;

private:
    irq_save_guard irq_;
};
