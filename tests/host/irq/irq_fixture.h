// Shared set-up of the interrupt tests: the descriptor table, lines made on
// a call-recording fake chip, and clean-up that frees what a test made.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include "seam/seam.h"
#include <morvu/irq.h>
#include <morvu/irqdomain.h>
#include <morvu/interrupt.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include <morvu/rcupdate.h>
#include <morvu/jiffies.h>
#include <morvu/radix-tree.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>

namespace irqtest {

// Every chip call as "op:hwirq", in order.
inline std::vector<std::string> &calls()
{
    static std::vector<std::string> v;
    return v;
}
inline std::string joined()
{
    std::string s;
    for (auto &c : calls())
        s += (s.empty() ? "" : " ") + c;
    return s;
}
inline int count_of(const char *text, const char *needle)
{
    int n = 0;
    for (const char *p = text; (p = strstr(p, needle)); p++)
        n++;
    return n;
}
inline void record(const char *op, irq_data *d) { calls().push_back(std::string(op) + ":" + std::to_string(d->hwirq)); }

inline int &set_type_result()
{
    static int r = 0;
    return r;
}
inline int &retrigger_result()
{
    static int r = 0;
    return r;
}

inline void fake_mask(irq_data *d) { record("mask", d); }
inline void fake_unmask(irq_data *d) { record("unmask", d); }
inline void fake_ack(irq_data *d) { record("ack", d); }
inline void fake_eoi(irq_data *d) { record("eoi", d); }
inline void fake_mask_ack(irq_data *d) { record("mask_ack", d); }
inline void fake_disable(irq_data *d) { record("disable", d); }
inline int fake_set_type(irq_data *d, unsigned int type)
{
    calls().push_back("set_type:" + std::to_string(d->hwirq) + "=" + std::to_string(type));
    return set_type_result();
}
inline int fake_retrigger(irq_data *d)
{
    record("retrigger", d);
    return retrigger_result();
}

// A chip with mask, unmask, ack, end of interrupt and set type; no disable
// slot, so disabling is lazy.
inline const irq_chip_ops fake_chip = {
    .name = "fake",
    .irq_ack = fake_ack,
    .irq_mask = fake_mask,
    .irq_unmask = fake_unmask,
    .irq_eoi = fake_eoi,
    .irq_retrigger = fake_retrigger,
    .irq_set_type = fake_set_type,
};

inline void ensure_descs()
{
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    if (!irq_to_desc(0))
        irq_descs_early_init();
}

class IrqTest : public ::testing::Test {
protected:
    std::vector<unsigned int> lines;

    void SetUp() override
    {
        ensure_descs();
        calls().clear();
        set_type_result() = 0;
        retrigger_result() = 0;
        seam_jiffies_set(1000);
        seam_irq_flag = 1;
        preempt_count_set(0);
        seam_log_clear();
    }
    void TearDown() override
    {
        seam_irq_flag = 1;
        preempt_count_set(0);
        for (unsigned int irq : lines)
            irq_free_descs(irq, 1);
        seam_rcu_quiescent();
    }

    // A fresh line on the chip with the flow, requestable, hardware number hw.
    unsigned int make_line(irq_flow_handler_t flow, unsigned int hw = 7, const irq_chip_ops *chip = &fake_chip)
    {
        int irq = irq_alloc_descs(-1, 100, 1, -1);
        EXPECT_GT(irq, 0);
        lines.push_back((unsigned int)irq);
        irq_descriptor *desc = irq_to_desc((unsigned int)irq);
        desc->irq_data.hwirq = hw;
        irq_set_chip_and_handler(irq, chip, flow);
        irq_clear_status_flags(irq, IRQ_NOREQUEST);
        // As a domain mapping leaves it: the trigger counts as recorded.
        irqd_set_trigger_type(&desc->irq_data, IRQ_TRIGGER_NONE);
        calls().clear();
        return (unsigned int)irq;
    }

    // Delivers one interrupt of the line as the entry does.
    void fire(unsigned int irq)
    {
        seam_irq_flag = 0;
        hardirq_enter();
        generic_handle_irq(irq);
        hardirq_exit();
        seam_irq_flag = 1;
    }
};

} // namespace irqtest
