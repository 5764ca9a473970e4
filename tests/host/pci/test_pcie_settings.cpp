// Per-function PCI Express settings on the simulator: payload and read
// sizes, the PCI-X read byte count, link speed and bandwidth, AtomicOp
// routing, ARI forwarding, the device specifier and ACS redirects.
#include <gtest/gtest.h>
#include <string>
#include "pcie_tree.h"
#include <morvu/errno.h>

namespace {

// Each case writes capability registers into simulated configuration space, calls a settings
// function, then checks its return value, the registers read back, the write log and the message
// log. SetUp builds the smallest useful tree, a root port with one endpoint on the bus below, and
// cases hang further functions from it. The tree is fresh for each case, but the payload policy,
// the ARI option and the ACS parameter are globals, so TearDown has to put them back.
class PcieSettings : public ::testing::Test {
protected:
    pcie_tree t;
    pci_bus *bus1 = nullptr;
    pci_dev *rp = nullptr, *ep = nullptr;

    void SetUp() override
    {
        // Several checks search the whole message log, so text left by an earlier case must be
        // gone before this one starts.
        seam_log_clear();
        rp = t.port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 1, &bus1);
        ep = t.fn(bus1, PCI_DEVFN(0, 0), PCI_EXP_TYPE_ENDPOINT);
    }
    void TearDown() override
    {
        pcie_bus_config = PCIE_BUS_DEFAULT;
        pci_opt_noari = false;
        // The ACS case points this at arrays on its own stack, so the pointer must not outlive the
        // test body.
        pci_acs_redir_off_param = nullptr;
    }
    // Device Control holds both size fields: payload in bits 5-7 (mask 0xe0) and read request in
    // bits 12-14 (mask 0x7000), each encoding 128 << n.
    u16 devctl(pci_dev *d) { return (u16)t.pcie_reg(d, PCI_EXP_DEVCTL, 2); }
};

TEST_F(PcieSettings, payload_and_read_request_sizes)
{
    // Supported payload uses the same 128 << n code, so 0 means 128 bytes at most and 256 is too
    // large. 384 fails as it is no power of two, and 8192 is above the 4096 limit for read
    // requests.
    ep->mps_supported = 0;
    t.cfg(ep).wlog.clear();
    EXPECT_EQ(pcie_set_mps(ep, 256), -EINVAL);
    EXPECT_EQ(pcie_set_mps(ep, 384), -EINVAL);
    EXPECT_EQ(pcie_set_readrq(ep, 384), -EINVAL);
    EXPECT_EQ(pcie_set_readrq(ep, 8192), -EINVAL);
    // Bad sizes are turned down before the register is touched.
    EXPECT_TRUE(t.cfg(ep).wlog.empty());
    ep->mps_supported = 2;
    EXPECT_EQ(pcie_set_mps(ep, 512), 0);
    // 512 is 128 << 2, so the field holds 2.
    EXPECT_EQ(devctl(ep) & 0xe0, 2 << 5);
    EXPECT_EQ(pcie_get_mps(ep), 512);

    // Under the performance policy the request never exceeds the payload.
    EXPECT_EQ(pcie_set_mps(ep, 256), 0);
    pcie_bus_config = PCIE_BUS_PERFORMANCE;
    EXPECT_EQ(pcie_set_readrq(ep, 4096), 0);
    // The 4096 asked for is cut to the current payload of 256, which is 128 << 1, yet the call
    // still returns 0. Callers learn the real size only by reading it back.
    EXPECT_EQ(devctl(ep) & 0x7000, 1 << 12);
    EXPECT_EQ(pcie_get_readrq(ep), 256);
    pcie_bus_config = PCIE_BUS_DEFAULT;
    // The payload is still 256 here, so the earlier cut came from the policy alone.
    EXPECT_EQ(pcie_set_readrq(ep, 4096), 0);
    EXPECT_EQ(pcie_get_readrq(ep), 4096);

    // A host that forbids raising it allows lowering only.
    EXPECT_EQ(pcie_set_readrq(ep, 512), 0);
    // The ceiling is the value now in the register, which is why 512 is set first: 1024 is refused
    // and leaves 512 in place, while 128 passes.
    t.host.mark_no_inc_mrrs = 1;
    EXPECT_EQ(pcie_set_readrq(ep, 1024), -EINVAL);
    EXPECT_TRUE(log_contains("can't set Max_Read_Request_Size to 1024; max is 512")) << seam_log();
    EXPECT_EQ(pcie_get_readrq(ep), 512);
    EXPECT_EQ(pcie_set_readrq(ep, 128), 0);
    EXPECT_EQ(pcie_get_readrq(ep), 128);
}

TEST_F(PcieSettings, pcix_read_byte_count)
{
    pci_dev *x = t.fn(t.root, PCI_DEVFN(2, 0), -1);
    // The function has no PCI-X capability yet, so both calls fail before looking at any size.
    EXPECT_EQ(pcix_get_max_mmrbc(x), -EINVAL);
    EXPECT_EQ(pcix_set_mmrbc(x, 1024), -EINVAL);
    cfg_sim_fn &f = t.cfg(x);
    f.add_cap(PCI_CAP_ID_PCIX, 0x60);
    // The status field at bit 21 encodes 512 << n, so 2 gives 2048.
    f.set(0x60 + 4, 4, 2u << 21); // at most 2048
    // Only bits 2-3 of the command register accept writes. They start at 0, which reads as 512 <<
    // 0, and 2048 is stored as 2 << 2.
    f.writable(0x62, 2, 0x000c);
    EXPECT_EQ(pcix_get_max_mmrbc(x), 2048);
    EXPECT_EQ(pcix_get_mmrbc(x), 512);
    // The two errors differ: 768 is not a valid size at all, while 4096 is valid but above what
    // this function supports.
    EXPECT_EQ(pcix_set_mmrbc(x, 768), -EINVAL);
    EXPECT_EQ(pcix_set_mmrbc(x, 4096), -E2BIG);
    EXPECT_EQ(pcix_set_mmrbc(x, 2048), 0);
    EXPECT_EQ(pcix_get_mmrbc(x), 2048);
    f.wlog.clear();
    EXPECT_EQ(pcix_set_mmrbc(x, 2048), 0);
    EXPECT_TRUE(f.wlog.empty()); // unchanged: not written
    // Below a bus that forbids increases only a decrease goes through.
    t.root->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
    EXPECT_EQ(pcix_set_mmrbc(x, 1024), 0);
    // The register holds 1024 by now, so going back to 2048 counts as an increase even though the
    // device supports it.
    EXPECT_EQ(pcix_set_mmrbc(x, 2048), -EIO);
    EXPECT_EQ(pcix_get_mmrbc(x), 1024);
}

TEST_F(PcieSettings, speed_and_width_caps)
{
    // A nonzero LNKCAP2 decides the speed by its highest known bit, from bit 1 for 2.5 GT/s to bit
    // 5 for 32 GT/s: 0x1e tops out at bit 4, 16 GT/s. The value 0x01 has no speed bit and gives
    // unknown, without falling back to LNKCAP. Only a zero LNKCAP2 uses the low four bits of
    // LNKCAP, where just 1 and 2 are understood, so 0x13 is unknown. Width is read from bit 4 up:
    // 0x82 is x8.
    struct {
        u32 lnkcap2, lnkcap;
        unsigned speed, width;
    } cases[] = {
        {0x3e, 0x41, PCIE_SPEED_32_0GT, 4},  {0x1e, 0x41, PCIE_SPEED_16_0GT, 4},
        {0x06, 0x11, PCIE_SPEED_5_0GT, 1},   {0x01, 0x11, PCI_SPEED_UNKNOWN, 1},
        {0, 0x82, PCIE_SPEED_5_0GT, 8},      {0, 0x11, PCIE_SPEED_2_5GT, 1},
        {0, 0x13, PCI_SPEED_UNKNOWN, 1},     {0, 0, PCI_SPEED_UNKNOWN, PCIE_LNK_WIDTH_UNKNOWN},
    };
    for (auto &c : cases) {
        t.set_pcie_reg(ep, PCI_EXP_LNKCAP2, 4, c.lnkcap2);
        t.set_pcie_reg(ep, PCI_EXP_LNKCAP, 4, c.lnkcap);
        EXPECT_EQ(pcie_get_speed_cap(ep), c.speed) << std::hex << c.lnkcap2 << " " << c.lnkcap;
        EXPECT_EQ(pcie_get_width_cap(ep), c.width) << std::hex << c.lnkcap;
        unsigned s, w;
        u32 bw = pcie_link_bandwidth_cap(ep, &s, &w);
        // Bandwidth is speed times width, so either one being unknown must give 0 and not a
        // made-up figure.
        bool unknown = c.speed == PCI_SPEED_UNKNOWN || c.width == PCIE_LNK_WIDTH_UNKNOWN;
        EXPECT_EQ(bw == 0, unknown) << std::hex << c.lnkcap2 << " " << c.lnkcap;
    }
    // Bits 1-3 make 8 GT/s the top speed and 0x83 is x8. With 128b/130b encoding a lane carries
    // 8000 * 128 / 130 = 7876 Mb/s.
    t.set_pcie_reg(ep, PCI_EXP_LNKCAP2, 4, 0x0e);
    t.set_pcie_reg(ep, PCI_EXP_LNKCAP, 4, 0x83);
    unsigned s, w;
    EXPECT_EQ(pcie_link_bandwidth_cap(ep, &s, &w), 8u * 7876);
}

TEST_F(PcieSettings, available_bandwidth_names_the_narrowest_link)
{
    // Speed 2 and width 4 with 8b/10b encoding give 4 * 5000 * 8 / 10 = 16000 Mb/s, more than the
    // 7876 of the single faster lane above.
    t.set_pcie_reg(ep, PCI_EXP_LNKCAP, 4, 0x42);  // capable of x4 5 GT/s
    t.set_pcie_reg(ep, PCI_EXP_LNKSTA, 2, 0x42);  // and trained so
    t.set_pcie_reg(rp, PCI_EXP_LNKSTA, 2, 0x13);  // the link above: x1 8 GT/s
    pci_dev *lim = nullptr;
    unsigned speed = 0, width = 0;
    EXPECT_EQ(pcie_bandwidth_available(ep, &lim, &speed, &width), 7876u);
    EXPECT_EQ(lim, rp);
    EXPECT_EQ(speed, (unsigned)PCIE_SPEED_8_0GT);
    EXPECT_EQ(width, 1u);
    // The three result pointers are optional.
    EXPECT_EQ(pcie_bandwidth_available(ep, nullptr, nullptr, nullptr), 7876u);

    pcie_downtrain_report(ep);
    EXPECT_TRUE(log_contains("pci 0000:01:00.0: 7.876 Gb/s available PCIe bandwidth, limited by 8.0 GT/s PCIe x1 "
                             "link at 0000:00:01.0 (capable of 16.000 Gb/s with 5.0 GT/s PCIe x4 link)"))
        << seam_log();

    // On a tie the link nearer the root is named; at full bandwidth only
    // the verbose report speaks.
    t.set_pcie_reg(rp, PCI_EXP_LNKSTA, 2, 0x42);
    EXPECT_EQ(pcie_bandwidth_available(ep, &lim, nullptr, nullptr), 16000u);
    // Both links now carry 16000, so the walk up from the endpoint must replace its candidate on
    // equal bandwidth too.
    EXPECT_EQ(lim, rp);
    seam_log_clear();
    pcie_downtrain_report(ep);
    EXPECT_STREQ(seam_log(), "");
    pcie_print_link_status(ep);
    EXPECT_TRUE(log_contains("16.000 Gb/s available PCIe bandwidth (5.0 GT/s PCIe x4 link)")) << seam_log();

    // Only function 0 of an endpoint or upstream port reports.
    t.set_pcie_reg(rp, PCI_EXP_LNKSTA, 2, 0x11);
    seam_log_clear();
    pcie_downtrain_report(rp);
    EXPECT_STREQ(seam_log(), "");
}

TEST_F(PcieSettings, atomic_ops_need_every_port_on_the_way)
{
    pci_bus *bus2, *bus3;
    // The path from the leaf is down, up, rp. The switch ports have to route the operations
    // (0x40), while the root port has to complete them (0x80 and 0x100 here).
    pci_dev *up = t.port(bus1, PCI_DEVFN(1, 0), PCI_EXP_TYPE_UPSTREAM, 2, &bus2);
    pci_dev *down = t.port(bus2, PCI_DEVFN(0, 0), PCI_EXP_TYPE_DOWNSTREAM, 3, &bus3);
    pci_dev *leaf = t.fn(bus3, PCI_DEVFN(0, 0), PCI_EXP_TYPE_ENDPOINT);
    t.set_pcie_reg(rp, PCI_EXP_DEVCAP2, 4, 0x80 | 0x100);
    t.set_pcie_reg(up, PCI_EXP_DEVCAP2, 4, 0x40);
    t.set_pcie_reg(down, PCI_EXP_DEVCAP2, 4, 0x40);

    EXPECT_EQ(pci_enable_atomic_ops_to_root(rp, 0x80), -EINVAL); // not an endpoint
    // Every requested size must be offered by the root port. It lacks 0x200, so the whole request
    // fails although 0x80 alone would be fine.
    EXPECT_EQ(pci_enable_atomic_ops_to_root(leaf, 0x80 | 0x200), -EINVAL);
    // A refusal must leave the requester enable bit in the leaf clear.
    EXPECT_EQ(t.pcie_reg(leaf, PCI_EXP_DEVCTL2, 2) & 0x40, 0u);
    t.set_pcie_reg(up, PCI_EXP_DEVCTL2, 2, 0x80); // egress blocked
    EXPECT_EQ(pci_enable_atomic_ops_to_root(leaf, 0x80), -EINVAL);
    // Each obstacle is removed before the next is set up, so that each refusal has a single cause.
    t.set_pcie_reg(up, PCI_EXP_DEVCTL2, 2, 0);
    t.set_pcie_reg(down, PCI_EXP_DEVCAP2, 4, 0); // no routing
    EXPECT_EQ(pci_enable_atomic_ops_to_root(leaf, 0x80), -EINVAL);
    t.set_pcie_reg(down, PCI_EXP_DEVCAP2, 4, 0x40);
    EXPECT_EQ(pci_enable_atomic_ops_to_root(leaf, 0x80 | 0x100), 0);
    EXPECT_EQ(t.pcie_reg(leaf, PCI_EXP_DEVCTL2, 2) & 0x40, 0x40u);
}

TEST_F(PcieSettings, ari_forwarding_follows_function_zero)
{
    t.set_pcie_reg(rp, PCI_EXP_DEVCAP2, 4, 0x20);
    t.set_pcie_reg(rp, PCI_EXP_DEVCTL2, 2, 0x20);
    // The flag mirrors the enable bit in the port's Device Control 2, so the two are set together
    // to start from a consistent enabled state.
    rp->ari_enabled = 1;
    pci_dev *f1 = t.fn(bus1, PCI_DEVFN(0, 1), PCI_EXP_TYPE_ENDPOINT);
    t.cfg(rp).wlog.clear();
    // Function 1 must not decide for the port, even though it has no ARI capability either.
    pci_ari_setup(f1);
    EXPECT_TRUE(t.cfg(rp).wlog.empty());
    EXPECT_TRUE(rp->ari_enabled);

    pci_ari_setup(ep); // no ARI capability
    EXPECT_EQ(t.pcie_reg(rp, PCI_EXP_DEVCTL2, 2) & 0x20, 0u);
    EXPECT_FALSE(rp->ari_enabled);

    t.cfg(ep).add_ext_cap(0x0e, 0x100);
    // Both ends are capable now, so only the option can keep forwarding off.
    pci_opt_noari = true;
    pci_ari_setup(ep);
    EXPECT_FALSE(rp->ari_enabled);
    pci_opt_noari = false;
    pci_ari_setup(ep);
    EXPECT_EQ(t.pcie_reg(rp, PCI_EXP_DEVCTL2, 2) & 0x20, 0x20u);
    EXPECT_TRUE(rp->ari_enabled);

    // A bridge without ARI forwarding is left alone.
    t.set_pcie_reg(rp, PCI_EXP_DEVCAP2, 4, 0);
    // The enable bit and the flag stay set from the step before, so an empty log shows that the
    // missing capability stops the call early.
    t.cfg(rp).wlog.clear();
    pci_ari_setup(ep);
    EXPECT_TRUE(t.cfg(rp).wlog.empty());
}

TEST_F(PcieSettings, device_specifier)
{
    // 00:01.0 root port -> bus 1; a downstream port at 01:00.0 named bus 3
    // here so that the path's bus differs from the root port's number.
    pci_bus *bus3, *bus4;
    // This gives br at 03:00.0 and, on bus 4 below it, d10 at 01.0, d11 at 01.1 and d20 at 02.0.
    pci_dev *rp3 = t.port(t.root, PCI_DEVFN(3, 0), PCI_EXP_TYPE_ROOT_PORT, 3, &bus3);
    pci_dev *br = t.port(bus3, PCI_DEVFN(0, 0), PCI_EXP_TYPE_DOWNSTREAM, 4, &bus4);
    pci_dev *d10 = t.fn(bus4, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ENDPOINT, 0x020000, 0x8086, 0x10d3);
    pci_dev *d11 = t.fn(bus4, PCI_DEVFN(1, 1), PCI_EXP_TYPE_ENDPOINT, 0x020000, 0x1b36, 0x0001);
    pci_dev *d20 = t.fn(bus4, PCI_DEVFN(2, 0), PCI_EXP_TYPE_ENDPOINT);
    d10->subsystem_vendor = 0x1af4;
    d10->subsystem_device = 0x1100;
    // In the ID form a 0 matches any value, so "pci:8086:0" takes both functions of that vendor.
    // In the path form an optional segment, taken as 0 if left out, and a bus lead to the first
    // device, and each "/dev.fn" goes one bridge down: "0:3:00.0/1.0" is br, then d10. The path
    // must end exactly at the device. Results are 1 for a match, 0 for none and negative for text
    // that does not parse.
    struct {
        const char *spec;
        pci_dev *dev;
        int want;
    } cases[] = {
        {"pci:8086:0", d10, 1},
        {"pci:8086:0", d20, 1},
        {"pci:8086:0", d11, 0},
        {"pci:0:0001", d11, 1},
        {"pci:8086:10d3:1af4:1100", d10, 1},
        {"pci:8086:10d3:1af4:1101", d10, 0},
        {"pci:8086:10d3:0:1100", d10, 1},
        {"pci:zz", d10, -EINVAL},
        {"0:3:00.0/1.0", d10, 1},
        {"0:3:00.0/1.0", d11, 0},
        {"0:3:00.0/1.0", d20, 0},
        {"0:3:00.0/1.0", br, 0},
        {"3:00.0/1.0", d10, 1},
        {"1:3:00.0/1.0", d10, 0}, // segment 1
        {"0:3:00.0", br, 1},
        {"0:1:00.0/1.0", d10, 0},
        {"0:3:00.0/1.0/0.0", d10, 0}, // one step too many: not below that
        {"0:00.0/3.0/0.0/1.0", d10, 0},
        {"0:3:00.0/1", d10, -EINVAL},
        {"0:3:00.0/1.0z", d10, -EINVAL},
        {"3", d10, -EINVAL},
        {"", d10, -EINVAL},
    };
    for (auto &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(pci_dev_spec_match(c.dev, c.spec, &end), c.want) << c.spec << " on " << pci_name(c.dev);
    }
    (void)rp3;
    const char *end = nullptr;
    const char *text = "pci:8086:0;rest";
    EXPECT_EQ(pci_dev_spec_match(d10, text, &end), 1);
    // The end pointer stops on the separator, 10 characters in, so a caller can walk a list of
    // specifiers.
    EXPECT_EQ(end, text + 10);
    text = "0:3:00.0/1.0;rest";
    EXPECT_EQ(pci_dev_spec_match(d10, text, &end), 1);
    EXPECT_EQ(end, text + 12);
}

TEST_F(PcieSettings, acs_redirect_disabling)
{
    cfg_sim_fn &f = t.cfg(ep);
    f.add_ext_cap(0x0d, 0x100);
    // Control sits 6 bytes into the capability. Disabling redirects clears 0x04, 0x08 and 0x20, so
    // 0x2d becomes 0x01 and the unrelated bit 0 survives.
    f.set(0x100 + 6, 2, 0x2d);
    // The first entry does not match, so the walk has to pass the comma to reach the second.
    char list[] = "pci:1b36:0,pci:8086:0";
    pci_acs_redir_off_param = list;
    pci_acs_setup(ep);
    EXPECT_EQ(ep->acs_cap_offset, 0x100);
    EXPECT_EQ(f.get(0x106, 2), 0x01u);
    EXPECT_TRUE(log_contains("pci 0000:01:00.0: disabled ACS redirect")) << seam_log();

    // A space ends the walk before the matching entry.
    char spaced[] = "pci:1b36:0 pci:8086:0";
    pci_acs_redir_off_param = spaced;
    // The previous step cleared these bits. They are set again so that an untouched register can
    // be told from a changed one.
    f.set(0x106, 2, 0x2d);
    pci_acs_setup(ep);
    EXPECT_EQ(f.get(0x106, 2), 0x2du);

    // Matched without the capability: only a warning.
    char mine[] = "pci:8086:0";
    pci_acs_redir_off_param = mine;
    seam_log_clear();
    pci_acs_setup(rp);
    EXPECT_EQ(rp->acs_cap_offset, 0);
    EXPECT_TRUE(log_contains("cannot disable ACS redirect for this hardware as it does not have ACS capabilities"))
        << seam_log();

    // An unparsable parameter is told about once per boot (the first run of
    // this case in the process) and changes nothing.
    static bool told_before = false;
    char bad[] = "pci:xyz";
    pci_acs_redir_off_param = bad;
    seam_log_clear();
    // Two calls in a row, since the second must add no message.
    pci_acs_setup(ep);
    pci_acs_setup(ep);
    std::string log = seam_log();
    size_t first = log.find("PCI: Can't parse disable_acs_redir parameter: pci:xyz");
    // When the case is repeated in one process the message is already used up, so its absence is
    // accepted.
    if (!told_before) {
        EXPECT_NE(first, std::string::npos) << log;
    }
    // Starting 20 characters past the first hit skips its own "Can't parse", so only a second
    // message can be found. With no first hit the whole log is searched.
    EXPECT_EQ(log.find("Can't parse", first == std::string::npos ? 0 : first + 20), std::string::npos) << log;
    told_before = true;
    EXPECT_EQ(f.get(0x106, 2), 0x2du);
}

} // namespace
