// MPIC global timers against a register model with what the emulator
// lacks: a group control register, a divider, a second group and cascaded
// pairs. Groups stay listed once found, so one tree is discovered once and
// the cases run in order on it.
#include <map>
#include <memory>
#include "of/of_test_util.h"
#include "irq/irq_fixture.h"
#include <asm/io.h>
#include <asm/mpic.h>
#include <asm/mpic_timer.h>

using namespace irqtest;

namespace {

constexpr u32 MPIC_BASE = 0xe0040000;
constexpr u32 GROUP_A = 0xe0041100, TCR_A = 0xe0041300;
constexpr u32 GROUP_B = 0xe0042100, TCR_B = 0xe0042300;
constexpr u64 FREQ = 25000000; // 1.6 GHz / 64
constexpr u64 CASCADE_MAX = 0x7ffffffe80000001ULL;

// The controller's identity registers (version 3.1: eight timers, no
// error block) and plain storage for the rest.
struct timer_model {
    std::map<u32, u32> regs; // by physical address
    u32 read(u32 a)
    {
        switch (a - MPIC_BASE) {
        case MPIC_BRR1:
            return 0x00400000 | 0x0301;
        case MPIC_GREG_BASE + MPIC_GREG_FEATURE_0:
            return 0x004f0002;
        case MPIC_GREG_BASE + MPIC_GREG_GLOBAL_CONF_0:
            return regs[a] & ~MPIC_GREG_GCONF_RESET;
        default:
            return regs[a];
        }
    }
    void write(u32 a, u32 v) { regs[a] = v; }
    u32 &base(u32 group, u32 t) { return regs[group + t * 0x40 + 0x10]; }
    u32 &count(u32 group, u32 t) { return regs[group + t * 0x40]; }
};

timer_model *model;
u32 model_read(phys_addr_t a) { return model->read((u32)a); }
void model_write(phys_addr_t a, u32 v) { model->write((u32)a, v); }
seam_mmio_model mmio = {model_read, model_write};

std::string group_node(const char *name, u32 regs, u32 tcr, unsigned first_irq)
{
    char buf[512];
    snprintf(buf, sizeof(buf),
             " %s { compatible = \"fsl,mpic-global-timer\"; reg = <0x%x 0x100 0x%x 4>;\n"
             "  interrupt-parent = <&mpic>; interrupts = <%u 0 3 0 %u 0 3 0 %u 0 3 0 %u 0 3 0>; };\n",
             name, regs, tcr, first_irq, first_irq + 1, first_irq + 2, first_irq + 3);
    return buf;
}

std::string tree_text()
{
    return "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;\n"
           " mpic: pic@e0040000 { interrupt-controller; #address-cells = <0>; #interrupt-cells = <4>;\n"
           "  reg = <0xe0040000 0x40000>; compatible = \"fsl,mpic\", \"chrp,open-pic\";\n"
           "  device_type = \"open-pic\"; big-endian; single-cpu-affinity; last-interrupt-source = <255>;\n"
           "  clock-frequency = <1600000000>; };\n" +
           group_node("timer@e0041100", GROUP_A, TCR_A, 0) + group_node("timer@e0042100", GROUP_B, TCR_B, 4) +
           "};\n";
}

irqreturn_t handled(int, void *) { return IRQ_RET_HANDLED; }

// The group a handle lives in, by its register block.
u32 group_of_test(mpic_gtimer *t)
{
    auto *g = container_of(t - t->num, mpic_timer_group, timer[0]);
    return (u32)seam_mmio_phys(g->regs);
}

class MpicTimerTest : public IrqTest {
protected:
    timer_model hw;
    void SetUp() override
    {
        IrqTest::SetUp();
        model = &hw;
        seam_mmio = &mmio;
    }
};

TEST_F(MpicTimerTest, groups_single_timers_and_cascades)
{
    // Kept for the rest of the run: the controller points at its node.
    static std::unique_ptr<oftest::loaded_tree> tree;
    tree = std::make_unique<oftest::loaded_tree>(oftest::dtb_from_text("mpic_timer", tree_text()));
    mpic *m = mpic_create(nullptr, 0, 0x1002, 0, 256, " OpenPIC  ");
    ASSERT_NE(m, nullptr);
    mpic_start(m);
    ASSERT_EQ(mpic_timer_discover(), 0);
    EXPECT_EQ(hw.regs[TCR_A], 0x300u);
    EXPECT_EQ(hw.regs[TCR_B], 0x300u);
    static int cookie[8];

    // Single timers from timer 3 down; a 0-second one stopped at 0.
    mpic_gtimer *t3 = mpic_request_timer(handled, &cookie[0], 0);
    ASSERT_NE(t3, nullptr);
    EXPECT_EQ(t3->num, 3u);
    EXPECT_EQ(hw.base(GROUP_A, 3), 0x80000000u);
    EXPECT_STREQ(irq_to_desc(t3->irq)->action->name, "global-timer");
    mpic_gtimer *t2 = mpic_request_timer(handled, &cookie[1], 1);
    ASSERT_NE(t2, nullptr);
    EXPECT_EQ(t2->num, 2u);
    EXPECT_EQ(hw.base(GROUP_A, 2), 0x80000000u | (u32)FREQ);
    mpic_start_timer(t2);
    EXPECT_EQ(hw.base(GROUP_A, 2), (u32)FREQ);

    // 100 s is past 31 bits: the pair with idle mask 0xc, controlled by 1.
    mpic_gtimer *c1 = mpic_request_timer(handled, &cookie[2], 100);
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->num, 1u);
    ASSERT_NE(c1->cascade_handle, nullptr);
    EXPECT_EQ(c1->cascade_handle->cascade_map, 0xcu);
    EXPECT_EQ(hw.regs[TCR_A], 0x300u | 0x1u | 0x01000000u);
    EXPECT_EQ(hw.base(GROUP_A, 1), 0x80000000u); // 2.5e9 / 0xffffffff = 0
    EXPECT_EQ(hw.base(GROUP_A, 0), 2500000000u);
    mpic_start_timer(c1);
    EXPECT_EQ(hw.base(GROUP_A, 1), 0u);
    // Time left: the toggle bit of the high count is ignored.
    hw.count(GROUP_A, 1) = 0x80000001;
    hw.count(GROUP_A, 0) = 5;
    s64 left = -1;
    mpic_get_remain_time(c1, &left);
    EXPECT_EQ(left, (s64)((0xffffffffULL + 5) / FREQ));

    // Group A is full: the next cascade and single timer come from group B.
    u64 big_secs = 0x7ffffffe80000000ULL / FREQ;
    mpic_gtimer *c2 = mpic_request_timer(handled, &cookie[3], (s64)big_secs);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(group_of_test(c2), GROUP_B);
    u64 ticks = big_secs * FREQ;
    EXPECT_EQ(hw.regs[TCR_B], 0x300u | 0x01000001u);
    EXPECT_EQ(hw.base(GROUP_B, 1), 0x80000000u | (u32)(ticks / 0xffffffffULL));
    EXPECT_EQ(hw.base(GROUP_B, 0), (u32)(ticks % 0xffffffffULL));
    mpic_gtimer *b3 = mpic_request_timer(handled, &cookie[4], 2);
    ASSERT_NE(b3, nullptr);
    EXPECT_EQ(b3->num, 3u);
    EXPECT_EQ(hw.base(GROUP_B, 3), 0x80000000u | (u32)(2 * FREQ));

    // Refusals: past the largest cascade in every group, a time whose
    // ticks do not fit 64 bits, a negative time, no free pair left.
    EXPECT_EQ(mpic_request_timer(handled, &cookie[5], (s64)(CASCADE_MAX / FREQ + 1)), nullptr);
    EXPECT_EQ(mpic_request_timer(handled, &cookie[5], (s64)(~0ULL / FREQ + 1)), nullptr);
    EXPECT_EQ(mpic_request_timer(handled, &cookie[5], -1), nullptr);
    EXPECT_EQ(mpic_request_timer(handled, &cookie[5], 100), nullptr); // B's 2-3 pair is half taken
    // A refused interrupt request gives the timer back without a warning.
    seam_log_clear();
    EXPECT_EQ(mpic_request_timer(nullptr, &cookie[5], 1), nullptr);
    EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr);
    mpic_gtimer *b2 = mpic_request_timer(handled, &cookie[5], 1);
    ASSERT_NE(b2, nullptr);
    EXPECT_EQ(b2->num, 2u);

    // Stopping a pair zeroes both counts; freeing it clears its control and
    // roll-over bits and frees both timers for the next pair.
    mpic_stop_timer(c1);
    EXPECT_EQ(hw.base(GROUP_A, 1), 0x80000000u);
    EXPECT_EQ(hw.count(GROUP_A, 1), 0u);
    EXPECT_EQ(hw.count(GROUP_A, 0), 0u);
    unsigned int c1_irq = c1->irq;
    mpic_free_timer(c1);
    EXPECT_EQ(irq_to_desc(c1_irq)->action, nullptr);
    EXPECT_EQ(hw.regs[TCR_A], 0x300u);
    mpic_gtimer *again = mpic_request_timer(handled, &cookie[6], 100);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again, c1);
    EXPECT_EQ(group_of_test(again), GROUP_A);

    for (mpic_gtimer *t : {t3, t2, again, c2, b3, b2})
        mpic_free_timer(t);
    EXPECT_EQ(hw.regs[TCR_A], 0x300u);
    EXPECT_EQ(hw.regs[TCR_B], 0x300u);
    EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr);
}

} // namespace
