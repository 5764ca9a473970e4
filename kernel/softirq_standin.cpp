// Stand-in for softirqs until the interrupt core exists: actions are
// recorded and raised vectors stay pending, since no interrupt exit runs
// them: whoever stands in for an interrupt exit calls
// softirq_run_pending().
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

// Runs the raised vectors in order, as an interrupt exit would.
void softirq_run_pending()
{
    for (;;) {
        unsigned int pending;
        {
            irq_save_guard g;
            pending = softirq_pending_standin;
            softirq_pending_standin = 0;
        }
        if (!pending)
            return;
        for (unsigned int nr = 0; nr < NR_VECTORS; nr++) {
            if ((pending & (1u << nr)) && softirq_actions[nr])
                softirq_actions[nr](nullptr);
        }
    }
}
