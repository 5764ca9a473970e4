// The DE-VOZ4900 v1's two Atheros radios: each gets the platform data that
// names its calibration image; the second one's id and class are mended
// as its header is read.
#include "tl_duz4900_wmac.h"
#include <asm/machdep.h>
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/printk.h>

namespace {

constexpr wmac_led radio0_leds[] = {{"tp-link:blue:wps", 1, true}};

} // namespace

const wmac_platform_data tl_duz4900_v1_radio0_pdata = {"pci_wmac0.eeprom", radio0_leds, 1};
const wmac_platform_data tl_duz4900_v1_radio1_pdata = {"pci_wmac1.eeprom", nullptr, 0};

void tl_duz4900_v1_wmac_fixup(pci_dev *dev)
{
    if (!machine_is(tl_duz4900_v1))
        return;
    if (dev->bus->number == 1 && PCI_SLOT(dev->devfn) == 0) {
        dev->dev.platform_data = const_cast<wmac_platform_data *>(&tl_duz4900_v1_radio0_pdata);
        return;
    }
    if (dev->bus->number == 3 && PCI_SLOT(dev->devfn) == 0 && dev->device == 0xabcd) {
        dev->dev.platform_data = const_cast<wmac_platform_data *>(&tl_duz4900_v1_radio1_pdata);
        dev->device = 0x0030;
        dev->class_ = 0x028000;
        pr_info("pci %s: AR9381 fixup applied\n", pci_name(dev));
    }
}
