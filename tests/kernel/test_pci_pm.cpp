// Power management of the emulator's i82559er (booted with it): the PM
// capability read at set-up, a D3hot request the read-only Control/Status
// register does not take, and a function reset through the D3hot power
// cycle with the configuration put back.
#include <morvu/ktest.h>
#include <morvu/pci.h>
#include <morvu/errno.h>

namespace {

pci_dev *i82559er() { return pci_get_device(0x8086, 0x1209, nullptr); }

} // namespace

KTEST_MANUAL(pci_pm, capability_and_a_refused_d3hot)
{
    pci_dev *dev = i82559er();
    KT_EXPECT(dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT_EQ(dev->pm_cap, 0xdcu);
    KT_EXPECT(dev->mark_d1_support && dev->mark_d2_support);
    KT_EXPECT_EQ(dev->pme_state_mask, 0x0fu);
    KT_EXPECT_EQ(pci_set_power_state(dev, PCI_D0), 0);
    KT_EXPECT_EQ(dev->power_state, PCI_D0);
    // The register keeps reading D0: recorded, and reported as a failure.
    KT_EXPECT_EQ(pci_set_power_state(dev, PCI_D3hot), -EIO);
    KT_EXPECT_EQ(dev->power_state, PCI_D0);
    KT_EXPECT_EQ(pci_choose_sleep_state(dev, true), PCI_D3hot);
    pci_dev_put(dev);
}

KTEST_MANUAL(pci_pm, reset_by_power_cycle_keeps_the_configuration)
{
    pci_dev *dev = i82559er();
    KT_EXPECT(dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT(dev->mark_reset_fn);
    u8 line = 0, back = 0;
    u16 cmd = 0, cmd_back = 0;
    KT_EXPECT_EQ(pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line), 0);
    KT_EXPECT_EQ(pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)(line ^ 0x5a)), 0);
    KT_EXPECT_EQ(pci_read_config_word(dev, PCI_COMMAND, &cmd), 0);
    KT_EXPECT_EQ(pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd | PCI_COMMAND_MASTER)), 0);
    KT_EXPECT_EQ(pci_power_cycle_reset(dev, true), 0);
    KT_EXPECT_EQ(pci_reset_function(dev), 0);
    // Quiescing wrote Command; the restore put it back.
    KT_EXPECT_EQ(pci_read_config_word(dev, PCI_COMMAND, &cmd_back), 0);
    KT_EXPECT_EQ(cmd_back, (u16)(cmd | PCI_COMMAND_MASTER));
    KT_EXPECT_EQ(pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &back), 0);
    KT_EXPECT_EQ(back, (u8)(line ^ 0x5a));
    KT_EXPECT_EQ(pci_write_config_word(dev, PCI_COMMAND, cmd), 0);
    KT_EXPECT(!dev->mark_state_saved);
    KT_EXPECT(!dev->mark_cfg_blocked);
    KT_EXPECT_EQ(pci_write_config_byte(dev, PCI_INTERRUPT_LINE, line), 0);
    pci_dev_put(dev);
}
