// Partitions: placement (append, next block, retain), the range notices,
// out-of-reach and truncated partitions, read-only forcing, erase regions,
// bad-block counts, single additions and deletions, the parser walk and the
// one-time root split.
#include <gtest/gtest.h>
#include "mtd/mtd_fixture.h"
#include <morvu/module.h>
#include "seam/seam_umh.h"

namespace {

using namespace mtdtest;

// Registers in-memory chips with partition tables and looks the resulting devices up by name to
// check offsets, sizes, flags and log messages. part() takes the offset before the size, the
// reverse of the record, and its last argument holds flags to take away from the partition. The
// mtdpart_ofs_ values stand in for an offset and build on the end of the entry before, so the
// order of a table matters. Parsers go into a global list as records on the test's stack, so a
// test that registers one also removes it.
mtd_partition_rec part(const char *name, u64 offset, u64 size, u32 clear = 0)
{
    return {name, nullptr, size, offset, clear, 0, nullptr};
}

TEST(mtdpart, a_boot_loader_and_an_appended_firmware_fill_the_chip)
{
    ready();
    seam_log_clear();
    ram_mtd chip(nor(16 << 20, 0x10000), "spi0.0");
    // A size of 0 means "up to the end of the chip". The firmware starts where u-boot ends, at
    // 0x40000, and gets 0x1000000 - 0x40000 = 0xfc0000 bytes.
    const mtd_partition_rec parts[] = {part("u-boot", 0, 0x40000), part("firmware", mtdpart_ofs_append, 0)};
    registered r(&chip.mtd, parts, 2);
    ASSERT_EQ(r.err, 0);
    EXPECT_TRUE(logged("Creating 2 MTD partitions on \"spi0.0\":"));
    EXPECT_TRUE(logged("0x000000000000-0x000000040000 : \"u-boot\""));
    EXPECT_TRUE(logged("0x000000040000-0x000001000000 : \"firmware\""));
    EXPECT_EQ(names(), (std::vector<std::string>{"0:u-boot", "1:firmware"})) << "the chip gets no index";
    // The chip stays out of the table but is still the parent, which is how a partition can report
    // the full 16 MiB below.
    EXPECT_FALSE(mtd_device_registered(&chip.mtd));
    mtd_device *fw = by_name("firmware");
    EXPECT_EQ(fw->part_offset, 0x40000u);
    EXPECT_EQ(fw->size, 0xfc0000u);
    EXPECT_EQ(attr(fw, "offset"), "262144\n");
    EXPECT_EQ(attr(fw, "type"), "nor\n");
    EXPECT_EQ(proc_mtd(), "dev:    size   erasesize  name\n"
                          "mtd0: 00040000 00010000 \"u-boot\"\n"
                          "mtd1: 00fc0000 00010000 \"firmware\"\n");
    EXPECT_EQ(mtd_get_device_size(fw), 16u << 20);
}

TEST(mtdpart, placement_rules_and_their_messages)
{
    ready();
    ram_mtd chip(nor(4 << 20, 0x10000), "place");
    // Without a minor erase size, alignment is judged by the full 0x10000 block, so the start of
    // "c" at 0x41000 counts as misaligned.
    chip.mtd.erasesize_minor = 0;
    seam_log_clear();
    // Traced on 4 MiB: a ends at 0x30000, where b starts. c covers 0x41000 to 0x51000, so d moves
    // up to 0x60000 and ends at 0x70000. kept runs from there to 0x300000, leaving 0x100000 free.
    // after starts inside kept, so overlapping entries are allowed, and is cut to 0x400000 -
    // 0x100000 = 0x300000.
    const mtd_partition_rec parts[] = {
        part("a", 0, 0x30000),
        part("b", mtdpart_ofs_next_block, 0x10000), // already on a block: no notice
        part("c", 0x41000, 0x10000, 0),             // misaligned start and end
        part("d", mtdpart_ofs_next_block, 0x10000),
        part("kept", mtdpart_ofs_retain, 0x100000), // leaves the last MiB free
        part("gone", 8 << 20, 0x10000),
        part("after", 0x100000, 0x800000),          // truncated
    };
    registered r(&chip.mtd, parts, 7);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(by_name("b")->part_offset, 0x30000u);
    EXPECT_FALSE(logged("Moving partition 1:"));
    mtd_device *c = by_name("c");
    // The table clears no flag for "c", so it is the alignment alone that makes it read-only.
    EXPECT_FALSE(c->flags & mtd_flag_writable);
    EXPECT_TRUE(logged("mtd: partition \"c\" doesn't start on an erase/write block boundary -- force read-only"));
    EXPECT_EQ(by_name("d")->part_offset, 0x60000u);
    // Messages count partitions from 0, so d is number 3.
    EXPECT_TRUE(logged("Moving partition 3: 0x000000051000 -> 0x000000060000"));
    mtd_device *gone = by_name("gone");
    mtd_device *kept = by_name("kept");
    EXPECT_EQ(kept->part_offset, 0x70000u);
    EXPECT_EQ(kept->size, 0x290000u);
    EXPECT_EQ(gone->index, 5) << "registered empty, keeping the numbers after it";
    EXPECT_EQ(gone->size, 0u);
    EXPECT_TRUE(logged("mtd: partition \"gone\" is out of reach -- disabled"));
    EXPECT_EQ(by_name("after")->index, 6);
    EXPECT_EQ(by_name("after")->size, 0x300000u);
    EXPECT_TRUE(logged("mtd: partition \"after\" extends beyond the end of device \"place\" -- size truncated to 0x300000"));
}

TEST(mtdpart, a_minor_erase_size_keeps_a_small_aligned_start_writable)
{
    ready();
    for (u32 minor : {4096u, 0u}) {
        ram_mtd chip(nor(1 << 20, 0x10000), "minor");
        chip.mtd.erasesize_minor = minor;
        // 0x1000 is a multiple of 4096 but not of the 0x10000 block, while the end, 0x10000, is on
        // a block boundary. The minor size alone therefore decides the outcome.
        const mtd_partition_rec parts[] = {part("x", 0x1000, 0xf000)};
        // Cleared in each round, or a notice from one round could be found in another.
        seam_log_clear();
        registered r(&chip.mtd, parts, 1);
        ASSERT_EQ(r.err, 0);
        mtd_device *x = by_name("x");
        EXPECT_EQ((bool)(x->flags & mtd_flag_writable), minor != 0) << minor;
        EXPECT_EQ(x->erasesize_minor, minor);
        EXPECT_EQ(logged("doesn't start on an erase/write block boundary"), minor == 0);
    }
}

TEST(mtdpart, read_only_descriptions_and_bad_block_counts)
{
    ready();
    ram_mtd chip(nand(8 << 20, 0x20000, 2048, 64), "counted");
    // Block numbers on the chip. 0x400000 / 0x20000 makes 32 blocks in each half, so 1 and 5 fall
    // in "ro" and the reserved 60 and 61 in "rest". A partition counts only the blocks inside it.
    chip.bad = {1, 5};
    chip.reserved = {60, 61};
    const mtd_partition_rec parts[] = {part("ro", 0, 0x400000, mtd_flag_writable), part("rest", mtdpart_ofs_append, 0)};
    registered r(&chip.mtd, parts, 2);
    ASSERT_EQ(r.err, 0);
    mtd_device *ro = by_name("ro"), *rest = by_name("rest");
    EXPECT_FALSE(ro->flags & mtd_flag_writable);
    EXPECT_EQ(ro->part_flags, 0u);
    EXPECT_EQ(ro->ecc_counters.bad_blocks, 2u);
    EXPECT_EQ(rest->ecc_counters.bad_blocks, 0u);
    EXPECT_EQ(rest->ecc_counters.bbt_blocks, 2u);
    EXPECT_EQ(attr(ro, "bad_blocks"), "2\n");
    // The description has no ECC field to fill, so the strength comes from the chip, and the
    // threshold starts from it.
    EXPECT_EQ(ro->ecc_strength, 4u);
    EXPECT_EQ(ro->bitflip_threshold, 4u);
}

TEST(mtdpart, erase_regions_give_the_largest_erase_size_inside)
{
    ready();
    ram_mtd chip(nor(2 << 20, 0x10000), "regions");
    // Eight blocks of 0x2000 fill the first 0x10000 bytes, and 31 of 0x10000 the rest of the 2
    // MiB. boot ends at 0x8000, inside the first region; span runs from 0x8000 to 0x20000 and
    // touches both, so it gets the larger size. The chip only points to this array, which must
    // outlive the registration.
    mtd_erase_region regions[] = {{0, 0x2000, 8, nullptr}, {0x10000, 0x10000, 31, nullptr}};
    chip.mtd.erase_regions = regions;
    chip.mtd.numeraseregions = 2;
    const mtd_partition_rec parts[] = {part("boot", 0, 0x8000), part("span", mtdpart_ofs_append, 0x18000)};
    registered r(&chip.mtd, parts, 2);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(by_name("boot")->erasesize, 0x2000u);
    EXPECT_EQ(by_name("span")->erasesize, 0x10000u);
    EXPECT_EQ(by_name("boot")->erasesize_minor, 0u);
}

TEST(mtdpart, single_partitions_are_added_and_deleted_with_their_children)
{
    ready();
    ram_mtd chip(nor(4 << 20, 0x10000), "single");
    registered r(&chip.mtd);
    ASSERT_EQ(r.err, 0);
    ASSERT_TRUE(mtd_device_registered(&chip.mtd));
    // These special offsets refer to an entry before, and a partition added singly has none, so
    // they are refused along with negative sizes.
    EXPECT_EQ(mtd_add_partition(&chip.mtd, "x", (s64)mtdpart_ofs_append, 0x10000), -EINVAL);
    EXPECT_EQ(mtd_add_partition(&chip.mtd, "x", (s64)mtdpart_ofs_next_block, 0x10000), -EINVAL);
    EXPECT_EQ(mtd_add_partition(&chip.mtd, "x", 0x100000, -5), -EINVAL);
    // Size 0 again takes the rest of the parent: 0x400000 - 0x100000.
    ASSERT_EQ(mtd_add_partition(&chip.mtd, "tail", 0x100000, 0), 0);
    mtd_device *tail = by_name("tail");
    EXPECT_EQ(tail->size, 0x300000u);
    ASSERT_EQ(mtd_add_partition(tail, "sub", 0, 0x10000), 0);
    mtd_device *sub = by_name("sub");
    EXPECT_EQ(sub->dev.parent, &tail->dev) << "a partition's partitions hang below it";
    // The index is valid, but its device hangs below tail and not below the chip given here.
    EXPECT_EQ(mtd_del_partition(&chip.mtd, sub->index), -EINVAL) << "not a direct child";
    ASSERT_EQ(get_mtd_device(sub, -1), sub);
    EXPECT_EQ(mtd_del_partition(&chip.mtd, tail->index), -EBUSY) << "an open child stops the deletion";
    // The chip, tail and sub: a refused deletion must leave all of them in the table.
    EXPECT_EQ(names().size(), 3u);
    put_mtd_device(sub);
    EXPECT_EQ(mtd_del_partition(&chip.mtd, tail->index), 0);
    EXPECT_EQ(names(), std::vector<std::string>{"0:single"});
}

TEST(mtdpart, a_failed_registration_tears_down_every_partition)
{
    ready();
    ram_mtd chip(nor(4 << 20, 0x10000), "torn");
    // "kept" without space keeps no erase size: its registration fails.
    const mtd_partition_rec parts[] = {part("a", 0, 0x100000), part("kept", mtdpart_ofs_retain, 8 << 20)};
    seam_log_clear();
    registered r(&chip.mtd, parts, 2);
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_TRUE(logged("Deleting a MTD partition"));
    EXPECT_EQ(__mtd_next_device(0), nullptr);
    // A partition sits both in the table and in its parent's list, so both must be empty.
    EXPECT_TRUE(list_empty(&chip.mtd.child_partitions));
}

TEST(mtdpart, deletions_report_busy_partitions_and_keep_them)
{
    ready();
    ram_mtd chip(nor(4 << 20, 0x10000), "busy");
    const mtd_partition_rec parts[] = {part("a", 0, 0x100000), part("b", mtdpart_ofs_append, 0)};
    // Called without a registered object, because the result of the unregistration is what is
    // being tested.
    ASSERT_EQ(mtd_device_parse_register(&chip.mtd, nullptr, nullptr, parts, 2), 0);
    mtd_device *a = by_name("a");
    ASSERT_EQ(get_mtd_device(a, -1), a);
    seam_log_clear();
    // A busy partition does not stop the walk: the others are still deleted, and the error comes
    // back at the end. The -16 in the message is -EBUSY.
    EXPECT_EQ(mtd_device_unregister(&chip.mtd), -EBUSY);
    EXPECT_TRUE(logged("Deleting MTD partitions on \"busy\":"));
    EXPECT_TRUE(logged("Error when deleting partition \"a\" (-16)"));
    EXPECT_EQ(names(), std::vector<std::string>{"0:a"}) << "b went, a stays";
    put_mtd_device(a);
    // With the use given back, a second call finishes what the first had to leave.
    EXPECT_EQ(mtd_device_unregister(&chip.mtd), 0);
    EXPECT_EQ(__mtd_next_device(0), nullptr);
}

int parse_calls;
const char *seen_data;
// A parser returns the number of partitions and hands its table over through pparts. This table is
// static and must not be freed, so the parser is registered with count_cleanup, which only counts
// the call.
int parse_three(mtd_device *, const mtd_partition_rec **pparts, void *data)
{
    parse_calls++;
    seen_data = static_cast<const char *>(data);
    static const mtd_partition_rec three[] = {part("p0", 0, 0x10000), part("p1", mtdpart_ofs_append, 0x10000),
                                              part("p2", mtdpart_ofs_append, 0)};
    *pparts = three;
    return 3;
}
int parse_fail(mtd_device *, const mtd_partition_rec **, void *)
{
    parse_calls++;
    return -EIO;
}
int cleanups;
void count_cleanup(const mtd_partition_rec *, int) { cleanups++; }

TEST(mtdpart, named_parsers_run_in_order_and_a_missing_one_is_asked_for_once)
{
    ready();
    mtd_part_parser_rec failing = {{}, nullptr, "kt-fail", nullptr, parse_fail, nullptr, split_type_device};
    mtd_part_parser_rec three = {{}, nullptr, "kt-three", nullptr, parse_three, count_cleanup, split_type_device};
    ASSERT_EQ(register_mtd_parser(&failing), 0);
    ASSERT_EQ(register_mtd_parser(&three), 0);
    EXPECT_EQ(failing.cleanup, mtd_parser_free_parts) << "the default cleanup";
    ram_mtd chip(nor(1 << 20, 0x10000), "parsed");
    // The missing name costs one module request, the failing parser returns its error, and the
    // walk still goes on to the third. That makes two parser calls in all.
    static const char *const types[] = {"kt-missing", "kt-fail", "kt-three", nullptr};
    parse_calls = cleanups = 0;
    // The counter may already hold requests from earlier tests, so only the difference is checked.
    const int requests = seam_kmod_requests;
    seam_log_clear();
    char data[] = "driver data";
    ASSERT_EQ(mtd_device_parse_register(&chip.mtd, types, data, nullptr, 0), 0);
    EXPECT_EQ(seam_kmod_requests, requests + 1);
    EXPECT_STREQ(seam_kmod_last_name, "kt-missing");
    EXPECT_EQ(parse_calls, 2);
    // Compares pointers, not text: the parser must get the caller's data itself.
    EXPECT_EQ(seen_data, data);
    EXPECT_EQ(cleanups, 1);
    EXPECT_TRUE(logged("3 kt-three partitions found on MTD device parsed"));
    EXPECT_EQ(names(), (std::vector<std::string>{"0:p0", "1:p1", "2:p2"}));
    EXPECT_EQ(mtd_device_unregister(&chip.mtd), 0);

    // Only failures: the first error, and the chip registers as itself.
    static const char *const failing_only[] = {"kt-fail", nullptr};
    EXPECT_EQ(mtd_parse_partitions(&chip.mtd, failing_only, nullptr), -EIO);
    deregister_mtd_parser(&three);
    deregister_mtd_parser(&failing);
}

TEST(mtdpart, after_start_up_the_registry_walks_the_parsers_newest_first)
{
    ready();
    // The order a split walk meets them in: a parser of each type sees its
    // own name before the older ones.
    mtd_part_parser_rec probe = {{}, nullptr, "kt-probe", nullptr, parse_fail, nullptr, split_type_device};
    ASSERT_EQ(register_mtd_parser(&probe), 0);
    std::vector<std::string> order;
    // A new parser goes to the front of the circular list, so probe's next is the newest older
    // parser and its prev is the list head. Stopping at prev visits each older record and never
    // treats the head as one.
    for (list_head *l = probe.link.next; l != probe.link.prev; l = l->next) {
        auto *p = list_entry(l, mtd_part_parser_rec, link);
        // Leaves out names that start like this file's own "kt-" parsers.
        if (p->name[0] != 'k')
            order.push_back(p->name);
    }
    deregister_mtd_parser(&probe);
    EXPECT_EQ(order, (std::vector<std::string>{"ofoldpart", "fixed-partitions", "tplink-fw", "squashfs-split"}));
}

} // namespace
