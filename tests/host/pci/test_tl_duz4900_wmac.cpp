// The DE-VOZ4900 v1's radio fix-up, run through the early fix-up pass as
// the scan does: the radio on bus 3 is mended and both get their platform
// data, on that board only.
#include <gtest/gtest.h>
#include "support/pa_fixture.h"
#include "../../../arch/powerpc/platforms/85xx/tl_duz4900_wmac.h"
#include <asm/machdep.h>
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/sprintf.h>

namespace {

// Each test may point machine_id at any board: the value found at construction goes back in
// TearDown, so tests run later in the same process see the board they expect.
struct WmacFixup : ::testing::Test {
    const machine_desc *saved = machine_id;
    void SetUp() override { seam_log_clear(); }
    void TearDown() override { machine_id = saved; }
};

TEST_F(WmacFixup, second_radio_is_mended_and_each_gets_its_data_on_that_board_only)
{
    const wmac_platform_data *none = nullptr;
    // Rows compare platform data by address, not by content, so the fix-up has to hand out these
    // very objects.
    const wmac_platform_data *r0 = &tl_duz4900_v1_radio0_pdata, *r1 = &tl_duz4900_v1_radio1_pdata;
    struct {
        const machine_desc *board;
        u16 vendor, device;
        int bus;
        unsigned devfn;
        // Equals the device column in rows where the id must stay as it was; only the first row
        // expects a change, 0xabcd to 0x0030.
        u16 want_device;
        u32 want_class;
        // On bus 3 the data comes only with the mend, so an id already 0x0030 there expects none;
        // on bus 1 both ids expect r0.
        const wmac_platform_data *want_pdata;
        bool logged;
    } cases[] = {
        {&mach_tl_duz4900_v1, 0x168c, 0xabcd, 3, PCI_DEVFN(0, 0), 0x0030, 0x028000, r1, true},
        {&mach_tl_duz4900_v1, 0x168c, 0xabcd, 1, PCI_DEVFN(0, 0), 0xabcd, 0x020000, r0, false},
        {&mach_tl_duz4900_v1, 0x168c, 0x0030, 1, PCI_DEVFN(0, 1), 0x0030, 0x020000, r0, false}, // any function
        {&mach_tl_duz4900_v1, 0x168c, 0x0030, 3, PCI_DEVFN(0, 0), 0x0030, 0x020000, none, false}, // already right
        {&mach_tl_duz4900_v1, 0x168c, 0xabcd, 3, PCI_DEVFN(1, 0), 0xabcd, 0x020000, none, false}, // another slot
        {&mach_tl_duz4900_v1, 0x168c, 0xabcd, 2, PCI_DEVFN(0, 0), 0xabcd, 0x020000, none, false}, // another bus
        {&mach_tl_duz4900_v1, 0x10ec, 0xabcd, 3, PCI_DEVFN(0, 0), 0xabcd, 0x020000, none, false}, // not Atheros
        {&mach_firebox_t10, 0x168c, 0xabcd, 3, PCI_DEVFN(0, 0), 0xabcd, 0x020000, none, false},
        {&mach_firebox_t10, 0x168c, 0xabcd, 1, PCI_DEVFN(0, 0), 0xabcd, 0x020000, none, false},
        {&mach_red_15w_rev1, 0x168c, 0xabcd, 3, PCI_DEVFN(0, 0), 0xabcd, 0x020000, none, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bus << ":" << c.devfn << " " << std::hex << c.vendor << ":"
                                        << c.device << (c.board == &mach_tl_duz4900_v1 ? " on the board" : ""));
        // Without this the first row's message would still be in the log and fail the absence
        // check of the rows after it.
        seam_log_clear();
        machine_id = c.board;
        pci_bus bus{};
        bus.number = (unsigned char)c.bus;
        // Zeroed for each row, so platform_data starts null and a row expecting none shows that
        // nothing was attached.
        pci_dev dev{};
        dev.bus = &bus;
        dev.devfn = c.devfn;
        dev.vendor = c.vendor;
        dev.device = c.device;
        dev.class_ = 0x020000;
        // The logged line starts with this name: bus 3, devfn 0 gives 0000:03:00.0, the text
        // checked below.
        snprintf(dev.name, sizeof(dev.name), "0000:%02x:%02x.%d", c.bus, PCI_SLOT(c.devfn), PCI_FUNC(c.devfn));
        pci_fixup_device(pci_fixup_early, &dev);
        EXPECT_EQ(dev.vendor, c.vendor);
        EXPECT_EQ(dev.device, c.want_device);
        EXPECT_EQ(dev.class_, c.want_class);
        EXPECT_EQ(dev.dev.platform_data, c.want_pdata);
        EXPECT_EQ(log_has("pci 0000:03:00.0: AR9381 fixup applied\n"), c.logged) << seam_log();
        // The full-line check would miss a message under another name, such as 0000:01:00.0, so
        // the quiet rows search for the chip name alone.
        if (!c.logged) {
            EXPECT_FALSE(log_has("AR9381")) << seam_log();
        }
    }
}

} // namespace
