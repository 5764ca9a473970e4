// SoC devices published for every board.
#include <morvu/of_platform.h>

namespace {
// Hands one table of device-tree match patterns to of_platform_bus_probe, the same for each 85xx
// board; a row gives a node name, a device type or a compatible string, and new rows belong above
// the closing one.
const of_match_entry mpc85xx_soc_bus_ids[] = {
    {"", "soc", "", nullptr},
    {"", "", "soc", nullptr},
    {"", "", "simple-bus", nullptr},
    {"cpm", "", "", nullptr},
    {"localbus", "", "", nullptr},
    {"", "", "gianfar", nullptr},
    {"", "", "fsl,qe", nullptr},
    {"", "", "fsl,cpm2", nullptr},
    {"", "", "fsl,srio", nullptr},
    {"", "", "fsl,eloplus-dma", nullptr},
    {"", "", "fsl,mpc8548-guts", nullptr},
    {"", "", "gpio-leds", nullptr},
    {"", "", "gpio-keys", nullptr},
    {"", "", "fsl,mpc8540-pci", nullptr},
    {"", "", "fsl,mpc8548-pcie", nullptr},
    {"", "", "fsl,p1022-pcie", nullptr},
    {"", "", "fsl,p1010-pcie", nullptr},
    {"", "", "fsl,p1023-pcie", nullptr},
    {"", "", "fsl,p4080-pcie", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.4", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.3", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.2", nullptr},
    {"", "", "fsl,fman", nullptr},
    {"", "", "", nullptr},
};
} // namespace

int mpc85xx_publish_soc_devices()
{
    // The two null arguments name neither a starting node nor a parent device, and the callee's
    // result goes back unchanged.
    return of_platform_bus_probe(nullptr, mpc85xx_soc_bus_ids, nullptr);
}
