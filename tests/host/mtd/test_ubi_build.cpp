// The UBI device table and attach: the "ubi.mtd" parameter and its byte
// counts, the geometry derived from the MTD device, the attach refusals and
// unwinding, the device's sysfs view, and detaching.
#include <gtest/gtest.h>
#include "mtd/ubi_device_fixture.h"

namespace {

using namespace ubitest;

// The parameter table as a test leaves it: empty.
struct params_reset {
    // The count is global, so it is cleared on the way in, against entries of an earlier test, and
    // on the way out, which also runs when an ASSERT returns early. Only the count goes back to
    // zero; the entries keep their old contents.
    params_reset() { ubi_attach_param_count = 0; }
    ~params_reset() { ubi_attach_param_count = 0; }
};

TEST(ubi_build, byte_counts_take_a_base_and_one_binary_suffix)
{
    // A leading 0 selects octal, so "010" is 8 while "08" has no valid digit after the prefix. The
    // suffix is a single upper-case K, M or G. Results must stay below INT_MAX: "2147483647" is
    // itself refused, "2G" is 2^31, and "4096M" is 2^32, which would wrap to 0 in 32 bits if the
    // product were not checked.
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"2048", 2048},     {"0x800", 2048},     {"010", 8},         {"1K", 1024},
        {"2M", 2 << 20},    {"1G", 1 << 30},     {"1KiB", -EINVAL},  {"1k", -EINVAL},
        {"", -EINVAL},      {"K", -EINVAL},      {"12x", -EINVAL},   {"2147483647", -EINVAL},
        {"2G", -EINVAL},    {"4096M", -EINVAL},  {"08", -EINVAL},
    };
    for (auto &c : cases) {
        // Cleared for each row, so that a message found below belongs to this text and not to an
        // earlier refusal.
        seam_log_clear();
        EXPECT_EQ(ubi_bytes_parse(c.text), c.want) << c.text;
        if (c.want < 0) {
            const std::string line = std::string("UBI error: incorrect bytes count: \"") + c.text + "\"";
            EXPECT_TRUE(ubitest::log_has(line.c_str())) << c.text;
        }
    }
}

TEST(ubi_build, the_mtd_parameter_fills_one_entry_per_value)
{
    ubi_ready();
    params_reset reset;
    // The fields are name, VID header offset, max_beb_per1024 and ubi_num, in that order. The name
    // stays a string even when it looks like a number.
    ASSERT_EQ(ubi_mtd_param_set("2,2048,25,1", nullptr), 0);
    ASSERT_EQ(ubi_attach_param_count, 1);
    EXPECT_STREQ(ubi_attach_params[0].mtd_name, "2");
    EXPECT_EQ(ubi_attach_params[0].vid_hdr_offs, 2048);
    EXPECT_EQ(ubi_attach_params[0].max_beb_per1024, 25);
    EXPECT_EQ(ubi_attach_params[0].ubi_num, 1);

    // With only a name given, the offset and the reserve become 0, but ubi_num becomes -1, because
    // 0 is a valid device number.
    ASSERT_EQ(ubi_mtd_param_set("ubi\n", nullptr), 0);
    EXPECT_STREQ(ubi_attach_params[1].mtd_name, "ubi") << "one trailing newline is dropped";
    EXPECT_EQ(ubi_attach_params[1].vid_hdr_offs, 0);
    EXPECT_EQ(ubi_attach_params[1].max_beb_per1024, 0);
    EXPECT_EQ(ubi_attach_params[1].ubi_num, -1);

    seam_log_clear();
    // An empty value counts as success so that it does not fail the caller, yet it takes no slot:
    // the count is still 2.
    EXPECT_EQ(ubi_mtd_param_set("", nullptr), 0);
    EXPECT_TRUE(ubitest::log_has("UBI warning: empty 'mtd=' parameter - ignored"));
    EXPECT_EQ(ubi_attach_param_count, 2);
}

TEST(ubi_build, bad_mtd_parameter_values_are_refused_and_leave_the_table)
{
    ubi_ready();
    params_reset reset;
    // These two lengths sit on either side of the limit: the maximum of 64 includes the
    // terminating zero, so 63 characters fit and 64 do not.
    const std::string long63(63, 'a'), long64(64, 'a');
    struct {
        const char *val;
        const char *message;
    } cases[] = {
        {"a,1,2,3,4", "UBI error: too many arguments at \"a,1,2,3,4\""},
        {"a,1k", "UBI error: incorrect bytes count: \"1k\""},
        {"a,2048,x", "UBI error: bad value for max_beb_per1024 parameter: x"},
        {"a,2048,20,1z", "UBI error: bad value for ubi_num parameter: 1z"},
        {long64.c_str(), "is too long, max. is 64"},
    };
    for (auto &c : cases) {
        seam_log_clear();
        EXPECT_EQ(ubi_mtd_param_set(c.val, nullptr), -EINVAL) << c.val;
        EXPECT_TRUE(ubitest::log_has(c.message)) << c.val;
        // Each row fails at a different field, some after the name was already accepted. The count
        // must still be 0, so a half-parsed value never becomes an entry.
        EXPECT_EQ(ubi_attach_param_count, 0) << c.val;
    }
    EXPECT_EQ(ubi_mtd_param_set(nullptr, nullptr), -EINVAL);
    EXPECT_EQ(ubi_mtd_param_set(long63.c_str(), nullptr), 0) << "63 characters fit";

    // Starts at 1 because the 63-character name already took slot 0; 31 more entries fill the
    // table of 32, and the next call must fail.
    for (int i = 1; i < UBI_MAX_DEVICES; i++)
        ASSERT_EQ(ubi_mtd_param_set("x", nullptr), 0);
    seam_log_clear();
    EXPECT_EQ(ubi_mtd_param_set("x", nullptr), -EINVAL);
    EXPECT_TRUE(ubitest::log_has("UBI error: too many parameters, max. is 32"));
    EXPECT_EQ(ubi_attach_param_count, UBI_MAX_DEVICES);
}

// io_init over a bare record on a chip that is not registered.
struct geometry_case {
    const char *what;
    ram_mtd_geometry geo;
    int vid_hdr_offset;
    // When this is not 0 the three offsets below are not compared, so refused rows just carry
    // zeros there.
    int want_err;
    // The expected VID header offset, the same offset rounded down to the header write unit, and
    // the start of the data.
    int vid, vid_aligned, data;
};

TEST(ubi_build, io_init_derives_the_header_and_data_offsets)
{
    ram_mtd_geometry no_sub = nand_geo();
    // Without sub-pages the smallest header write is the whole 2048-byte unit, which pushes the
    // VID header from 512 to 2048 and the data from 2048 to 4096.
    no_sub.subpage_shift = 0;
    ram_mtd_geometry odd_buffer = nand_geo();
    // 3072 is one and a half write units, so the buffer fails the power-of-two rule while the
    // write unit itself is fine.
    odd_buffer.write_buffer_size = 3072;
    ram_mtd_geometry odd_write = nand_geo();
    odd_write.writesize = 1536;
    odd_write.write_buffer_size = 1536;
    odd_write.subpage_shift = 0;
    // An offset of 0 asks for the default. For NAND, the 64-byte EC header rounds up to 512, and
    // 512 + 64 rounds up to 2048 for the data. An offset of 1032 lies 8 bytes into the sub-page at
    // 1024, which is allowed; 514 has a shift of 2, which is not a multiple of 4. At 976 the shift
    // is 464, and 464 + 64 = 528 runs past the 512-byte sub-page.
    const geometry_case cases[] = {
        {"NAND with 512-byte sub-pages", nand_geo(), 0, 0, 512, 512, 2048},
        {"NAND without sub-pages", no_sub, 0, 0, 2048, 2048, 4096},
        {"NOR with byte writes", nor_geo(), 0, 0, 64, 64, 128},
        {"a VID offset inside a sub-page", nand_geo(), 1024 + 8, 0, 1032, 1024, 2048},
        {"a VID shift of 2", nand_geo(), 514, -EINVAL, 0, 0, 0},
        {"a VID header running past its unit", nand_geo(), 512 + 464, -EINVAL, 0, 0, 0},
        {"a VID offset below the EC header", nor_geo(), 32, -EINVAL, 0, 0, 0},
        {"a write buffer not a power of two", odd_buffer, 0, -EINVAL, 0, 0, 0},
        {"a write unit not a power of two", odd_write, 0, -EINVAL, 0, 0, 0},
    };
    for (const auto &c : cases) {
        ram_mtd flash(c.geo);
        ubi_device *ubi = ubi_alloc_device(&flash.mtd, 0, c.vid_hdr_offset);
        seam_log_clear();
        EXPECT_EQ(ubi_io_init(ubi, 20), c.want_err) << c.what;
        if (!c.want_err) {
            EXPECT_EQ(ubi->vid_hdr_offset, c.vid) << c.what;
            EXPECT_EQ(ubi->vid_hdr_unit_offset, c.vid_aligned) << c.what;
            EXPECT_EQ(ubi->leb_data_offset, c.data) << c.what;
            EXPECT_EQ(ubi->leb_bytes, ubi->peb_bytes - c.data) << c.what;
            EXPECT_EQ(ubi->ro_mode, 0) << c.what;
        }
        // Runs for refused rows as well: a failed ubi_io_init leaves the record with the caller,
        // who still has to drop it.
        put_device(&ubi->device_obj);
    }
    // The table only shows -EINVAL, which several checks return. This repeat pins the reason: 514
    // - 512 = 2.
    ram_mtd flash(nand_geo());
    ubi_device *ubi = ubi_alloc_device(&flash.mtd, 0, 514);
    seam_log_clear();
    EXPECT_EQ(ubi_io_init(ubi, 20), -EINVAL);
    EXPECT_TRUE(ubitest::log_has("unaligned VID header shift 2"));
    put_device(&ubi->device_obj);
}

TEST(ubi_build, a_write_protected_or_single_unit_flash_attaches_read_only)
{
    ram_mtd_geometry ro = nand_geo();
    // Clearing the flags removes the writable bit. The result is still 0: the device is usable,
    // but ro_mode is set.
    ro.flags = 0;
    ram_mtd flash(ro);
    ubi_device *ubi = ubi_alloc_device(&flash.mtd, 0, 0);
    seam_log_clear();
    EXPECT_EQ(ubi_io_init(ubi, 20), 0);
    EXPECT_EQ(ubi->ro_mode, 1);
    EXPECT_TRUE(ubitest::log_has("is write-protected, attach in read-only mode"));
    put_device(&ubi->device_obj);

    // Both headers inside one 2048-byte unit that cannot be split.
    ram_mtd_geometry one = nand_geo();
    one.subpage_shift = 0;
    ram_mtd flash2(one);
    // Offset 64 puts the VID header right behind the EC header. Its shift of 64 passes the
    // alignment check, so the only consequence is read-only mode, because the two headers cannot
    // be written separately.
    ubi = ubi_alloc_device(&flash2.mtd, 0, 64);
    seam_log_clear();
    EXPECT_EQ(ubi_io_init(ubi, 20), 0);
    EXPECT_EQ(ubi->ro_mode, 1);
    EXPECT_TRUE(ubitest::log_has("EC and VID headers are in the same minimal I/O unit, switch to read-only mode"));
    put_device(&ubi->device_obj);
}

TEST(ubi_build, the_bad_peb_ceiling_counts_the_whole_chip_rounded_up)
{
    // Small PEBs keep the chips small; only the PEB counts matter.
    auto chip = [](int pebs) {
        ram_mtd_geometry g = nand_geo();
        g.erasesize = 16 << 10;
        g.size = (u64)pebs * g.erasesize;
        return g;
    };
    struct {
        // The ceiling is chip_pebs * per1024 / 1024, rounded up. The first row gives 2048 * 20 /
        // 1024 = 40 although the partition has only 1024 PEBs, since all the bad blocks of the
        // chip might fall into it. 1000 * 20 / 1024 is 19.5 and becomes 20; 64 * 20 / 1024 is 1.25
        // and becomes 2. In the fourth row the ceiling, 750, even exceeds the 500 PEBs of the
        // partition.
        int chip_pebs, part_pebs, per1024, want;
    } cases[] = {
        {2048, 1024, 20, 40}, {1000, 1000, 20, 20}, {1024, 1024, 20, 20}, {1000, 500, 768, 750}, {64, 64, 20, 2},
    };
    for (auto &c : cases) {
        ram_mtd master(chip(c.chip_pebs));
        mtd_device part = master.mtd;
        // The parent link is what leads from the partition to the size of the whole chip;
        // peb_total still follows the partition's own size.
        part.parent = &master.mtd;
        part.size = (u64)c.part_pebs * master.mtd.erasesize;
        // The partition has no query of its own, yet the expected ceilings stay above zero, unlike
        // the NOR chip at the end.
        part.block_isbad_fn = nullptr;
        ubi_device *ubi = ubi_alloc_device(&part, 0, 0);
        ASSERT_EQ(ubi_io_init(ubi, c.per1024), 0);
        EXPECT_EQ(ubi->peb_total, c.part_pebs);
        EXPECT_EQ(ubi->bad_peb_ceiling, c.want) << c.chip_pebs << " PEBs, " << c.per1024 << " per 1024";
        put_device(&ubi->device_obj);
    }
    ram_mtd nor(nor_geo());
    ubi_device *ubi = ubi_alloc_device(&nor.mtd, 0, 0);
    ASSERT_EQ(ubi_io_init(ubi, 20), 0);
    EXPECT_EQ(ubi->may_have_bad, 0u);
    EXPECT_EQ(ubi->bad_peb_ceiling, 0) << "no bad-block query: no reserve";
    put_device(&ubi->device_obj);
}

TEST(ubi_build, attach_refuses_bad_arguments_and_unwinds_a_late_failure)
{
    ubi_rig rig;
    // A valid image is needed for the last attach of this test, which must get through the scan
    // before it fails.
    rig.img.format({{0, image::record(4, "data")}});
    // Each row is just outside a limit: 768 per 1024 is still accepted in the ceiling test, device
    // numbers end at 31, and -1 is the request for an automatic number, so -2 is the first bad
    // negative one.
    struct {
        int ubi_num, per1024;
        int want;
    } bad[] = {{0, 769, -EINVAL}, {0, -1, -EINVAL}, {32, 0, -EINVAL}, {-2, 0, -EINVAL}};
    for (auto &c : bad)
        EXPECT_EQ(ubi_attach_mtd(&rig.flash.mtd, c.ubi_num, 0, c.per1024), c.want) << c.ubi_num << "/" << c.per1024;

    // Saved because the type is overwritten twice below, and the late failure can only be reached
    // with the real one.
    const u8 type = rig.flash.mtd.type;
    rig.flash.mtd.type = mtd_type_ubi;
    seam_log_clear();
    EXPECT_EQ(ubi_attach_mtd(&rig.flash.mtd, -1, 0, 0), -EINVAL);
    EXPECT_TRUE(ubitest::log_has("it is already emulated on top of UBI"));
    rig.flash.mtd.type = mtd_type_mlc_nand;
    EXPECT_EQ(ubi_attach_mtd(&rig.flash.mtd, -1, 0, 0), -EINVAL);
    EXPECT_TRUE(ubitest::log_has("MLC NAND is not supported"));
    rig.flash.mtd.type = type;

    // The host gives no threads: the attach gets to its last step and
    // takes everything down again.
    const std::vector<u8> before = rig.flash.data;
    seam_log_clear();
    // Error -11 is -EAGAIN, passed up unchanged from the thread creation. The number 3 is asked
    // for explicitly so that the thread name, table slot and sysfs path are known.
    EXPECT_EQ(ubi_attach_mtd(&rig.flash.mtd, 3, 0, 0), -EAGAIN);
    EXPECT_TRUE(ubitest::log_has("cannot spawn \"ubi_bgt3d\", error -11"));
    EXPECT_EQ(ubi_devices_table[3], nullptr);
    // sysfs_read answers with a text starting with "error" when the file cannot be read, which
    // here means that the device's directory is gone.
    EXPECT_EQ(sysfs_read("devices/virtual/ubi/ubi3/eraseblock_size").substr(0, 5), "error");
    EXPECT_TRUE(rig.flash.data == before) << "a formatted flash is only read";
}

TEST(ubi_build, an_attached_device_shows_its_geometry_and_refuses_a_second_attach)
{
    ubi_rig rig;
    rig.img.format({{0, image::record(4, "data")}, {1, image::record(2, "st", UBI_HDR_VOL_STATIC)}});
    ASSERT_EQ(rig.up(), 0);
    EXPECT_EQ(sysfs_read("class/ubi/version"), "1\n");
    // 129024 is a 128 KiB PEB less the 2048 bytes in front of the data.
    EXPECT_EQ(rig.attr("eraseblock_size"), "129024\n");
    EXPECT_EQ(rig.attr("min_io_size"), "2048\n");
    // Only user volumes are counted here; the internal layout volume is left out.
    EXPECT_EQ(rig.attr("volumes_count"), "2\n");
    EXPECT_EQ(rig.attr("max_vol_count"), "128\n");
    EXPECT_EQ(rig.attr("total_eraseblocks"), "64\n");
    EXPECT_EQ(rig.attr("bgt_enabled"), "1\n");
    EXPECT_EQ(rig.attr("ro_mode"), "0\n");
    EXPECT_EQ(rig.attr("mtd_num"), std::to_string(rig.flash.mtd.index) + "\n");
    EXPECT_EQ(rig.attr("reserved_for_bad"), "2\n");
    EXPECT_EQ(std::stoi(rig.attr("avail_eraseblocks")), rig.ubi->available_pebs);
    EXPECT_EQ(rig.vol_attr(0, "type"), "dynamic\n");
    EXPECT_EQ(rig.vol_attr(1, "type"), "static\n");
    EXPECT_EQ(rig.vol_attr(0, "name"), "data\n");
    EXPECT_EQ(rig.vol_attr(0, "reserved_ebs"), "4\n");
    EXPECT_EQ(rig.vol_attr(0, "usable_eb_size"), "129024\n");
    // A dynamic volume reports its full reserved capacity, 4 * 129024 = 516096 bytes, whereas a
    // static one reports the bytes stored in it, which is 0 as nothing was written.
    EXPECT_EQ(rig.vol_attr(0, "data_bytes"), std::to_string(4 * 129024) + "\n");
    EXPECT_EQ(rig.vol_attr(1, "data_bytes"), "0\n");
    EXPECT_EQ(rig.vol_attr(0, "upd_marker"), "0\n");
    EXPECT_EQ(rig.vol_attr(0, "alignment"), "1\n");
    EXPECT_EQ(rig.vol_attr(0, "corrupted"), "0\n");
    // A volume's minor is its id plus one, since minor 0 is the device itself; volume 1 therefore
    // shows 2.
    EXPECT_EQ(sysfs_read("devices/virtual/ubi/ubi0/ubi0_1/dev"),
              std::to_string(MAJOR(rig.ubi->char_dev.dev)) + ":2\n");

    seam_log_clear();
    // The automatic number rules out a clash of device numbers, so the refusal can only come from
    // the MTD device being in use.
    EXPECT_EQ(ubi_attach_mtd(&rig.flash.mtd, -1, 0, 0), -EEXIST);
    char line[64];
    snprintf(line, sizeof(line), "ubi: mtd%d is already attached to ubi0", rig.flash.mtd.index);
    EXPECT_TRUE(ubitest::log_has(line));
    EXPECT_EQ(ubi_devices_table[0], rig.ubi) << "the first attach is unaffected";

    EXPECT_EQ(ubi_num_of_major((int)MAJOR(rig.ubi->char_dev.dev)), 0);
    ubi_device *by_major = ubi_get_by_major((int)MAJOR(rig.ubi->char_dev.dev));
    EXPECT_EQ(by_major, rig.ubi);
    // ubi_get_by_major took this reference and ubi_device_put must return it. A count of exactly 1
    // also shows that ubi_num_of_major took none.
    EXPECT_EQ(rig.ubi->device_refs, 1);
    ubi_device_put(by_major);
    EXPECT_EQ(ubi_num_of_major(1), -ENODEV);
}

TEST(ubi_build, the_auto_resize_volume_takes_every_available_peb)
{
    ubi_rig rig;
    rig.img.format({{0, image::record(2, "fixed")}, {1, image::record(1, "data", UBI_HDR_VOL_DYNAMIC,
                                                                       UBI_VTBL_FLAG_AUTORESIZE)}});
    seam_log_clear();
    ASSERT_EQ(rig.up(), 0);
    EXPECT_EQ(rig.ubi->available_pebs, 0);
    // Read back rather than fixed, because the size depends on what the reserves leave over. The
    // log, the volume record and the volume table must all agree on it.
    const int grown = rig.ubi->volume_slots[1]->reserved_pebs;
    char line[80];
    snprintf(line, sizeof(line), "volume 1 (\"data\") re-sized from 1 to %d LEBs", grown);
    EXPECT_TRUE(ubitest::log_has(line));
    // The flag is used up by the resize; left set, it would ask for another one at the next
    // attach.
    EXPECT_EQ(rig.ubi->volume_table[1].record_flags & UBI_VTBL_FLAG_AUTORESIZE, 0);
    EXPECT_EQ((int)rig.ubi->volume_table[1].reserved_pebs.value(), grown);
}

TEST(ubi_build, detach_waits_for_users_unless_forced)
{
    ubi_rig rig;
    rig.img.format({{0, image::record(4, "data")}});
    ASSERT_EQ(rig.up(), 0);
    ubi_volume_desc *d = ubi_open_volume(0, 0, UBI_OPEN_READ);
    ASSERT_FALSE(IS_ERR(d));
    // The open descriptor keeps the device busy. The refusal must come before any teardown, so the
    // table entry is checked next.
    EXPECT_EQ(ubi_detach_mtd_dev(0, 0), -EBUSY);
    EXPECT_EQ(ubi_devices_table[0], rig.ubi);
    // 5 is a valid number with no device behind it and -1 is out of range; both get the same
    // error.
    EXPECT_EQ(ubi_detach_mtd_dev(5, 0), -EINVAL);
    EXPECT_EQ(ubi_detach_mtd_dev(-1, 0), -EINVAL);
    // Must come before the second detach, which succeeds only once the last user is gone.
    ubi_close_volume(d);
    seam_log_clear();
    EXPECT_EQ(ubi_detach_mtd_dev(0, 0), 0);
    EXPECT_TRUE(ubitest::log_has(("mtd" + std::to_string(rig.flash.mtd.index) + " is detached").c_str()));
    EXPECT_EQ(ubi_devices_table[0], nullptr);
    EXPECT_EQ(sysfs_read("devices/virtual/ubi/ubi0/eraseblock_size").substr(0, 5), "error");
    EXPECT_EQ(rig.flash.mtd.use_count, 0) << "the MTD device's use went with the device";
}

} // namespace
