// The SPI core over a test controller: bus numbers from aliases, devices
// from the tree, set-up against the controller's capabilities, the sysfs
// attributes and chip-select timing.
#include "spi/spi_test_util.h"
#include <morvu/spi-mem.h>

using namespace oftest;

namespace {

// The order of registration matters. If c and d took the first free numbers they would get 1 and
// 2, and b would then find its alias taken. With 2 as the highest alias they get 3 and 4 instead.
TEST_F(SpiCore, bus_numbers_follow_aliases_and_tree_children_are_created)
{
    spi_controller *a = make("/spi-zero");
    spi_controller *b = make("/spi-two");
    spi_controller *c = make("/spi-other", -1, 1);
    spi_controller *d = make(nullptr);
    // Asks for number 2 outright, which b holds by the time this one is added.
    spi_controller *taken = make(nullptr, 2);
    // Dynamic numbers start above the highest alias, even while the
    // aliased number itself is still free.
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(add(c), 0);
    ASSERT_EQ(add(d), 0);
    ASSERT_EQ(add(b), 0);
    EXPECT_EQ(a->bus_number, 0);
    EXPECT_EQ(b->bus_number, 2);
    EXPECT_EQ(c->bus_number, 3);
    EXPECT_EQ(d->bus_number, 4);
    EXPECT_STREQ(dev_name(&c->dev), "spi3");
    EXPECT_TRUE(log_has("controller is unqueued, this is deprecated"));

    seam_log_clear();
    EXPECT_EQ(add(taken), -EBUSY);
    EXPECT_TRUE(log_has("couldn't get idr"));
    // add() does not put a refused controller into live, so TearDown will not release it and the
    // test drops the reference itself.
    put_device(&taken->dev);

    spi_device *flash = find("spi0.0");
    ASSERT_NE(flash, nullptr);
    // The vendor prefix of "jedec,spi-nor" is cut off.
    EXPECT_STREQ(flash->modalias, "spi-nor");
    EXPECT_EQ(flash->mode, SPIM_CPHA);
    EXPECT_EQ(flash->max_hz, 25000000u);
    // The tree names no word size, so this is the default.
    EXPECT_EQ(flash->bits_per_word, 8);
    put_device(&flash->dev);

    // Width 3 is warned about and leaves single-line transmit.
    spi_device *wide = find("spi0.1");
    ASSERT_NE(wide, nullptr);
    // The valid receive width of 2 is kept even though the transmit width was rejected.
    EXPECT_EQ(wide->mode, SPIM_RX_DUAL);
    // The node has no spi-max-frequency, so the controller's limit applies.
    EXPECT_EQ(wide->max_hz, 50000000u);
    put_device(&wide->dev);

    // "reg" 256 truncates to chip select 0.
    spi_device *big = find("spi3.0");
    ASSERT_NE(big, nullptr);
    EXPECT_STREQ(big->modalias, "big");
    EXPECT_EQ(big->mode, SPIM_CS_HIGH);
    // The lookup by node takes a reference of its own on top of the one from find(), which is why
    // two puts follow.
    EXPECT_EQ(of_find_spi_device_by_node(of_find_node_by_path("/spi-other/big@100")), big);
    put_device(&big->dev);
    put_device(&big->dev);

    // A successful lookup by number also takes a reference, dropped on the next line; the failed
    // one for 7 leaves nothing to drop.
    EXPECT_EQ(spi_busnum_to_master(2), b);
    put_device(&b->dev);
    EXPECT_EQ(spi_busnum_to_master(7), nullptr);
}

// flash and dup both claim chip select 0. flash comes first in the tree and gets it, so dup is the
// one that fails. One bad child must not stop the others or the registration itself.
TEST_F(SpiCore, bad_children_are_reported_and_skipped)
{
    spi_controller *a = make("/spi-zero");
    ASSERT_EQ(add(a), 0);
    const char *lines[] = {
        "spi-tx-bus-width 3 not supported",
        "chipselect 0 already in use",
        "noreg has no valid 'reg' property",
        "Failed to create SPI device for /spi-zero/dup@0",
        "Failed to create SPI device for /spi-zero/noreg",
    };
    for (const char *l : lines)
        EXPECT_TRUE(log_has(l)) << l << "\n" << seam_log();
    // An odd bus width costs a warning, not the device.
    EXPECT_FALSE(log_has("Failed to create SPI device for /spi-zero/wide@1"));

    // A failed child keeps no mark; a made one keeps its mark until it goes.
    of_node *dup = of_find_node_by_path("/spi-zero/dup@0");
    of_node *flash = of_find_node_by_path("/spi-zero/flash@0");
    EXPECT_FALSE(of_node_check_flag(dup, OF_NODE_POPULATED));
    EXPECT_TRUE(of_node_check_flag(flash, OF_NODE_POPULATED));

    // The number and the children come back after unregistration.
    remove(a);
    EXPECT_FALSE(of_node_check_flag(flash, OF_NODE_POPULATED));
    EXPECT_EQ(find("spi0.0"), nullptr);
    // Using the same node again shows that alias number 0 is free and that the cleared mark lets
    // flash be created once more.
    spi_controller *again = make("/spi-zero");
    ASSERT_EQ(add(again), 0);
    EXPECT_EQ(again->bus_number, 0);
    spi_device *f = find("spi0.0");
    ASSERT_NE(f, nullptr);
    put_device(&f->dev);
}

// One controller is broken in one way at a time. Each fault is repaired before the next check, so
// every refusal has a single cause.
TEST_F(SpiCore, registration_refuses_incomplete_controllers)
{
    spi_controller *c = make(nullptr);
    c->dev.parent = nullptr;
    EXPECT_EQ(spi_register_controller(c), -ENODEV);
    c->dev.parent = &parent->dev;
    c->submit = nullptr;
    EXPECT_EQ(spi_register_controller(c), -EINVAL);
    // A memory table with all its hooks null is refused even though submit is valid again.
    spi_mem_ctrl_ops no_run{};
    c->mem_table = &no_run;
    c->submit = fake_submit;
    EXPECT_EQ(spi_register_controller(c), -EINVAL);
    c->mem_table = nullptr;
    c->cs_count = 0;
    EXPECT_EQ(spi_register_controller(c), -EINVAL);
    EXPECT_EQ(spi_busnum_to_master(0), nullptr);

    // The refusals above left the number free.
    c->cs_count = 1;
    c->bus_number = 5;
    ASSERT_EQ(add(c), 0);
    // make() leaves this limit at zero, and registration turns that into the largest signed 32-bit
    // value.
    EXPECT_EQ(c->max_dma_chunk, 2147483647u);
}

TEST_F(SpiCore, setup_checks_mode_against_the_controller)
{
    spi_controller *c = make(nullptr, -1, 4);
    // Bit n-1 allows words of n bits, so bits 7 and 15 permit 8 and 16.
    c->word_size_mask = (1u << 7) | (1u << 15);
    ASSERT_EQ(add(c), 0);
    // Unsupported quad is dropped with a warning, while unsupported loop is refused. SPIM_CS_WORD
    // passes although mode_caps lacks it. A word size of 0 means 8; 12 is missing from the mask
    // and 40 does not fit in it. mode_after counts just for the cases that succeed.
    struct {
        u32 mode;
        u8 bits;
        int result;
        u32 mode_after;
        const char *line; // expected log line, or none at all
    } cases[] = {
        {SPIM_3WIRE | SPIM_TX_DUAL, 0, -EINVAL, 0, nullptr},
        {SPIM_TX_DUAL | SPIM_TX_QUAD, 0, -EINVAL, 0, "can not select dual and quad at the same time"},
        {SPIM_RX_DUAL | SPIM_RX_QUAD, 0, -EINVAL, 0, "can not select dual and quad at the same time"},
        {SPIM_LOOP | SPIM_CPHA, 0, -EINVAL, 0, "setup: unsupported mode bits 20"},
        {SPIM_TX_QUAD | SPIM_CPOL, 0, 0, SPIM_CPOL, "setup: ignoring unsupported mode bits 200"},
        {SPIM_CS_WORD, 0, 0, SPIM_CS_WORD, nullptr},
        {0, 16, 0, 0, nullptr},
        {0, 12, -EINVAL, 0, nullptr},
        {0, 40, -EINVAL, 0, nullptr},
    };
    for (auto &k : cases) {
        // A fresh device per case, because spi_setup() rewrites the mode, word size and clock that
        // it checks.
        spi_device *spi = spi_alloc_device(c);
        ASSERT_NE(spi, nullptr);
        spi->mode = k.mode;
        spi->bits_per_word = k.bits;
        seam_log_clear();
        log.clear();
        EXPECT_EQ(spi_setup(spi), k.result) << std::hex << k.mode;
        if (k.line) {
            EXPECT_TRUE(log_has(k.line)) << seam_log();
        } else {
            // A case without a line must be silent, so even an unrelated message fails it.
            EXPECT_STREQ(seam_log(), "") << std::hex << k.mode;
        }
        if (!k.result) {
            EXPECT_EQ(spi->mode, k.mode_after);
            EXPECT_EQ(spi->bits_per_word, k.bits ? k.bits : 8);
            EXPECT_EQ(spi->max_hz, 50000000u);
            // The driver's hook ran, then the chip select was released.
            ASSERT_EQ(log.size(), 2u);
            EXPECT_EQ(log[1], "cs 1");
        } else {
            // A refused mode must be caught before the controller's hook or chip select is
            // touched.
            EXPECT_TRUE(log.empty());
        }
        spi_dev_put(spi);
    }

    // An active-high chip select is released at the other level, and the
    // driver's answer is what set-up returns.
    auto *p = static_cast<fake_priv *>(spi_controller_get_devdata(c));
    p->setup_result = -EIO;
    spi_device *hi = spi_alloc_device(c);
    hi->mode = SPIM_CS_HIGH;
    log.clear();
    // Two log entries despite the error: the chip select is released even when the driver's hook
    // fails.
    EXPECT_EQ(spi_setup(hi), -EIO);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "cs 0");
    spi_dev_put(hi);
}

TEST_F(SpiCore, devices_are_added_once_per_chip_select)
{
    spi_controller *c = make(nullptr, -1, 2);
    ASSERT_EQ(add(c), 0);
    spi_board_entry e{};
    strcpy(e.modalias, "codec");
    e.chip_select = 1;
    e.max_hz = 1000000;
    spi_device *one = spi_new_device(c, &e);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(std::string(dev_name(&one->dev)), std::string(dev_name(&c->dev)) + ".1");
    EXPECT_EQ(one->max_hz, 1000000u);

    seam_log_clear();
    EXPECT_EQ(spi_new_device(c, &e), nullptr);
    EXPECT_TRUE(log_has("chipselect 1 already in use"));
    // Valid chip selects run from 0 to cs_count - 1, so 2 is the first one out of range.
    e.chip_select = 2;
    EXPECT_EQ(spi_new_device(c, &e), nullptr);
    EXPECT_TRUE(log_has("cs2 >= max 2"));

    // A failing driver set-up keeps the device out.
    static_cast<fake_priv *>(spi_controller_get_devdata(c))->setup_result = -EIO;
    e.chip_select = 0;
    seam_log_clear();
    EXPECT_EQ(spi_new_device(c, &e), nullptr);
    EXPECT_TRUE(log_has(", status -5"));
    EXPECT_EQ(find((std::string(dev_name(&c->dev)) + ".0").c_str()), nullptr);

    // Frees chip select 1. With the hook succeeding again, the same entry that was refused as a
    // duplicate can now be added.
    spi_unregister_device(one);
    static_cast<fake_priv *>(spi_controller_get_devdata(c))->setup_result = 0;
    e.chip_select = 1;
    EXPECT_NE(spi_new_device(c, &e), nullptr);
}

// Finds an attribute by group and name; a group without a name is looked up as "". Both arrays end
// in a null pointer. The search goes on past a matching group that lacks the attribute, and gives
// null when nothing fits.
dev_attribute *spi_attr(const attribute_group *const *groups, const char *group, const char *name)
{
    for (; *groups; groups++) {
        const char *g = (*groups)->name ? (*groups)->name : "";
        if (strcmp(g, group))
            continue;
        for (attribute **a = (*groups)->attrs; *a; a++)
            if (!strcmp((*a)->name, name))
                return container_of(*a, dev_attribute, attr);
    }
    return nullptr;
}

TEST_F(SpiCore, attributes_show_counters_and_take_an_override)
{
    spi_controller *c = make("/spi-zero");
    ASSERT_EQ(add(c), 0);
    spi_device *flash = find("spi0.0");
    ASSERT_NE(flash, nullptr);
    // The show hooks expect a full, page-aligned buffer, as sysfs would give them.
    alignas(4096) static char buf[4096];

    // Same 28 counters on devices and on controllers.
    int n = 0;
    for (const attribute_group *const *g = spi_controller_class.dev_groups; *g; g++)
        if ((*g)->name && !strcmp((*g)->name, "statistics"))
            for (attribute **a = (*g)->attrs; *a; a++) {
                n++;
                EXPECT_NE(spi_attr(spi_bus_type.dev_groups, "statistics", (*a)->name), nullptr);
            }
    EXPECT_EQ(n, 28);

    flash->stats.bytes = 1234;
    // 300 lies between 256 and 511, so the 7 must appear in the attribute named after that range.
    flash->stats.transfer_bytes_histo[spi_stats_bucket(300)] = 7;
    c->stats.messages = 9;
    dev_attribute *bytes = spi_attr(spi_bus_type.dev_groups, "statistics", "bytes");
    // A length of 4 means that counters carry no newline, so the text is compared by length and
    // not as a terminated string.
    ASSERT_EQ(bytes->show(&flash->dev, bytes, buf), 4);
    EXPECT_EQ(std::string(buf, 4), "1234");
    dev_attribute *h = spi_attr(spi_bus_type.dev_groups, "statistics", "transfer_bytes_histo_256-511");
    EXPECT_EQ(h->show(&flash->dev, h, buf), 1);
    EXPECT_EQ(buf[0], '7');
    dev_attribute *m = spi_attr(spi_controller_class.dev_groups, "statistics", "messages");
    EXPECT_EQ(m->show(&c->dev, m, buf), 1);
    EXPECT_EQ(buf[0], '9');
    // 0 and 1 share the first bucket, 65535 is the top of bucket 15, and larger sizes gather in
    // bucket 16.
    EXPECT_EQ(spi_stats_bucket(0), 0);
    EXPECT_EQ(spi_stats_bucket(1), 0);
    EXPECT_EQ(spi_stats_bucket(65535), 15);
    EXPECT_EQ(spi_stats_bucket(1u << 20), 16);

    dev_attribute *mod = spi_attr(spi_bus_type.dev_groups, "", "modalias");
    // 4 bytes of "spi:", 7 of "spi-nor" and a newline make 12.
    ASSERT_EQ(mod->show(&flash->dev, mod, buf), 12);
    EXPECT_EQ(std::string(buf, 12), "spi:spi-nor\n");

    dev_attribute *ov = spi_attr(spi_bus_type.dev_groups, "", "driver_override");
    ASSERT_NE(ov, nullptr);
    EXPECT_EQ(ov->show(&flash->dev, ov, buf), 1);
    // The text ends at the newline, yet all 14 bytes are reported as taken, so a writer does not
    // send "rest" again.
    EXPECT_EQ(ov->store(&flash->dev, ov, "other-drv\nrest", 14), 14);
    EXPECT_STREQ(flash->driver_override, "other-drv");
    ASSERT_EQ(ov->show(&flash->dev, ov, buf), 10);
    EXPECT_EQ(std::string(buf, 10), "other-drv\n");
    // 4094 characters are the most that fit: with the newline and terminator added by show they
    // fill 4096 bytes. One more is refused and the old override stays.
    std::string longtext(4095, 'a');
    EXPECT_EQ(ov->store(&flash->dev, ov, longtext.data(), longtext.size()), -EINVAL);
    EXPECT_STREQ(flash->driver_override, "other-drv");
    std::string fits(4094, 'b');
    EXPECT_EQ(ov->store(&flash->dev, ov, fits.data(), fits.size()), 4094);
    EXPECT_EQ(strlen(flash->driver_override), 4094u);
    // A bare newline removes the override; the pointer becomes null, not an empty string.
    EXPECT_EQ(ov->store(&flash->dev, ov, "\n", 1), 1);
    EXPECT_EQ(flash->driver_override, nullptr);
    put_device(&flash->dev);
}

// A driver together with the names of the devices it was probed for, in order.
struct probe_record {
    spi_client_driver drv{};
    std::vector<std::string> probed;
};
// The probe hook receives just the device, so it finds its record here. Set this before
// registering a driver, since registration probes matching devices at once.
probe_record *current_record;

int record_probe(spi_device *spi)
{
    current_record->probed.push_back(dev_name(&spi->dev));
    return 0;
}

TEST_F(SpiCore, drivers_bind_by_override_then_table_then_name)
{
    spi_controller *c = make(nullptr, -1, 3);
    ASSERT_EQ(add(c), 0);
    std::string base = dev_name(&c->dev);
    spi_board_entry e{};
    strcpy(e.modalias, "codec");
    e.chip_select = 0;
    spi_device *by_table = spi_new_device(c, &e);
    strcpy(e.modalias, "sensor");
    e.chip_select = 1;
    spi_device *by_name = spi_new_device(c, &e);
    ASSERT_NE(by_table, nullptr);
    ASSERT_NE(by_name, nullptr);

    // The entry with an empty name ends the table.
    static const spi_device_id ids[] = {{"codec", 3}, {"", 0}};
    probe_record rec;
    current_record = &rec;
    rec.drv.driver.name = "sensor";
    rec.drv.id_table = ids;
    rec.drv.probe = record_probe;
    ASSERT_EQ(spi_register_driver(&rec.drv), 0);
    // The table wins over the driver's own name.
    std::vector<std::string> want = {base + ".0"};
    // The device called "sensor" stays unbound although the driver has that name, because a driver
    // with a table is matched by the table.
    EXPECT_EQ(rec.probed, want);
    ASSERT_NE(spi_get_device_id(by_table), nullptr);
    EXPECT_EQ(spi_get_device_id(by_table)->driver_data, 3u);
    // The second driver uses the name "sensor" too, so the first must be gone before it registers.
    spi_unregister_driver(&rec.drv);

    probe_record named;
    current_record = &named;
    named.drv.driver.name = "sensor";
    named.drv.probe = record_probe;
    // An override to another name keeps a device from its name match.
    by_name->driver_override = kstrndup("someone-else", 32, GFP_KERNEL);
    ASSERT_EQ(spi_register_driver(&named.drv), 0);
    EXPECT_TRUE(named.probed.empty()) << named.probed[0];
    spi_unregister_driver(&named.drv);
    kfree(by_name->driver_override);
    // Left as it was, the freed pointer would be read by the next match.
    by_name->driver_override = nullptr;
    // The override alone kept the device away: the same driver, registered again, now probes it by
    // name.
    ASSERT_EQ(spi_register_driver(&named.drv), 0);
    want = {base + ".1"};
    EXPECT_EQ(named.probed, want);
    spi_unregister_driver(&named.drv);
}

TEST_F(SpiCore, software_chip_select_timing)
{
    spi_controller *c = make(nullptr);
    ASSERT_EQ(add(c), 0);
    spi_device *spi = spi_alloc_device(c);
    spi_delay_spec setup{5, SPI_DELAY_UNIT_USECS}, hold{300, SPI_DELAY_UNIT_NSECS};
    spi_delay_spec cycles{2, SPI_DELAY_UNIT_SCK};
    seam_log_clear();
    // -524 is the kernel's ENOTSUPP. One delay in clock cycles refuses the whole call, so the
    // valid setup delay is not stored either.
    EXPECT_EQ(spi_set_cs_timing(spi, &setup, &hold, &cycles), -524);
    EXPECT_TRUE(log_has("Clock-cycle delays for CS not supported in SW mode"));
    EXPECT_EQ(c->cs_setup_delay.value, 0);
    // A value other than zero beforehand, to show that passing null clears the idle delay and does
    // not keep it.
    c->cs_idle_delay = {7, SPI_DELAY_UNIT_USECS};
    EXPECT_EQ(spi_set_cs_timing(spi, &setup, &hold, nullptr), 0);
    EXPECT_EQ(c->cs_setup_delay.value, 5);
    EXPECT_EQ(c->cs_hold_delay.unit, SPI_DELAY_UNIT_NSECS);
    EXPECT_EQ(c->cs_idle_delay.value, 0);

    spi_transfer x{};
    x.speed_hz = 2000000; // half of it, 1 MHz, when no actual rate is known
    // Two cycles of 1000 ns each.
    EXPECT_EQ(spi_delay_to_ns(&cycles, &x), 2000);
    x.actual_hz = 3000000;
    // One cycle at 3 MHz is 333.3 ns and is rounded up to 334 before multiplying, giving 668;
    // rounding the product would give 667.
    EXPECT_EQ(spi_delay_to_ns(&cycles, &x), 2 * 334);
    // Clock cycles have no length without a transfer to give the rate; a delay in microseconds
    // needs none.
    EXPECT_EQ(spi_delay_to_ns(&cycles, nullptr), -EINVAL);
    EXPECT_EQ(spi_delay_to_ns(&setup, nullptr), 5000);
    spi_delay_spec odd{1, 9};
    EXPECT_EQ(spi_delay_to_ns(&odd, nullptr), -EINVAL);
    spi_dev_put(spi);
}

} // namespace
