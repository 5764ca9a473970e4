// Stand-in for softirqs until the interrupt core exists: actions are
// recorded and raised vectors stay pending, since no interrupt exit runs
// them yet.
#include <morvu/irqflags.h>
#include "time/time_internal.h"

namespace {
constexpr unsigned int NR_VECTORS = 10;
using softirq_fn = void (*)(softirq_action *);
constinit softirq_fn softirq_actions[NR_VECTORS];
constinit unsigned int softirq_pending_standin;
} // namespace

void softirq_register_action(unsigned int nr, void (*action)(softirq_action *)) { softirq_actions[nr] = action; }
void softirq_raise_irqs_off(unsigned int nr) { softirq_pending_standin |= 1u << nr; }
void softirq_raise(unsigned int nr)
{
    irq_save_guard g;
    softirq_raise_irqs_off(nr);
}
