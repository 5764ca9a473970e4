// Shared inside the interrupt core only.
#pragma once
#include <morvu/irq.h>

// Serialises /proc/irq directory creation.
extern sleep_mutex irq_proc_mutex;

bool irq_poll_one(irq_descriptor *desc, bool force);
void irq_spurious_poll_arm();
