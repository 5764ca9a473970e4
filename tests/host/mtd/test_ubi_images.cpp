// Images made by ubinize (with squashfs and UBIFS contents) attach with
// every volume as the tool laid it out, static data reads back byte for
// byte with the CRC check, and the tool's CRC of an input equals the data
// CRC UBI checks; damaged copies of those images attach as the scan rules
// say.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include "mtd/ubi_fixture.h"

namespace {

using namespace ubitest;

std::vector<u8> slurp(const std::string &name)
{
    std::vector<u8> v;
    FILE *f = fopen((std::string(MORVU_UBI_FIXTURES) + "/" + name).c_str(), "rb");
    if (!f)
        return v;
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

u32 tool_crc(const std::string &name)
{
    std::vector<u8> t = slurp(name + ".crc");
    t.push_back(0);
    return (u32)std::stoul(std::string(reinterpret_cast<const char *>(t.data())), nullptr, 16);
}

// The image at the start of a flash of `pebs` erased PEBs.
void load(ram_mtd &flash, const std::string &name)
{
    std::vector<u8> img = slurp(name);
    ASSERT_FALSE(img.empty()) << name;
    ASSERT_LE(img.size(), flash.data.size());
    memcpy(flash.data.data(), img.data(), img.size());
}

std::vector<u8> read_volume(ubi_device *ubi, ubi_volume *vol)
{
    std::vector<u8> all;
    std::vector<u8> buf((size_t)vol->usable_leb_size);
    for (int l = 0; l < vol->used_ebs; l++) {
        const int len = l == vol->used_ebs - 1 ? vol->last_eb_bytes : vol->usable_leb_size;
        EXPECT_EQ(ubi_eba_read_leb(ubi, vol, l, buf.data(), 0, len, 1), 0) << l;
        all.insert(all.end(), buf.begin(), buf.begin() + len);
    }
    return all;
}

int lebs_for(s64 bytes, int usable) { return (int)((bytes + usable - 1) / usable); }

void check_volumes(ram_mtd &flash, bool nand)
{
    seam_log_clear();
    ubi_device *ubi = attach(flash);
    ASSERT_NE(ubi, nullptr) << seam_log();
    EXPECT_TRUE(log_has("scanning is finished"));
    EXPECT_FALSE(log_has("self-check failed"));
    EXPECT_EQ(ubi->image_seq, 305419896);
    EXPECT_EQ(ubi->table_slots, 128);
    EXPECT_EQ(ubi->table_bytes, nand ? 22528 : 22016);
    EXPECT_EQ(ubi->volume_count, 5);
    const int leb = ubi->leb_bytes;
    const std::vector<u8> sq = slurp("rootfs.sqsh"), small = slurp("small.bin");

    ubi_volume *root = ubi->volume_slots[0], *data = ubi->volume_slots[1], *chk = ubi->volume_slots[2],
               *al = ubi->volume_slots[3];
    ASSERT_TRUE(root && data && chk && al);
    EXPECT_STREQ(root->name, "rootfs");
    EXPECT_EQ(root->vol_type, UBI_VOL_STATIC);
    EXPECT_EQ(root->reserved_pebs, lebs_for((s64)sq.size(), leb));
    EXPECT_EQ(root->used_bytes, (s64)sq.size());
    EXPECT_EQ(read_volume(ubi, root), sq);
    EXPECT_FALSE(root->skip_check);

    EXPECT_STREQ(data->name, "data");
    EXPECT_EQ(data->vol_type, UBI_VOL_DYNAMIC);
    EXPECT_EQ(data->reserved_pebs, lebs_for(2 << 20, leb));
    EXPECT_EQ(ubi->autoresize_volume, 1);

    EXPECT_STREQ(chk->name, "check");
    EXPECT_TRUE(chk->skip_check);
    EXPECT_EQ(chk->used_bytes, (s64)small.size());
    EXPECT_EQ(read_volume(ubi, chk), small);
    // The tool's CRC of the input is the data CRC of its only LEB.
    image img(flash);
    const int p = chk->eba_tbl->entries[0].pnum;
    EXPECT_EQ(reinterpret_cast<const ubi_vid_header *>(img.at(p, ubi->vid_hdr_offset))->data_crc.value(),
              tool_crc("small.bin"));

    EXPECT_STREQ(al->name, "aligned");
    EXPECT_EQ(al->alignment, 2048);
    EXPECT_EQ(al->data_pad, leb % 2048);
    EXPECT_EQ(al->usable_leb_size, leb - leb % 2048);

    if (nand) {
        // UBIFS made by its tool: the node magic opens LEB 0.
        const std::vector<u8> fs = slurp("data.ubifs");
        std::vector<u8> buf(4096);
        ASSERT_EQ(ubi_eba_read_leb(ubi, data, 0, buf.data(), 0, 4096, 0), 0);
        EXPECT_EQ(memcmp(buf.data(), fs.data(), 4096), 0);
        EXPECT_EQ(buf[0], 0x31);
        EXPECT_EQ(buf[3], 0x06);
    }
    EXPECT_EQ(ubi_volume_check_data(ubi, 0), 0);
    ASSERT_EQ(run_works(ubi), 0);
    free_device(ubi);
}

TEST(ubi_images, nand_image_of_the_tool)
{
    ram_mtd flash(nand_geo(64));
    load(flash, "nand.img");
    check_volumes(flash, true);
    // The EC headers carry the tool's layout of the PEB.
    const auto *h = reinterpret_cast<const ubi_ec_header *>(flash.data.data());
    EXPECT_EQ(h->vid_hdr_offset.value(), 512u);
    EXPECT_EQ(h->data_offset.value(), 2048u);
    // Attached again after wear levelling wrote its headers.
    check_volumes(flash, true);
}

TEST(ubi_images, nor_image_of_the_tool)
{
    ram_mtd flash(nor_geo(64));
    load(flash, "nor.img");
    const auto *h = reinterpret_cast<const ubi_ec_header *>(flash.data.data());
    EXPECT_EQ(h->vid_hdr_offset.value(), 64u);
    EXPECT_EQ(h->data_offset.value(), 128u);
    check_volumes(flash, false);
}

TEST(ubi_images, one_and_128_volumes)
{
    ram_mtd one(nand_geo(32));
    load(one, "nand-one.img");
    const u32 seq = reinterpret_cast<const ubi_ec_header *>(one.data.data())->image_seq.value();
    EXPECT_NE(seq, 0u);
    ubi_device *ubi = attach(one);
    ASSERT_NE(ubi, nullptr) << seam_log();
    EXPECT_EQ((u32)ubi->image_seq, seq);
    EXPECT_EQ(ubi->volume_count, 2);
    EXPECT_STREQ(ubi->volume_slots[0]->name, "only");
    free_device(ubi);

    ram_mtd many(nand_geo(160));
    load(many, "nand-many.img");
    ubi = attach(many);
    ASSERT_NE(ubi, nullptr) << seam_log();
    EXPECT_EQ(ubi->volume_count, 129);
    for (int i = 0; i < 128; i++) {
        ASSERT_NE(ubi->volume_slots[i], nullptr) << i;
        EXPECT_EQ(std::string(ubi->volume_slots[i]->name), "vol" + std::to_string(i));
        EXPECT_EQ(ubi->volume_slots[i]->reserved_pebs, 1);
    }
    free_device(ubi);
}

TEST(ubi_images, damaged_copies)
{
    struct row {
        const char *file, *text;
    } rows[] = {
        {"bad-ec-crc.img", "valid VID header but corrupted EC header at PEB 3"},
        {"cut.img", "scanning is finished"},
        {"eof.img", "UBI: EOF marker found, PEBs from 5 will be erased"},
        {"dup-leb.img", "scanning is finished"},
        {"bad-table.img", "volume table copy #1 is corrupted"},
    };
    const std::vector<u8> sq = slurp("rootfs.sqsh");
    for (const row &r : rows) {
        ram_mtd flash(nand_geo(64));
        load(flash, r.file);
        seam_log_clear();
        ubi_device *ubi = attach(flash);
        ASSERT_NE(ubi, nullptr) << r.file << "\n" << seam_log();
        EXPECT_TRUE(log_has(r.text)) << r.file;
        ubi_volume *root = ubi->volume_slots[0];
        // The root file system survives each of these.
        EXPECT_EQ(read_volume(ubi, root), sq) << r.file;
        if (!strcmp(r.file, "dup-leb.img")) {
            EXPECT_EQ(root->eba_tbl->entries[0].pnum, 18); // the newer copy
        }
        if (!strcmp(r.file, "eof.img") || !strcmp(r.file, "cut.img")) {
            EXPECT_EQ(ubi->volume_slots[2]->used_ebs, 0); // its only LEB is gone
        }
        if (!strcmp(r.file, "bad-table.img")) {
            EXPECT_TRUE(log_has("volume table was restored"));
        }
        ASSERT_EQ(run_works(ubi), 0);
        free_device(ubi);
        // Attached again, nothing is left to repair.
        seam_log_clear();
        ubi = attach(flash);
        ASSERT_NE(ubi, nullptr) << r.file;
        EXPECT_FALSE(log_has("corrupted")) << r.file << seam_log();
        free_device(ubi);
    }
}

} // namespace
