// The MDIO bus core over the fake bus: what the scan treats as empty, how
// a failing address unwinds the registration, the scan mask, counted
// access and the statistics files, modify, the device map and the managed
// registration check.
#include "phy/fake_mdio.h"
#include "seam/seam_rtnl.h"
#include <morvu/devres.h>

namespace {

// Names of deleted MDIO devices in the order of their removal. The notifier appends to it and
// SetUp empties it, so it covers one test at a time.
std::vector<std::string> removed;

int record_removal(notifier_entry *, unsigned long ev, void *data)
{
    // The bus reports other events through the same callback. Only deletions are kept, otherwise
    // additions would mix into the order under test.
    if (ev == BUS_NOTIFY_DEL_DEVICE)
        removed.push_back(dev_name(static_cast<device *>(data)));
    return 0;
}

// Stays on the notifier chain after the first test has registered it, so it must have static
// lifetime.
notifier_entry removal_recorder = {record_removal, nullptr, 0};

struct MdioBus : phy_fixture {
    void SetUp() override
    {
        phy_fixture::SetUp();
        // SetUp runs once per test, but the entry may go on the chain only once. A second
        // registration would put the same entry on the chain twice.
        static bool once;
        if (!once) {
            once = true;
            ASSERT_EQ(bus_register_notifier(&mdio_bus_type, &removal_recorder), 0);
        }
        removed.clear();
    }
    // Unregisters before freeing, as the devices on the bus have to go first. f.bus must not be
    // used afterwards.
    static void teardown(fake_mdio &f)
    {
        mdiobus_unregister(f.bus);
        mdiobus_free(f.bus);
    }
};

// An identifier counts as empty when its low 29 bits are all ones, whatever the top three hold. In
// the third row, 0xffffffff without 0x20000000 is 0xdfffffff, and its low 29 bits are still
// 0x1fffffff.
TEST_F(MdioBus, scan_skips_empty_identifiers_and_registers_the_rest)
{
    struct {
        const char *what;
        u32 id;
        bool found;
    } cases[] = {
        {"all ones", 0xffffffff, false},
        {"low 29 bits all ones", 0x1fffffff, false},
        {"top bits set, low 29 all ones", 0xffffffff & ~0x20000000u, false},
        {"real identifier", 0x001cc916, true},
    };
    for (const auto &c : cases) {
        fake_mdio f("scan");
        model_c22_id(f.phy[3], c.id);
        f.phy[3].regs[MII_BMSR] = BMSR_ANEGCAPABLE;
        ASSERT_EQ(mdiobus_register(f.bus), 0) << c.what;
        EXPECT_EQ(mdiobus_get_phy(f.bus, 3) != nullptr, c.found) << c.what;
        // Only the row with a real identifier has a PHY to look into; for the others the lookup
        // gives null.
        if (c.found) {
            EXPECT_EQ(mdiobus_get_phy(f.bus, 3)->phy_id, c.id);
        }
        teardown(f);
    }
}

// Five PHYs are already registered when address 5 times out. The whole registration must then be
// rolled back, and the caller sees -EIO rather than the timeout itself.
TEST_F(MdioBus, timeout_at_address_5_unwinds_highest_first_and_the_bus_frees)
{
    fake_mdio f("unwind");
    for (int a = 0; a < 5; a++)
        model_gigabit(f.phy[a], 0x00200000u + (u32)a);
    f.phy[5].read_error = -ETIMEDOUT;
    // -EIO from an address only marks it empty; the scan goes on past it.
    EXPECT_EQ(mdiobus_register(f.bus), -EIO);
    // Removal runs from the highest address down, the reverse of the scan. The notifier records it
    // because the devices are gone by the time the call returns.
    EXPECT_EQ(removed, (std::vector<std::string>{"unwind:04", "unwind:03", "unwind:02", "unwind:01", "unwind:00"}));
    for (int a = 0; a < 32; a++)
        EXPECT_EQ(f.bus->mdio_map[a], nullptr);
    EXPECT_EQ(f.bus->state, (u32)MDIOBUS_UNREGISTERED);
    // The count has to fall when the bus is freed. It would not if a removed PHY still held a
    // reference to the bus.
    long live = seam_live_objects();
    mdiobus_free(f.bus);
    EXPECT_LT(seam_live_objects(), live);
}

// Both -EIO and -ENODEV mean that nobody answers at the address, unlike the timeout in the test
// above, which ends the scan. The PHY at 7 proves that the scan got past both.
TEST_F(MdioBus, io_errors_mark_an_address_empty_and_the_scan_goes_on)
{
    fake_mdio f("ioerr");
    f.phy[1].read_error = -EIO;
    f.phy[2].read_error = -ENODEV;
    model_gigabit(f.phy[7]);
    ASSERT_EQ(mdiobus_register(f.bus), 0);
    EXPECT_EQ(mdiobus_get_phy(f.bus, 1), nullptr);
    EXPECT_EQ(mdiobus_get_phy(f.bus, 2), nullptr);
    EXPECT_NE(mdiobus_get_phy(f.bus, 7), nullptr);
    teardown(f);
}

TEST_F(MdioBus, full_scan_mask_registers_without_a_bus_read)
{
    fake_mdio f("masked");
    model_gigabit(f.phy[0]);
    // A set bit excludes its address from the scan, so all ones excludes all 32, even address 0
    // where a chip would answer. Several tests below use this to get a registered but empty bus.
    f.bus->phy_mask = ~0u;
    ASSERT_EQ(mdiobus_register(f.bus), 0);
    EXPECT_TRUE(f.log.empty());
    EXPECT_EQ(mdiobus_get_phy(f.bus, 0), nullptr);
    teardown(f);
}

TEST_F(MdioBus, probe_capabilities_c22_then_c45_retries_the_address)
{
    fake_mdio f("caps");
    model_c45_package(f.phy[4], true);
    // Both identifier halves read 0xffff, so the clause 22 probe finds the address empty and the
    // clause 45 probe gets its turn at the same address.
    f.phy[4].regs[MII_PHYSID1] = 0xffff;
    f.phy[4].regs[MII_PHYSID2] = 0xffff;
    f.bus->probe_capabilities = MDIOBUS_C22_C45;
    // Leaves only address 4 to scan: the inverted mask has every bit set except bit 4.
    f.bus->phy_mask = ~(1u << 4);
    ASSERT_EQ(mdiobus_register(f.bus), 0);
    phy_device *phy = mdiobus_get_phy(f.bus, 4);
    ASSERT_NE(phy, nullptr);
    EXPECT_TRUE(phy->is_c45);
    EXPECT_EQ(phy->c45_ids.device_ids[1], 0x00207001u);
    teardown(f);
}

TEST_F(MdioBus, counters_and_statistics_files)
{
    fake_mdio f("stats");
    // A scan would add its own transfers to the counters, so it is switched off and the numbers
    // below come from the four accesses alone.
    f.bus->phy_mask = ~0u;
    ASSERT_EQ(mdiobus_register(f.bus), 0);
    f.phy[2].present = true;
    EXPECT_EQ(mdiobus_write(f.bus, 2, 4, 0x1e1), 0);
    EXPECT_EQ(mdiobus_read(f.bus, 2, 4), 0x1e1);
    f.phy[9].read_error = -ETIMEDOUT;
    // Failed reads count as transfers and as errors, but not as reads: one write, one good read
    // and two timeouts give 4 transfers and 2 errors.
    EXPECT_EQ(mdiobus_read(f.bus, 9, 1), -ETIMEDOUT);
    EXPECT_EQ(mdiobus_read(f.bus, 9, 1), -ETIMEDOUT);

    std::string listing = sysfs_list("devices/virtual/mdio_bus/stats/statistics");
    // Four counters, namely transfers, errors, writes and reads, each exist for 32 addresses and
    // once for the whole bus: 4 * 33 = 132 files.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 132);
    EXPECT_EQ(sysfs_read("devices/virtual/mdio_bus/stats/statistics/transfers"), "4\n");
    EXPECT_EQ(sysfs_read("devices/virtual/mdio_bus/stats/statistics/writes_2"), "1\n");
    EXPECT_EQ(sysfs_read("devices/virtual/mdio_bus/stats/statistics/reads_2"), "1\n");
    EXPECT_EQ(sysfs_read("devices/virtual/mdio_bus/stats/statistics/errors_9"), "2\n");
    // The bus total must agree with the files of the single addresses, so those are added up and
    // compared with it.
    u64 sum = 0;
    for (int a = 0; a < 32; a++) {
        char path[96];
        snprintf(path, sizeof(path), "devices/virtual/mdio_bus/stats/statistics/errors_%d", a);
        sum += std::stoull(sysfs_read(path));
    }
    EXPECT_EQ(sysfs_read("devices/virtual/mdio_bus/stats/statistics/errors"), std::to_string(sum) + "\n");
    EXPECT_EQ(sum, 2u);
    teardown(f);
}

TEST_F(MdioBus, modify_writes_only_a_change)
{
    fake_mdio f("modify");
    f.bus->phy_mask = ~0u;
    ASSERT_EQ(mdiobus_register(f.bus), 0);
    f.phy[1].present = true;
    f.phy[1].regs[0] = 0x1140;
    // The variant with leading underscores expects the caller to hold the bus lock. It is released
    // before mdiobus_modify() is used further down.
    mutex_lock(&f.bus->mdio_lock);
    EXPECT_EQ(__mdiobus_modify_changed(f.bus, 1, 0, 0, 0), 0);
    EXPECT_EQ(__mdiobus_modify_changed(f.bus, 1, 0, 0x1000, 0x1000), 0);
    EXPECT_EQ(f.writes(), 0u);
    // The arguments are the bits to clear, then the bits to set: 0x1140 without 0x0100 is 0x1040,
    // and with 0x2000 added it is 0x3040. The value changed, so it is written and 1 is returned.
    EXPECT_EQ(__mdiobus_modify_changed(f.bus, 1, 0, 0x0100, 0x2000), 1);
    mutex_unlock(&f.bus->mdio_lock);
    EXPECT_EQ(f.phy[1].regs[0], 0x3040);
    // From here on a write fails, so the return value tells whether one was tried. Setting 0x8000
    // needs a write and gives -EIO, while 0x0040 is already part of 0x3040.
    f.phy[1].write_error = -EIO;
    EXPECT_EQ(mdiobus_modify(f.bus, 1, 0, 0, 0x8000), -EIO);
    EXPECT_EQ(mdiobus_modify(f.bus, 1, 0, 0, 0x0040), 0); // already set: no write
    teardown(f);
}

TEST_F(MdioBus, device_map_lookups)
{
    fake_mdio f("map");
    f.bus->phy_mask = ~0u;
    ASSERT_EQ(mdiobus_register(f.bus), 0);
    mdio_device *plain = mdio_device_create(f.bus, 6);
    ASSERT_FALSE(IS_ERR(plain));
    ASSERT_EQ(mdio_device_register(plain), 0);
    EXPECT_STREQ(dev_name(&plain->dev), "map:06");
    EXPECT_TRUE(mdiobus_is_registered_device(f.bus, 6));
    EXPECT_EQ(mdiobus_get_phy(f.bus, 6), nullptr); // not a PHY
    EXPECT_EQ(mdiobus_get_phy(f.bus, 32), nullptr);

    // Creating a second device for address 6 is allowed; only registering it fails, as the slot is
    // taken. Since it never entered the map, unregistering gives -EINVAL and it has to be freed
    // directly.
    mdio_device *twin = mdio_device_create(f.bus, 6);
    EXPECT_EQ(mdio_device_register(twin), -EBUSY);
    EXPECT_EQ(mdiobus_unregister_device(twin), -EINVAL);
    mdio_device_free(twin);
    // Neither failed call on the twin may disturb the device that owns the slot.
    EXPECT_EQ(f.bus->mdio_map[6], plain);
    teardown(f);
}

TEST_F(MdioBus, registration_needs_name_and_operations)
{
    fake_mdio f("args");
    f.bus->name = nullptr;
    EXPECT_EQ(mdiobus_register(f.bus), -EINVAL);
    f.bus->name = "named";
    f.bus->read = nullptr;
    EXPECT_EQ(mdiobus_register(f.bus), -EINVAL);
    EXPECT_EQ(__mdiobus_register(nullptr, nullptr), -EINVAL);
    // Refused registrations leave the bus as it was allocated, so it can be freed without being
    // unregistered first.
    EXPECT_EQ(f.bus->state, (u32)MDIOBUS_ALLOCATED);
    mdiobus_free(f.bus);
}

// Further calls on a bus that is already down must leave its state alone. Registering it once more
// shows that nothing was torn down twice.
TEST_F(MdioBus, unregistering_an_unregistered_bus_only_warns)
{
    fake_mdio f("twice");
    f.bus->phy_mask = ~0u;
    ASSERT_EQ(mdiobus_register(f.bus), 0);
    mdiobus_unregister(f.bus);
    seam_log_clear();
    mdiobus_unregister(f.bus);
    mdiobus_unregister(f.bus);
    EXPECT_EQ(f.bus->state, (u32)MDIOBUS_UNREGISTERED);
    // The bus can be registered again and found by name.
    ASSERT_EQ(mdiobus_register(f.bus), 0);
    mii_bus *found = mdio_find_bus("twice");
    EXPECT_EQ(found, f.bus);
    // Finding a bus by name takes a reference, which is returned before the teardown frees the
    // bus.
    put_device(&found->dev);
    teardown(f);
}

TEST_F(MdioBus, managed_registration_refuses_a_plain_bus)
{
    device *owner = new_test_dev("mdio-owner");
    ASSERT_EQ(device_add(owner), 0);
    fake_mdio f("plain");
    // Managed registration accepts only a bus that came from the managed allocator. This one did
    // not, so it is refused untouched and is still freed by hand.
    EXPECT_EQ(__devm_mdiobus_register(owner, f.bus, nullptr), -EINVAL);
    EXPECT_EQ(f.bus->state, (u32)MDIOBUS_ALLOCATED);
    mdiobus_free(f.bus);

    mii_bus *managed = devm_mdiobus_alloc_size(owner, 8);
    ASSERT_NE(managed, nullptr);
    // The private area follows the bus structure at an offset that is a multiple of 32, so drivers
    // can keep aligned data in it.
    EXPECT_EQ((reinterpret_cast<uintptr_t>(managed->priv) - reinterpret_cast<uintptr_t>(managed)) % 32, 0u);
    managed->name = "managed";
    (void)snprintf(managed->id, MII_BUS_ID_SIZE, "managed");
    managed->read = fake_mdio::read;
    managed->write = fake_mdio::write;
    managed->phy_mask = ~0u;
    EXPECT_EQ(__devm_mdiobus_register(owner, managed, nullptr), 0);
    EXPECT_EQ(managed->state, (u32)MDIOBUS_REGISTERED);
    // Unbinding unregisters, then frees.
    EXPECT_EQ(devres_release_every(owner), 2);
    device_unregister(owner);
}

} // namespace
