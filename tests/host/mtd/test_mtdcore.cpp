// The MTD device table: numbering, shifts, refusals, uses, notifiers,
// removal with a user, the root choice, /proc/mtd and the class attributes.
#include <gtest/gtest.h>
#include "mtd/mtd_fixture.h"
#include "of/of_test_util.h"
#include <set>
#include <morvu/reboot.h>

namespace {

using namespace mtdtest;

// Builds chips in memory, puts them in the MTD device table and checks what the table, /proc/mtd,
// sysfs, the log and the hooks then show. Each test calls ready() first and expects indexes to
// count from 0. A registered object enters its chip on construction and takes it out at the end of
// its scope, so it is declared after the chip it uses; tests about refusals and removal call
// mtd_device_add and mtd_device_del themselves. Callbacks are plain functions that report through
// static or global state, which the tests reset before use.
TEST(mtdcore, a_chip_without_partitions_registers_as_itself_with_shifts_masks_and_nodes)
{
    ready();
    ram_mtd a(nor(1 << 20, 0x20000), "chip-a");
    ram_mtd b(nor(3 * 0x30000, 0x30000), "chip-b");
    a.mtd.ecc_strength = 4;
    registered ra(&a.mtd), rb(&b.mtd);
    ASSERT_EQ(ra.err, 0);
    ASSERT_EQ(rb.err, 0);
    EXPECT_EQ(a.mtd.index, 0);
    EXPECT_EQ(b.mtd.index, 1);
    // 0x20000 is 1 << 17, which gives shift 17 and mask 0x1FFFF. The other chip's 0x30000 is no
    // power of two, so its shift and mask stay 0.
    EXPECT_EQ(a.mtd.erase_shift, 17u);
    EXPECT_EQ(a.mtd.erase_mask, 0x1FFFFu);
    EXPECT_EQ(a.mtd.write_shift, 0u) << "a write unit of 1 byte";
    EXPECT_EQ(b.mtd.erase_shift, 0u);
    EXPECT_EQ(b.mtd.erase_mask, 0u);
    // 0x60001 is two blocks of 0x30000 plus one byte. Using the zero shift and mask instead of
    // dividing would give 0x60001 and 0.
    EXPECT_EQ(mtd_div_by_eb(0x60001, &b.mtd), 2u) << "a size that is not a power of two is divided";
    EXPECT_EQ(mtd_mod_by_eb(0x60001, &b.mtd), 1u);
    EXPECT_EQ(a.mtd.bitflip_threshold, 4u) << "the threshold starts at the ECC strength";
    EXPECT_EQ(proc_mtd(), "dev:    size   erasesize  name\n"
                          "mtd0: 00100000 00020000 \"chip-a\"\n"
                          "mtd1: 00090000 00030000 \"chip-b\"\n");
    // An index owns two minors, 2 * index for the plain node and 2 * index + 1 for the "ro" one,
    // so mtd1ro is 90:3.
    EXPECT_EQ(sysfs_read("devices/virtual/mtd/mtd0/dev"), "90:0\n");
    EXPECT_EQ(sysfs_read("devices/virtual/mtd/mtd0ro/dev"), "90:1\n");
    EXPECT_EQ(sysfs_read("devices/virtual/mtd/mtd1ro/dev"), "90:3\n");
    // Each device publishes its content to root only.
    ASSERT_NE(a.mtd.nvmem_provider, nullptr);
    EXPECT_EQ(std::string(nvmem_dev_name(a.mtd.nvmem_provider)), "mtd0");
    kernfs_node *content = sysfs_test_lookup("devices/virtual/mtd/mtd0/mtd0/nvmem");
    ASSERT_NE(content, nullptr);
    // The mode can carry file type bits as well, so only the permission bits are compared.
    EXPECT_EQ(content->mode & 0777, 0400);
}

TEST(mtdcore, a_record_registered_twice_is_refused_and_warned_about_once)
{
    ready();
    ram_mtd a(nor(1 << 20, 0x10000), "twice");
    registered r(&a.mtd);
    ASSERT_EQ(r.err, 0);
    // Emptied here so that the count below covers just the two refused calls: two refusals, one
    // message.
    seam_log_clear();
    EXPECT_EQ(mtd_device_add(&a.mtd), -EEXIST);
    EXPECT_EQ(mtd_device_add(&a.mtd), -EEXIST);
    EXPECT_EQ(logged_count("MTD already registered"), 1);
    EXPECT_EQ(names(), std::vector<std::string>{"0:twice"});
}

TEST(mtdcore, inconsistent_drivers_are_refused_and_nothing_stays_registered)
{
    ready();
    struct row {
        const char *what;
        // Captureless lambdas convert to plain function pointers, so a row can carry the single
        // change that makes a good chip inconsistent.
        void (*spoil)(mtd_device *);
    } rows[] = {
        {"read_fn and read_oob_fn", [](mtd_device *m) { m->read_oob_fn = ram_mtd::read_oob; }},
        {"write_fn and write_oob_fn", [](mtd_device *m) { m->write_oob_fn = ram_mtd::write_oob; }},
        {"no erase method", [](mtd_device *m) { m->erase_fn = nullptr; }},
        {"erase size 0", [](mtd_device *m) { m->erasesize = 0; }},
        {"SLC emulation on a chip", [](mtd_device *m) { m->flags |= mtd_flag_slc_emulation; }},
    };
    for (const row &r : rows) {
        // A new chip for each row keeps one row's damage out of the next.
        ram_mtd a(nor(1 << 20, 0x10000), "spoilt");
        r.spoil(&a.mtd);
        EXPECT_EQ(mtd_device_add(&a.mtd), -EINVAL) << r.what;
        EXPECT_FALSE(mtd_device_registered(&a.mtd)) << r.what;
        EXPECT_EQ(__mtd_next_device(0), nullptr) << r.what;
    }
    // Without an erase method a no-erase device is fine.
    ram_mtd ok(nor(1 << 20, 0x10000), "no-erase");
    // Both changes must come before registration, because that is when the record is checked.
    ok.mtd.erase_fn = nullptr;
    ok.mtd.flags |= mtd_flag_no_erase;
    registered reg(&ok.mtd);
    EXPECT_EQ(reg.err, 0);
}

TEST(mtdcore, lookups_by_number_record_and_name)
{
    ready();
    ram_mtd a(nor(1 << 20, 0x10000), "look-a"), b(nor(1 << 20, 0x10000), "look-b");
    registered ra(&a.mtd), rb(&b.mtd);
    // With no record the index alone decides; with a record and -1 the record alone decides; with
    // both, they must agree. Errors come back encoded in the pointer, hence PTR_ERR and no null
    // check.
    EXPECT_EQ(PTR_ERR(get_mtd_device(nullptr, 5)), -ENODEV) << "index 5 is free";
    EXPECT_EQ(PTR_ERR(get_mtd_device(&a.mtd, 1)), -ENODEV) << "index 1 holds another record";
    EXPECT_EQ(PTR_ERR(get_mtd_device(nullptr, -2)), -ENODEV);
    ram_mtd loose(nor(1 << 20, 0x10000), "loose");
    EXPECT_EQ(PTR_ERR(get_mtd_device(&loose.mtd, -1)), -ENODEV) << "not in the table";
    EXPECT_EQ(PTR_ERR(get_mtd_device_nm("look")), -ENODEV) << "names match whole";
    mtd_device *m = get_mtd_device_nm("look-b");
    ASSERT_EQ(m, &b.mtd);
    EXPECT_EQ(b.mtd.use_count, 1);
    // A successful lookup takes a use, and the caller has to give it back, or a later removal
    // answers -EBUSY.
    put_mtd_device(m);
    EXPECT_EQ(get_mtd_device(&b.mtd, -1), &b.mtd);
    put_mtd_device(&b.mtd);
    EXPECT_EQ(b.mtd.use_count, 0);
    of_node np{};
    // No registered device has this node. The two lookups differ only in the error: -EPROBE_DEFER
    // tells a driver to try again later, -ENODEV is final.
    EXPECT_EQ(PTR_ERR(of_get_mtd_device_by_node(&np)), -EPROBE_DEFER);
    EXPECT_EQ(PTR_ERR(get_mtd_device_by_node(&np)), -ENODEV);
}

TEST(mtdcore, uses_count_up_the_chain_and_a_refused_user_leaves_nothing)
{
    ready();
    ram_mtd chip(nor(4 << 20, 0x10000), "chain");
    // The record holds the size before the offset, so this is 2 MiB at 0. mtd_add_partition below
    // takes them the other way round, offset first.
    const mtd_partition_rec parts[] = {{"outer", nullptr, 2 << 20, 0, 0, 0, nullptr}};
    registered r(&chip.mtd, parts, 1);
    ASSERT_EQ(r.err, 0);
    mtd_device *outer = by_name("outer");
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(mtd_add_partition(outer, "inner", 0x10000, 0x10000), 0);
    mtd_device *inner = by_name("inner");
    ASSERT_NE(inner, nullptr);

    ASSERT_EQ(get_mtd_device(inner, -1), inner);
    EXPECT_EQ(inner->use_count, 1);
    EXPECT_EQ(outer->use_count, 1);
    EXPECT_EQ(chip.mtd.use_count, 1);
    EXPECT_EQ(chip.gets, 1) << "the get hook sees the device taken";
    // The hook belongs to the chip at the top of the chain, so its error must undo whatever was
    // counted below it. outer stays at 1, the use it has through inner.
    chip.get_device_error = -EBUSY;
    EXPECT_EQ(PTR_ERR(get_mtd_device(outer, -1)), -EBUSY);
    EXPECT_EQ(outer->use_count, 1) << "a refused use counts nowhere";
    chip.get_device_error = 0;
    put_mtd_device(inner);
    EXPECT_EQ(inner->use_count + outer->use_count + chip.mtd.use_count, 0);
    EXPECT_EQ(chip.puts, 1);
    // A put with no matching get, made after the hook's count was checked so that it cannot
    // disturb that check.
    put_mtd_device(inner);
    EXPECT_EQ(inner->use_count, 0) << "a count never goes below 0";
}

// A notifier gets nothing but the device, so both users write to one static string. An entry is
// the user, + or - for added or removed, and the device: "b-z" is user b hearing that z goes. The
// shared string also shows the order between users.
struct note_log {
    static inline std::string text;
    static void add_a(mtd_device *m) { text += "a+" + std::string(m->name) + " "; }
    static void rm_a(mtd_device *m) { text += "a-" + std::string(m->name) + " "; }
    static void add_b(mtd_device *m) { text += "b+" + std::string(m->name) + " "; }
    static void rm_b(mtd_device *m) { text += "b-" + std::string(m->name) + " "; }
};

TEST(mtdcore, users_hear_of_present_and_later_devices_newest_first_and_removal_with_a_user_fails)
{
    ready();
    note_log::text.clear();
    ram_mtd x(nor(1 << 20, 0x10000), "x"), y(nor(1 << 20, 0x10000), "y");
    {
        registered rx(&x.mtd), ry(&y.mtd);
        mtd_user_notifier a = {note_log::add_a, note_log::rm_a, {}};
        mtd_user_notifier b = {note_log::add_b, note_log::rm_b, {}};
        // Registering a user replays the devices already present, in index order, before the call
        // returns. That is why a has heard of both x and y before b hears of either.
        register_mtd_user(&a);
        register_mtd_user(&b);
        EXPECT_EQ(note_log::text, "a+x a+y b+x b+y ");
        note_log::text.clear();
        ram_mtd z(nor(1 << 20, 0x10000), "z");
        ASSERT_EQ(mtd_device_add(&z.mtd), 0);
        EXPECT_EQ(note_log::text, "b+z a+z ");

        // This use is what makes the deletion below fail.
        ASSERT_EQ(get_mtd_device(&z.mtd, -1), &z.mtd);
        note_log::text.clear();
        seam_log_clear();
        EXPECT_EQ(mtd_device_del(&z.mtd), -EBUSY);
        EXPECT_EQ(note_log::text, "b-z a-z ") << "removal notices run even when it fails";
        EXPECT_TRUE(logged("Removing MTD device #2 (z) with use count 1"));
        EXPECT_TRUE(mtd_device_registered(&z.mtd));
        EXPECT_EQ(get_mtd_device(nullptr, 2), &z.mtd);
        // Two puts, one for the use taken before the failed deletion and one for the lookup by
        // number above. With either missing, the next deletion would still answer -EBUSY.
        put_mtd_device(&z.mtd);
        put_mtd_device(&z.mtd);
        EXPECT_EQ(mtd_device_del(&z.mtd), 0);
        EXPECT_EQ(mtd_device_del(&z.mtd), -ENODEV);
        EXPECT_EQ(unregister_mtd_user(&b), 0);
        EXPECT_EQ(unregister_mtd_user(&a), 0);
        // Cleared once both users are gone, so that the string can only pick up what the removal
        // of x and y at the end of this block might add.
        note_log::text.clear();
    }
    EXPECT_EQ(note_log::text, "") << "unregistered users hear nothing";
}

TEST(mtdcore, a_device_named_rootfs_becomes_root_only_while_none_was_chosen)
{
    ready();
    // 0 stands for "no root chosen yet". The variable is global, so it is also set back at the
    // end, or later tests would inherit this choice.
    root_dev = 0;
    ram_mtd a(nor(1 << 20, 0x10000), "boot"), b(nor(1 << 20, 0x10000), "rootfs"), c(nor(1 << 20, 0x10000), "rootfs");
    registered ra(&a.mtd), rb(&b.mtd), rc(&c.mtd);
    // Major 31 is mtdblock, and the minor is the MTD index: "boot" took 0, the first "rootfs" 1.
    // The second one, at index 2, must not replace it.
    EXPECT_EQ(root_dev, MKDEV(31, 1)) << "the first rootfs, through its mtdblock";
    EXPECT_TRUE(logged("mtd: setting mtd1 (rootfs) as root device"));
    root_dev = 0;
}

TEST(mtdcore, class_attributes_with_their_formats_and_the_threshold_store)
{
    ready();
    ram_mtd_geometry g = nand(8 << 20, 0x20000, 2048, 64);
    // A subpage is the write unit shifted right by this: 2048 >> 2 is the 512 read back below.
    g.subpage_shift = 2;
    ram_mtd a(g, "attrs");
    registered r(&a.mtd);
    ASSERT_EQ(r.err, 0);
    static char list[1024];
    ASSERT_GE(sysfs_test_list("devices/virtual/mtd/mtd0", list, sizeof(list)), 0);
    std::set<std::string> files;
    // Names are separated by newlines. A last name without one runs to the terminator, and adding
    // its length then lands p there and ends the loop.
    for (const char *p = list; *p;) {
        const char *nl = strchr(p, '\n');
        const std::string f(p, nl ? (size_t)(nl - p) : strlen(p));
        // The device's NVMEM provider is a child directory of the same name.
        if (f != "dev" && f != "uevent" && f != "subsystem" && f != "power" && f != "mtd0")
            files.insert(f);
        p = nl ? nl + 1 : p + f.size();
    }
    // Comparing whole sets catches a missing file as well as an extra one, whatever the listing
    // order. "offset" is absent because this is a chip; partitions have it.
    const std::set<std::string> want = {"type", "flags", "size", "erasesize", "erasesize_minor", "writesize",
                                     "subpagesize", "oobsize", "oobavail", "numeraseregions", "name",
                                     "ecc_strength", "ecc_step_size", "corrected_bits", "ecc_failures",
                                     "bad_blocks", "bbt_blocks", "bitflip_threshold"};
    EXPECT_EQ(files, want) << "the 18 files, no more";
    EXPECT_EQ(attr(&a.mtd, "type"), "nand\n");
    EXPECT_EQ(attr(&a.mtd, "flags"), "0x400\n");
    EXPECT_EQ(attr(&a.mtd, "size"), "8388608\n");
    EXPECT_EQ(attr(&a.mtd, "subpagesize"), "512\n");
    EXPECT_EQ(attr(&a.mtd, "name"), "attrs\n");
    EXPECT_EQ(attr(&a.mtd, "bitflip_threshold"), "4\n");
    // A store returns the number of bytes it took, here the four characters of "0x3\n". The 0x
    // prefix and the trailing newline are both accepted.
    EXPECT_EQ(sysfs_write("devices/virtual/mtd/mtd0/bitflip_threshold", "0x3\n"), 4);
    EXPECT_EQ(a.mtd.bitflip_threshold, 3u);
    EXPECT_EQ(sysfs_write("devices/virtual/mtd/mtd0/bitflip_threshold", "x"), -EINVAL);
    EXPECT_EQ(a.mtd.bitflip_threshold, 3u) << "a bad value keeps the old one";
    // The attribute reads the record at the time of the call, so changing the field is enough and
    // the device need not be registered again.
    for (u8 t : {5, 9, 200}) {
        a.mtd.type = t;
        EXPECT_EQ(attr(&a.mtd, "type"), "unknown\n") << (int)t;
    }
    // Put back before r unregisters the chip at the end of the scope.
    a.mtd.type = mtd_type_nand;
}

int reboot_calls;
void count_reboot(mtd_device *) { reboot_calls++; }

TEST(mtdcore, the_reboot_hook_is_registered_once_and_goes_at_unregistration)
{
    ready();
    reboot_calls = 0;
    ram_mtd a(nor(1 << 20, 0x10000), "rebooting");
    a.mtd.reboot_fn = count_reboot;
    {
        // The inner block ends the registration while the chip still exists. A hook left on the
        // reboot list would raise the count to 2 in the second chain call.
        registered r(&a.mtd);
        ASSERT_EQ(r.err, 0);
        EXPECT_NE(a.mtd.reboot_hook.notifier_call, nullptr);
        (void)blocking_notifier_call_chain(&reboot_notifier_list, 1, nullptr);
        EXPECT_EQ(reboot_calls, 1);
    }
    (void)blocking_notifier_call_chain(&reboot_notifier_list, 1, nullptr);
    EXPECT_EQ(reboot_calls, 1) << "unregistered with the chip";
}

// A chip with a tree node: partitions without nodes of their own find them
// by name among the "partitions" children.
TEST(mtdcore, partitions_take_the_tree_node_of_their_name)
{
    ready();
    // Declared before the chip, so the tree is destroyed after it and the node pointers stay valid
    // for as long as the chip lives.
    oftest::loaded_tree t(oftest::dtb_from_text("mtd-nodes", R"(/dts-v1/;
/ {
    flash {
        partitions {
            partition-other { label = "ubi"; };
            partition-ubi { };
            plain { };
            partition-x { label = "other"; };
            partition-data { };
        };
    };
};)"));
    of_node *flash = of_find_node_by_path("/flash");
    ASSERT_NE(flash, nullptr);
    of_node *parts_node = of_get_child_by_name(flash, "partitions");
    ram_mtd chip(nor(4 << 20, 0x10000), "named");
    // Has to be set before registration, since the partitions look for their nodes below the
    // chip's node while they are being made.
    chip.mtd.dev.of_node = flash;
    const mtd_partition_rec parts[] = {{"ubi", nullptr, 0x100000, 0, 0, 0, nullptr},
                                       {"data", nullptr, 0x100000, mtdpart_ofs_append, 0, 0, nullptr},
                                       {"plain", nullptr, 0, mtdpart_ofs_append, 0, 0, nullptr}};
    // No parser of that name: the driver's table is used.
    static const char *const types[] = {"none-such", nullptr};
    registered r(&chip.mtd, parts, 3, types);
    ASSERT_EQ(r.err, 0);
    // Two children fit "ubi": partition-other by its label and partition-ubi by its name. The
    // first in tree order is taken.
    EXPECT_EQ(by_name("ubi")->dev.of_node, of_get_child_by_name(parts_node, "partition-other"))
        << "a label that comes first wins";
    EXPECT_EQ(by_name("data")->dev.of_node, of_get_child_by_name(parts_node, "partition-data"))
        << "the node's own name after the prefix";
    EXPECT_EQ(by_name("plain")->dev.of_node, nullptr) << "a node without the prefix never matches";
    // The test lent the node to the chip and takes it back before r unregisters it.
    chip.mtd.dev.of_node = nullptr;
}

} // namespace
