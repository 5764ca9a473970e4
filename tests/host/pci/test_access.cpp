// Configuration accesses over the simulator: alignment and the caller's
// variable, the disconnected short cut and what user-space accesses see,
// status translation, access blocking, the generic memory-mapped
// accessors and the PCI Express registers each port type has.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "cfg_sim.h"
#include "support/pa_fixture.h"
#include <asm/io.h>
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/errno.h>

namespace {

class PciAccess : public ::testing::Test {
protected:
    cfg_sim sim;
    pci_hose hose = {};
    pci_bus bus = {};
    pci_dev dev = {};

    // The PcieCap table test calls this again for each of its cases, on top of gtest's own call.
    // It leaves dev.pcie_cap and dev.pcie_flags alone; express() overwrites both after the
    // repeated call.
    void SetUp() override
    {
        cfg_sim_active = &sim;
        hose.global_number = 0;
        bus.sysdata = &hose;
        bus.ops = &cfg_sim_ops;
        bus.number = 2;
        dev.bus = &bus;
        dev.devfn = PCI_DEVFN(3, 1);
        dev.error_state = pci_channel_io_normal;
        cfg_sim_fn &f = sim.add(2, dev.devfn, 0x1234, 0x11e8, 0x00ff0010);
        f.set(0x40, 4, 0x44332211);
        f.writable(0x40, 4, 0xffffffff);
        seam_log_clear();
    }
    cfg_sim_fn &fn() { return *sim.find(2, dev.devfn); }
};

TEST_F(PciAccess, misaligned_offsets_fail_without_touching_the_variable)
{
    // A byte fits any offset, a word needs an even one and a dword a multiple of 4. Thus 0x42 is
    // good for 2 bytes but not for 4.
    struct {
        int size, where;
        bool ok;
    } cases[] = {{1, 0x41, true}, {2, 0x41, false}, {2, 0x42, true}, {4, 0x42, false}, {4, 0x41, false}, {4, 0x40, true}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "@" << c.where);
        u8 b = 0x5a;
        u16 w = 0x5a5a;
        u32 d = 0x5a5a5a5a;
        int ret = c.size == 1 ? pci_read_config_byte(&dev, c.where, &b)
                  : c.size == 2 ? pci_read_config_word(&dev, c.where, &w)
                                : pci_read_config_dword(&dev, c.where, &d);
        EXPECT_EQ(ret, c.ok ? 0 : PCIBIOS_BAD_REGISTER_NUMBER);
        if (!c.ok) {
            EXPECT_EQ(w, 0x5a5a);
            EXPECT_EQ(d, 0x5a5a5a5au);
        }
        int wret = c.size == 1 ? pci_write_config_byte(&dev, c.where, 0)
                   : c.size == 2 ? pci_write_config_word(&dev, c.where, 0)
                                 : pci_write_config_dword(&dev, c.where, 0);
        EXPECT_EQ(wret, c.ok ? 0 : PCIBIOS_BAD_REGISTER_NUMBER);
        int uret = c.size == 1 ? pci_user_read_config_byte(&dev, c.where, &b)
                   : c.size == 2 ? pci_user_read_config_word(&dev, c.where, &w)
                                 : pci_user_read_config_dword(&dev, c.where, &d);
        EXPECT_EQ(uret, c.ok ? 0 : -EINVAL);
        // The good cases above wrote zeros over the pattern. Without putting it back, the word
        // read after the loop would find 0 instead of 0x4433, as the last case clears the whole
        // dword.
        fn().set(0x40, 4, 0x44332211);
    }
    u16 w = 0;
    ASSERT_EQ(pci_read_config_word(&dev, 0x42, &w), 0);
    EXPECT_EQ(w, 0x4433); // little-endian space: byte 0x42 is the low one
}

TEST_F(PciAccess, disconnected_device_reads_all_ones_but_user_reads_reach_it)
{
    dev.error_state = pci_channel_io_perm_failure;
    // Taken before the accesses, so that equal counts further down show that none of them got as
    // far as the simulator. All-ones values alone could also come from a failed read.
    int reads = fn().reads, writes = fn().writes;
    u8 b = 0;
    u16 w = 0;
    u32 d = 0;
    EXPECT_EQ(pci_read_config_byte(&dev, 0, &b), PCIBIOS_DEVICE_NOT_FOUND);
    EXPECT_EQ(pci_read_config_word(&dev, 0, &w), PCIBIOS_DEVICE_NOT_FOUND);
    EXPECT_EQ(pci_read_config_dword(&dev, 0, &d), PCIBIOS_DEVICE_NOT_FOUND);
    EXPECT_EQ(b, 0xff);
    EXPECT_EQ(w, 0xffff);
    EXPECT_EQ(d, 0xffffffffu);
    EXPECT_EQ(pci_write_config_dword(&dev, 0x40, 0), PCIBIOS_DEVICE_NOT_FOUND);
    EXPECT_EQ(fn().reads, reads);
    EXPECT_EQ(fn().writes, writes);

    EXPECT_EQ(pci_user_read_config_dword(&dev, 0, &d), 0);
    EXPECT_EQ(d, 0x11e81234u);
    EXPECT_EQ(pci_user_write_config_dword(&dev, 0x40, 7), 0);
    // The device is still marked as permanently failed, yet the 7 has landed: the disconnected
    // check holds for the kernel accessors and not for the user ones.
    EXPECT_EQ(fn().get(0x40, 4), 7u);
}

TEST_F(PciAccess, user_read_of_a_failing_function_gives_errno_and_all_ones)
{
    // From here the simulated function answers with this status while dev.error_state stays
    // normal, so the failure comes from the access itself and not from the disconnected short cut.
    fn().status = PCIBIOS_DEVICE_NOT_FOUND;
    u16 w = 0;
    u8 b = 0;
    EXPECT_EQ(pci_user_read_config_word(&dev, 0, &w), -ENODEV);
    EXPECT_EQ(w, 0xffff);
    EXPECT_EQ(pci_user_read_config_byte(&dev, 1, &b), -ENODEV);
    EXPECT_EQ(b, 0xff);
    fn().status = 0x99;
    EXPECT_EQ(pci_user_write_config_word(&dev, 0, 0), -ERANGE);
}

TEST(PciStatus, status_codes_become_error_numbers)
{
    // Zero stays zero and a value that is already negative passes through, as -EBUSY does.
    // Positive codes without an error number of their own, such as 1 and 0x8a, become -ERANGE.
    struct {
        int status, err;
    } cases[] = {{0, 0},       {0x81, -ENOENT}, {0x82, -ERANGE}, {0x83, -ENOTTY}, {0x84, -ERANGE},
                 {0x85, -ERANGE}, {0x86, -ENODEV}, {0x87, -EFAULT}, {0x88, -EIO},    {0x89, -ENOSPC},
                 {0x8a, -ERANGE}, {1, -ERANGE},    {-EBUSY, -EBUSY}};
    for (auto c : cases)
        EXPECT_EQ(pci_status_to_errno(c.status), c.err) << std::hex << c.status;
}

TEST_F(PciAccess, trylock_fails_on_a_blocked_device_and_unlock_of_an_unblocked_one_warns)
{
    // The block is a flag and not a count: a second trylock fails even for the same caller, and
    // one unlock is enough to free the device.
    EXPECT_TRUE(pci_cfg_access_trylock(&dev));
    EXPECT_FALSE(pci_cfg_access_trylock(&dev));
    // Kernel accesses ignore the block.
    u32 d = 0;
    EXPECT_EQ(pci_read_config_dword(&dev, 0, &d), 0);
    EXPECT_EQ(d, 0x11e81234u);
    pci_cfg_access_unlock(&dev);
    EXPECT_FALSE(log_has("WARNING"));
    EXPECT_TRUE(pci_cfg_access_trylock(&dev));
    pci_cfg_access_unlock(&dev);
    pci_cfg_access_unlock(&dev);
    EXPECT_TRUE(log_has("WARNING: at"));
    EXPECT_FALSE(dev.mark_cfg_blocked);
    pci_cfg_access_lock(&dev); // not blocked: takes it without waiting
    EXPECT_TRUE(dev.mark_cfg_blocked);
    pci_cfg_access_unlock(&dev);
}

TEST_F(PciAccess, set_ops_returns_the_previous_table)
{
    pci_ops other = {};
    EXPECT_EQ(pci_bus_set_ops(&bus, &other), &cfg_sim_ops);
    EXPECT_EQ(pci_bus_set_ops(&bus, &cfg_sim_ops), &other);
}

// A memory-mapped configuration window: 4 KB per function, devfn-indexed.
constexpr phys_addr_t ECAM = 0x40000000;
// The model callbacks below get an address and no context, so they reach the window through this
// pointer. PciGeneric::SetUp aims it at the fixture's own memory, so it is valid during such a
// test and not after it.
std::vector<u8> *ecam;

// Puts the bytes together in big-endian order: 14 15 16 17 gives 0x14151617. The tests expect
// 0x17161514 from the accessors, so the swap to PCI's little-endian order has to happen above this
// model.
u32 e_read32(phys_addr_t a)
{
    u8 *p = &(*ecam)[a - ECAM];
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}
void e_write32(phys_addr_t a, u32 v)
{
    u8 *p = &(*ecam)[a - ECAM];
    p[0] = (u8)(v >> 24), p[1] = (u8)(v >> 16), p[2] = (u8)(v >> 8), p[3] = (u8)v;
}
u8 e_read8(phys_addr_t a) { return (*ecam)[a - ECAM]; }
void e_write8(phys_addr_t a, u8 v) { (*ecam)[a - ECAM] = v; }
u16 e_read16(phys_addr_t a) { return (u16)((*ecam)[a - ECAM] << 8 | (*ecam)[a - ECAM + 1]); }
void e_write16(phys_addr_t a, u16 v)
{
    (*ecam)[a - ECAM] = (u8)(v >> 8);
    (*ecam)[a - ECAM + 1] = (u8)v;
}
seam_mmio_model ecam_mmio = {e_read32, e_write32, e_read8, e_write8, e_read16, e_write16};
int ecam_map_calls;

// Two 4 KB pages back the window, so devfn 0 and 1 exist and a higher one gets null, which the
// accessors report as no device. Offset 6 of devfn 1 is byte 4096 + 6 = 4102 of the window. The
// bus is ignored, so different buses share the same bytes.
void *ecam_map(pci_bus *, unsigned int devfn, int where)
{
    ecam_map_calls++;
    if (devfn >= 2)
        return nullptr;
    return reinterpret_cast<void *>(SEAM_MMIO_OFFSET + ECAM + devfn * 4096 + where);
}

class PciGeneric : public ::testing::Test {
protected:
    std::vector<u8> mem = std::vector<u8>(2 * 4096);
    pci_hose hose = {};
    pci_ops ops = {.map_bus = ecam_map};
    pci_bus bus = {};
    seam_mmio_model *saved = nullptr;

    void SetUp() override
    {
        ecam = &mem;
        // Kept for TearDown to put back; otherwise tests that run later would go on using
        // callbacks into this fixture's freed memory.
        saved = seam_mmio;
        seam_mmio = &ecam_mmio;
        hose.global_number = 1;
        bus.sysdata = &hose;
        bus.ops = &ops;
        bus.number = 4;
        for (int i = 0; i < 16; i++)
            mem[4096 + i] = (u8)(0x10 + i); // function 1: bytes 10 11 12 ...
        seam_log_clear();
    }
    void TearDown() override { seam_mmio = saved; }
};

TEST_F(PciGeneric, exact_width_accessors_are_little_endian)
{
    u32 v = 0;
    EXPECT_EQ(pci_generic_config_read(&bus, 1, 4, 4, &v), 0);
    EXPECT_EQ(v, 0x17161514u);
    EXPECT_EQ(pci_generic_config_read(&bus, 1, 6, 2, &v), 0);
    EXPECT_EQ(v, 0x1716u);
    EXPECT_EQ(pci_generic_config_read(&bus, 1, 5, 1, &v), 0);
    EXPECT_EQ(v, 0x15u);
    EXPECT_EQ(pci_generic_config_write(&bus, 1, 8, 2, 0xbeef), 0);
    EXPECT_EQ(mem[4096 + 8], 0xef);
    EXPECT_EQ(mem[4096 + 9], 0xbe);
    EXPECT_EQ(mem[4096 + 10], 0x1a);
    v = 0;
    EXPECT_EQ(pci_generic_config_read(&bus, 5, 0, 4, &v), PCIBIOS_DEVICE_NOT_FOUND);
    EXPECT_EQ(v, 0xffffffffu);
    EXPECT_EQ(pci_generic_config_write(&bus, 5, 0, 4, 0), PCIBIOS_DEVICE_NOT_FOUND);
}

TEST_F(PciGeneric, word_only_hardware_extracts_and_merges_fields)
{
    u32 v = 0;
    // The hardware read covers the whole dword at offset 4, 0x17161514. Offset 6 is its upper
    // half, so the value is shifted right by 16 and masked to 0x1716.
    EXPECT_EQ(pci_generic_config_read32(&bus, 1, 6, 2, &v), 0);
    EXPECT_EQ(v, 0x1716u);
    EXPECT_EQ(pci_generic_config_read32(&bus, 1, 7, 1, &v), 0);
    EXPECT_EQ(v, 0x17u);
    EXPECT_EQ(pci_generic_config_read32(&bus, 1, 4, 4, &v), 0);
    EXPECT_EQ(v, 0x17161514u);

    // Read, merge, write back: 0x17161514 keeps its low half and takes 0xabcd on top, and
    // 0xabcd1514 is stored as bytes 14 15 cd ab.
    EXPECT_EQ(pci_generic_config_write32(&bus, 1, 6, 2, 0xabcd), 0);
    EXPECT_EQ(mem[4096 + 4], 0x14); // bits 15-0 written back as read
    EXPECT_EQ(mem[4096 + 5], 0x15);
    EXPECT_EQ(mem[4096 + 6], 0xcd);
    EXPECT_EQ(mem[4096 + 7], 0xab);
    EXPECT_EQ(pci_generic_config_write32(&bus, 1, 9, 1, 0x77), 0);
    EXPECT_EQ(mem[4096 + 9], 0x77);
    EXPECT_EQ(mem[4096 + 8], 0x18);
    EXPECT_EQ(mem[4096 + 10], 0x1a);
    // Two narrow writes have been made by now but one warning is logged, because a bus warns once.
    EXPECT_EQ(log_count("may corrupt adjacent RW1C bits"), 1);
    EXPECT_TRUE(log_has("2-byte config write to 0001:04:00.1 offset 0x6 may corrupt adjacent RW1C bits"));
    // A full dword replaces everything it covers, so nothing has to be merged. The count below
    // would stay at 1 in any case, as this bus has already warned.
    EXPECT_EQ(pci_generic_config_write32(&bus, 1, 12, 4, 0x01020304), 0);
    EXPECT_EQ(mem[4096 + 12], 0x04);
    EXPECT_EQ(log_count("may corrupt"), 1);

    // Another bus warns once for itself.
    pci_bus other = bus;
    // The copy brings along the flag that was set when bus warned; cleared, it stands for a bus
    // that has not warned yet.
    other.unsafe_warn = 0;
    other.number = 5;
    EXPECT_EQ(pci_generic_config_write32(&other, 0, 0, 1, 1), 0);
    EXPECT_EQ(log_count("may corrupt"), 2);
    EXPECT_EQ(pci_generic_config_read32(&bus, 7, 0, 2, &v), PCIBIOS_DEVICE_NOT_FOUND);
    EXPECT_EQ(v, 0xffffffffu);
}

// PCI Express registers: which of them a port type has.
class PcieCap : public PciAccess {
protected:
    static constexpr u8 CAP = 0x60;
    // Fills the registers from offset 4 on with 0x1000 plus their offset, so that a value names
    // its register: 0x1012 is the word at 0x12. Offsets 0 and 2 are left as add_pcie made them,
    // since the flags word is read back from there. No probing runs here, so the two dev fields
    // are set by hand.
    void express(int type, int version, bool slot)
    {
        cfg_sim_fn &f = fn();
        f.add_pcie(CAP, type, version, slot);
        for (int r = 4; r < 0x3c; r += 2)
            f.set(CAP + r, 2, 0x1000u + (u32)r);
        dev.pcie_cap = CAP;
        dev.pcie_flags = (u16)f.get(CAP + PCI_EXP_FLAGS, 2);
    }
};

TEST_F(PcieCap, registers_are_present_by_port_type_and_version)
{
    // The slot flag counts just for port types that can have a slot: an endpoint with it set still
    // has no slot registers. Root, downstream and bridge ports without a slot report presence in
    // Slot Status instead. Version 1 lacks the second set of device registers. Offset 0x34 reads 0
    // although the simulator holds 0x1034 there.
    struct {
        int type, version;
        bool slot;
        int pos;
        u16 expect; // 0: absent, 0x40: slotless presence, else the register
    } cases[] = {
        {PCI_EXP_TYPE_ENDPOINT, 2, false, PCI_EXP_DEVCTL, 0x1008},
        {PCI_EXP_TYPE_ENDPOINT, 2, false, PCI_EXP_LNKSTA, 0x1012},
        {PCI_EXP_TYPE_RC_EC, 2, false, PCI_EXP_LNKCTL, 0},
        {PCI_EXP_TYPE_RC_EC, 2, false, PCI_EXP_RTCTL, 0x101c},
        {PCI_EXP_TYPE_ENDPOINT, 2, true, PCI_EXP_SLTCTL, 0},
        {PCI_EXP_TYPE_ENDPOINT, 2, false, PCI_EXP_SLTSTA, 0},
        {PCI_EXP_TYPE_ROOT_PORT, 2, false, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDS},
        {PCI_EXP_TYPE_DOWNSTREAM, 2, false, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDS},
        {PCI_EXP_TYPE_PCIE_BRIDGE, 2, false, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDS},
        {PCI_EXP_TYPE_UPSTREAM, 2, false, PCI_EXP_SLTSTA, 0},
        {PCI_EXP_TYPE_ROOT_PORT, 2, true, PCI_EXP_SLTSTA, 0x101a},
        {PCI_EXP_TYPE_ROOT_PORT, 2, false, PCI_EXP_RTCTL, 0x101c},
        {PCI_EXP_TYPE_DOWNSTREAM, 2, false, PCI_EXP_RTCTL, 0},
        {PCI_EXP_TYPE_ENDPOINT, 1, false, PCI_EXP_DEVCTL2, 0},
        {PCI_EXP_TYPE_ENDPOINT, 2, false, PCI_EXP_DEVCTL2, 0x1028},
        {PCI_EXP_TYPE_ENDPOINT, 2, false, PCI_EXP_LNKSTA2, 0x1032},
        {PCI_EXP_TYPE_ENDPOINT, 2, false, 0, 0},
        {PCI_EXP_TYPE_ENDPOINT, 2, false, 0x34, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " v" << c.version << " slot " << c.slot << " pos "
                                        << c.pos);
        SetUp();
        express(c.type, c.version, c.slot);
        u16 w = 0xdead;
        EXPECT_EQ(pcie_capability_read_word(&dev, c.pos, &w), 0);
        EXPECT_EQ(w, c.expect);
        // Read straight from the simulator: for an absent register this is the raw value that the
        // accessor hides, and it must survive the write below.
        u32 before = fn().get(CAP + c.pos, 2);
        EXPECT_EQ(pcie_capability_write_word(&dev, c.pos, 0x5555), 0);
        // An absent register and the made-up presence answer have no hardware register behind
        // them, so the write reports success and is dropped.
        bool present = c.expect && c.expect != PCI_EXP_SLTSTA_PDS;
        EXPECT_EQ(fn().get(CAP + c.pos, 2), present ? 0x5555u : before);
    }
}

TEST_F(PcieCap, version_1_ignores_device_control_2_writes)
{
    express(PCI_EXP_TYPE_ENDPOINT, 1, false);
    int writes = fn().writes;
    EXPECT_EQ(pcie_capability_write_dword(&dev, PCI_EXP_DEVCTL2, 0xffffffff), 0);
    EXPECT_EQ(fn().writes, writes);
    EXPECT_EQ(fn().get(CAP + PCI_EXP_DEVCTL2, 4), 0x102a1028u);
    EXPECT_FALSE(pcie_cap_has_root_regs(&dev));
}

TEST_F(PcieCap, errors_clear_the_value)
{
    express(PCI_EXP_TYPE_ROOT_PORT, 2, false);
    EXPECT_TRUE(pcie_cap_has_root_regs(&dev));
    u16 w = 0xdead;
    u32 d = 0xdeadbeef;
    // Offset 9 is misaligned for a word, and DEVSTA at 0x0a for a dword. Plain config reads leave
    // the variable alone in that case; the capability reads set it to 0.
    EXPECT_EQ(pcie_capability_read_word(&dev, PCI_EXP_DEVCTL + 1, &w), PCIBIOS_BAD_REGISTER_NUMBER);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(pcie_capability_read_dword(&dev, PCI_EXP_DEVSTA, &d), PCIBIOS_BAD_REGISTER_NUMBER);
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(pcie_capability_write_dword(&dev, PCI_EXP_DEVSTA, 0), PCIBIOS_BAD_REGISTER_NUMBER);

    fn().status = PCIBIOS_SET_FAILED;
    w = 0xdead;
    EXPECT_EQ(pcie_capability_read_word(&dev, PCI_EXP_DEVCTL, &w), PCIBIOS_SET_FAILED);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(pcie_capability_clear_and_set_word(&dev, PCI_EXP_DEVCTL, 0, 1), PCIBIOS_SET_FAILED);
    fn().status = 0;

    dev.error_state = pci_channel_io_perm_failure;
    w = 0xdead;
    EXPECT_EQ(pcie_capability_read_word(&dev, PCI_EXP_DEVCTL, &w), PCIBIOS_DEVICE_NOT_FOUND);
    // A plain read of a disconnected device gives 0xffff; here the caller sees no bit set instead.
    EXPECT_EQ(w, 0);
    EXPECT_EQ(pcie_capability_write_word(&dev, PCI_EXP_DEVCTL, 0), PCIBIOS_DEVICE_NOT_FOUND);
    // A slotless port's presence answer needs no hardware.
    EXPECT_EQ(pcie_capability_read_word(&dev, PCI_EXP_SLTSTA, &w), 0);
    EXPECT_EQ(w, PCI_EXP_SLTSTA_PDS);

    dev.error_state = pci_channel_io_normal;
    dev.pcie_cap = 0; // not PCI Express at all
    w = 0xdead;
    EXPECT_EQ(pcie_capability_read_word(&dev, PCI_EXP_DEVCTL, &w), 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(pcie_capability_write_word(&dev, PCI_EXP_DEVCTL, 1), 0);
    EXPECT_EQ(fn().get(CAP + PCI_EXP_DEVCTL, 2), 0x1008u);
}

TEST_F(PcieCap, clear_and_set_keeps_other_bits)
{
    express(PCI_EXP_TYPE_ENDPOINT, 2, false);
    fn().set(CAP + PCI_EXP_DEVCTL, 2, 0x00f0);
    EXPECT_EQ(pcie_capability_clear_and_set_word(&dev, PCI_EXP_DEVCTL, 0x0030, 0x0101), 0);
    // 0x00f0 without 0x0030 is 0x00c0, and adding 0x0101 gives 0x01c1.
    EXPECT_EQ(fn().get(CAP + PCI_EXP_DEVCTL, 2), 0x01c1u);
    fn().set(CAP + PCI_EXP_DEVCAP2, 4, 0xff00ff00);
    EXPECT_EQ(pcie_capability_clear_and_set_dword(&dev, PCI_EXP_DEVCAP2, 0xff000000, 0x1), 0);
    EXPECT_EQ(fn().get(CAP + PCI_EXP_DEVCAP2, 4), 0x0000ff01u);
}

} // namespace
