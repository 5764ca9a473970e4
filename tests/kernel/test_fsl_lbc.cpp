// The local bus controller on the emulator, which models none (its block
// reads 0): with an interrupt in the node the driver binds and finds no
// bank; without one the probe refuses and publishes nothing.
#include <morvu/ktest.h>
#include <morvu/fsl_lbc.h>
#include <morvu/of.h>
#include <morvu/errno.h>

KTEST_MANUAL(lbc_irq, bound_controller_finds_no_bank_in_a_silent_block)
{
    KT_EXPECT(fsl_lbc_ctrl_dev != nullptr);
    KT_EXPECT_EQ(fsl_lbc_find(0xf8000000), -ENOENT);
    lbc_upm_handle upm{};
    KT_EXPECT_EQ(fsl_upm_find(0xf8000000, &upm), -ENOENT);
}

KTEST_MANUAL(lbc_noirq, probe_without_interrupt_publishes_nothing)
{
    KT_EXPECT(of_find_compatible_node(nullptr, nullptr, "fsl,elbc") != nullptr);
    KT_EXPECT(fsl_lbc_ctrl_dev == nullptr);
    KT_EXPECT_EQ(fsl_lbc_find(0xf8000000), -ENODEV);
}
