// The local bus controller over a register block in memory: bank and
// machine look-ups, the pattern runner, the error interrupt's messages and
// wake-ups, and a probe that finds no interrupt.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "of/of_test_util.h"
#include "support/pa_fixture.h"
#include <morvu/fsl_lbc.h>
#include <asm/io.h>
#include <morvu/platform_device.h>
#include <morvu/ioremap.h>
#include <morvu/wait.h>
#include <morvu/irq.h>
#include <morvu/errno.h>

namespace {

constexpr phys_addr_t LBC = 0xe0005000, BANK = 0xf8000000;

// Stands in for the controller's registers and for one chip-select bank. The bank fields record
// the latest write to BANK. bank_value starts at all ones so that a written zero can be told from
// no write at all.
struct lbc_model {
    u32 regs[0x100 / 4] = {};
    u32 bank_writes = 0, bank_value = ~0u;
    int bank_width = 0;
    u32 mar_at_bank_write = 0;
} *lm;

u32 lbc_read(phys_addr_t a) { return a >= LBC && a < LBC + 0x100 ? lm->regs[(a - LBC) / 4] : 0; }
void lbc_write(phys_addr_t a, u32 v)
{
    if (a >= LBC && a < LBC + 0x100) {
        // The event register clears the bits written as 1 and keeps the rest, unlike its
        // neighbours, which simply store. With 0x04080000 pending, writing 0x04080000 back leaves
        // 0, while writing 0 would leave both bits set.
        if (a - LBC == LBC_LTESR)
            lm->regs[LBC_LTESR / 4] &= ~v; // write 1s to clear
        else
            lm->regs[(a - LBC) / 4] = v;
    } else if (a == BANK) {
        lm->bank_writes++, lm->bank_value = v, lm->bank_width = 32;
        // MAR is copied at the moment of the bank access, so a test can prove the order of the two
        // writes. Checking MAR after the call would also pass if it had been set too late.
        lm->mar_at_bank_write = lm->regs[LBC_MAR / 4];
    }
}
// The narrow writers know only the bank. A narrow write to a controller register changes nothing
// in the model.
void lbc_write16(phys_addr_t a, u16 v)
{
    if (a == BANK)
        lm->bank_writes++, lm->bank_value = v, lm->bank_width = 16, lm->mar_at_bank_write = lm->regs[LBC_MAR / 4];
}
void lbc_write8(phys_addr_t a, u8 v)
{
    if (a == BANK)
        lm->bank_writes++, lm->bank_value = v, lm->bank_width = 8, lm->mar_at_bank_write = lm->regs[LBC_MAR / 4];
}

int wakes;
// Takes the place of a wake-up function, so wake-ups can be counted without a sleeping thread.
int count_wake(wait_entry *, unsigned int, int, void *)
{
    wakes++;
    return 0;
}

class FslLbc : public ::testing::Test {
protected:
    // The accessors dereference lm, so the model exists before the seam points at them.
    void SetUp() override
    {
        lm = new lbc_model;
        saved = seam_mmio;
        model.read32 = lbc_read;
        model.write32 = lbc_write;
        model.write16 = lbc_write16;
        model.write8 = lbc_write8;
        seam_mmio = &model;
        ctrl = {};
        ctrl.regs = static_cast<volatile u8 *>(ioremap(LBC, 0x1000));
        spin_lock_init(&ctrl.lock);
        init_waitqueue_head(&ctrl.irq_wait);
        device_initialize(&dev);
        dev.init_name = "e0005000.localbus";
        ctrl.dev = &dev;
        // The look-ups take no controller argument and go through this global. With it null they
        // return -ENODEV.
        fsl_lbc_ctrl_dev = &ctrl;
        seam_log_clear();
    }
    void TearDown() override
    {
        iounmap(const_cast<u8 *>(ctrl.regs));
        fsl_lbc_ctrl_dev = nullptr;
        // The old seam comes back before the model is deleted, so no accessor is left installed
        // that would follow a dangling lm.
        seam_mmio = saved;
        delete lm;
    }
    // Base and option registers alternate from the start of the block: bank 2 uses words 4 and 5,
    // byte offsets 0x10 and 0x14.
    void bank(int n, u32 br, u32 orv)
    {
        lm->regs[2 * n] = br;
        lm->regs[2 * n + 1] = orv;
    }
    seam_mmio_model model{}, *saved = nullptr;
    lbc_controller ctrl;
    device dev{};
};

TEST_F(FslLbc, banks_match_by_masked_base_and_machines_need_upm_and_width)
{
    EXPECT_EQ(fsl_lbc_addr(0xf8012345), 0xf8010000u);
    bank(0, 0xfc000000 | LBC_BR_PS_16, 0xfc000000); // not valid: skipped
    bank(2, 0xf8000000 | LBC_BR_V | LBC_BR_MS_UPMB | LBC_BR_PS_8, 0xffff8000);
    bank(3, 0xe8000000 | LBC_BR_V | LBC_BR_PS_16, 0xf8000000);    // GPCM
    bank(4, 0xd8000000 | LBC_BR_V | LBC_BR_MS_UPMC, 0xf8000000); // no port size
    EXPECT_EQ(fsl_lbc_find(0xf8000000), 2);
    EXPECT_EQ(fsl_lbc_find(0xe8000000), 3);
    // The address lies inside bank 3, since 0xe9000000 masked with 0xf8000000 gives 0xe8000000. It
    // is still refused, because the mask is applied to the base register and not to the address
    // asked for.
    EXPECT_EQ(fsl_lbc_find(0xe9000000), -ENOENT); // a bank is found by its base
    EXPECT_EQ(fsl_lbc_find(0xfc000000), -ENOENT);

    lbc_upm_handle upm{};
    EXPECT_EQ(fsl_upm_find(0xf8000000, &upm), 0);
    EXPECT_EQ(upm.width, 8);
    // The machine selected in the base register decides which mode register the handle points at:
    // UPMB gives MBMR.
    EXPECT_EQ(upm.mxmr, ctrl.regs + LBC_MBMR);
    // A bank that exists but is unusable as a machine gives -EINVAL, here for GPCM mode and next
    // for a missing port size. -ENOENT is kept for an address that no bank has.
    EXPECT_EQ(fsl_upm_find(0xe8000000, &upm), -EINVAL);
    EXPECT_EQ(fsl_upm_find(0xd8000000, &upm), -EINVAL);
    EXPECT_EQ(fsl_upm_find(0x10000000, &upm), -ENOENT);

    fsl_lbc_ctrl_dev = nullptr;
    EXPECT_EQ(fsl_lbc_find(0xf8000000), -ENODEV);
    // The null I/O base shows that the missing controller must be noticed before anything is
    // written.
    EXPECT_EQ(fsl_upm_run_pattern(&upm, nullptr, 0), -ENODEV);
    EXPECT_EQ(fsl_lbc_addr(0xf8012345), 0xf8010000u); // a pure computation
}

TEST_F(FslLbc, pattern_writes_mar_then_one_zero_of_the_bank_width)
{
    auto *io = static_cast<volatile u8 *>(ioremap(BANK, 0x1000));
    for (int width : {8, 16, 32}) {
        lbc_upm_handle upm{ctrl.regs + LBC_MAMR, width};
        // Only the count is reset for each width. The expected MAR differs each time (0x123c,
        // 0x1244, 0x1254), so a value left from the previous round cannot pass.
        lm->bank_writes = 0;
        EXPECT_EQ(fsl_upm_run_pattern(&upm, io, 0x1234 + width), 0);
        EXPECT_EQ(lm->bank_writes, 1u);
        EXPECT_EQ(lm->bank_width, width);
        EXPECT_EQ(lm->bank_value, 0u);
        EXPECT_EQ(lm->mar_at_bank_write, 0x1234u + width);
    }
    // A port width other than 8, 16 or 32 has no matching store and must be refused.
    lbc_upm_handle odd{ctrl.regs + LBC_MAMR, 24};
    EXPECT_EQ(fsl_upm_run_pattern(&odd, io, 0), -EINVAL);
    iounmap(const_cast<u8 *>(io));
}

// One event word, the log line it must produce and the number of wake-ups it must cause.
struct irq_case {
    u32 status;
    const char *line; // null: no message
    int wakes;
};

TEST_F(FslLbc, interrupt_reports_each_error_and_wakes_per_completion_bit)
{
    // Wake-ups follow the completion bits, not the number of messages: 0x40000001 has two such
    // bits and wakes twice but logs one time-out line. 0x00000002 alone does neither, yet still
    // counts as handled.
    const irq_case cases[] = {
        {0x40000001, "FCM command time-out: LTESR 0x40000001", 2},
        {0x20000000, "Parity or Uncorrectable ECC error: LTESR 0x20000000", 1},
        {0x80000000, "Local bus monitor time-out: LTESR 0x80000000", 0},
        {0x04080000, "Chip select error: LTESR 0x04080000", 0},
        {0x00000004, "Unknown error: LTESR 0x00000004", 0},
        {0x00000002, nullptr, 0},
    };
    wait_entry we{};
    we.callback = count_wake;
    add_wait_queue(&ctrl.irq_wait, &we);
    for (const irq_case &c : cases) {
        SCOPED_TRACE(c.status);
        seam_log_clear();
        wakes = 0;
        lm->regs[LBC_LTESR / 4] = c.status;
        // The attribute and address registers get a non-zero filler, so the zeros expected below
        // prove that the handler cleared them.
        lm->regs[LBC_LTEATR / 4] = lm->regs[LBC_LTEAR / 4] = 0x55;
        EXPECT_EQ(fsl_lbc_irq(17, &ctrl), IRQ_RET_HANDLED);
        // The handler leaves the event word in the controller structure, because the register
        // itself is already cleared by the time a waiter looks.
        EXPECT_EQ(ctrl.status, c.status);
        EXPECT_EQ(lm->regs[LBC_LTESR / 4], 0u);
        EXPECT_EQ(lm->regs[LBC_LTEATR / 4], 0u);
        EXPECT_EQ(lm->regs[LBC_LTEAR / 4], 0u);
        EXPECT_EQ(wakes, c.wakes);
        if (c.line)
            EXPECT_EQ(log_count(c.line), 1) << seam_log();
        else
            EXPECT_STREQ(seam_log(), "");
    }
    EXPECT_TRUE(log_count("Write protect error") == 0);
    seam_log_clear();
    lm->regs[LBC_LTESR / 4] = 0x04080000;
    (void)fsl_lbc_irq(17, &ctrl);
    // The same word gave the chip select line in the table above. This is the line for its second
    // bit, 0x00080000.
    EXPECT_EQ(log_count("Write protect error: LTESR 0x04080000"), 1); // every bit, whole word
    lm->regs[LBC_LTESR / 4] = 0;
    // With no event bit pending the handler must disown the interrupt.
    EXPECT_EQ(fsl_lbc_irq(17, &ctrl), IRQ_RET_NONE);
    // The entry lives in this stack frame while the queue belongs to the fixture, so it is
    // unlinked before the frame ends.
    list_del(&we.link);
}

// The node has registers but no interrupt property, so mapping can succeed and the interrupt
// look-up cannot.
const char *const LBC_TREE = R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    localbus@e0005000 { compatible = "fsl,elbc", "simple-bus"; reg = <0xe0005000 0x1000>; };
};
)";

TEST_F(FslLbc, probe_without_interrupt_fails_and_unpublishes)
{
    oftest::loaded_tree tree(oftest::dtb_from_text("lbc", LBC_TREE));
    // The fixture has already published its own controller. Clearing it makes the null check after
    // the probe say something about the probe alone.
    fsl_lbc_ctrl_dev = nullptr;
    platform_device pdev{};
    device_initialize(&pdev.dev);
    pdev.dev.init_name = "e0005000.localbus";
    pdev.dev.of_node = of_find_node_by_path("/localbus@e0005000");
    EXPECT_EQ(fsl_lbc_probe(&pdev), -ENODEV);
    EXPECT_EQ(log_count("failed to get irq resource"), 1) << seam_log();
    EXPECT_EQ(fsl_lbc_ctrl_dev, nullptr);
    EXPECT_EQ(fsl_lbc_find(0xf8000000), -ENODEV);

    // A device without a tree node fails earlier and with a different code, -EFAULT.
    platform_device bare{};
    device_initialize(&bare.dev);
    bare.dev.init_name = "bare";
    EXPECT_EQ(fsl_lbc_probe(&bare), -EFAULT);
    EXPECT_EQ(log_count("Device OF-Node is NULL"), 1);
    fsl_lbc_ctrl_dev = &ctrl; // for the fixture's tear-down
}

} // namespace
