// The parsers over images made by sfdisk, sgdisk, parted, fdisk and
// mkfs.vfat: every slot found equals the tool's own reading, stored beside
// the image when the fixtures were made.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_block.h"
#include "support/pa_fixture.h"
#include "../../../block/partitions/check.h"

namespace {

std::string fixture_path(const std::string &name) { return std::string(MORVU_BLOCK_FIXTURES) + "/" + name; }

std::string slurp(const std::string &name)
{
    std::ifstream f(fixture_path(name), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct found {
    u64 from, size;
    std::string uuid, name;
    int flags;
};

struct tool_images : ::testing::Test {
    pa_memory mem;
    void SetUp() override
    {
        mem.setup(16);
        gpt_forced = false;
    }
    void TearDown() override { gpt_forced = false; }

    // Slots 1.. of a scan of the image: number -> what the parser filled.
    std::map<int, found> scan(const std::string &image, unsigned lbs, int *answer, std::string *line,
                              bool forced = false, int limit = 16)
    {
        const std::string bytes = slurp(image);
        EXPECT_FALSE(bytes.empty()) << image;
        std::vector<part_slot> slots((size_t)limit);
        static char log[4096];
        log[0] = 0;
        part_scan_state st{};
        st.slots = slots.data();
        st.limit = limit;
        st.log_line = log;
        memcpy(st.name, "p", 2); // the partition-name stem of "ktd0"
        seam_scan_image_set((const u8 *)bytes.data(), bytes.size(), bytes.size() / 512, lbs);
        gpt_forced = forced;
        *answer = part_table_recognise(&st);
        gpt_forced = false;
        *line = log;
        std::map<int, found> out;
        for (int n = 1; n < limit; n++) {
            const part_slot &s = slots[(size_t)n];
            if (!s.size)
                continue;
            out[n] = {s.from, s.size, s.has_info ? s.info.uuid : "", s.has_info ? s.info.volname : "", s.flags};
        }
        return out;
    }
};

// The number after KEY at or past *at, moving *at past it; -1 if none.
long long number_after(const std::string &text, const std::string &key, size_t *at)
{
    size_t p = text.find(key, *at);
    if (p == std::string::npos)
        return -1;
    p += key.size();
    size_t e = p;
    while (e < text.size() && text[e] >= '0' && text[e] <= '9')
        e++;
    *at = e;
    return e > p ? std::stoll(text.substr(p, e - p)) : -1;
}

// sfdisk --json: "node": "IMGN", "start": S, "size": Z per partition.
std::map<int, std::pair<u64, u64>> sfdisk_reading(const std::string &json, const std::string &image)
{
    std::map<int, std::pair<u64, u64>> out;
    size_t at = 0;
    for (;;) {
        const long long n = number_after(json, "\"node\": \"" + image, &at);
        if (n < 0)
            break;
        const long long start = number_after(json, "\"start\": ", &at);
        const long long size = number_after(json, "\"size\": ", &at);
        out[(int)n] = {(u64)start, (u64)size};
    }
    return out;
}

// fdisk -l with 4096-byte sectors: "IMGN  start end sectors ..." in its units.
std::map<int, std::pair<u64, u64>> fdisk_reading(const std::string &text, const std::string &image)
{
    std::map<int, std::pair<u64, u64>> out;
    std::istringstream lines(text);
    std::string l;
    while (std::getline(lines, l)) {
        if (l.compare(0, image.size(), image) || l.size() == image.size() || l[image.size()] < '0' ||
            l[image.size()] > '9')
            continue;
        std::istringstream f(l.substr(image.size()));
        int n;
        u64 start, end, sectors;
        if (f >> n >> start >> end >> sectors)
            out[n] = {start, sectors};
    }
    return out;
}

// "KEY VALUE" on a line of sgdisk -i: the value up to the end of the line.
std::string line_value(const std::string &text, const std::string &key)
{
    size_t p = text.find(key);
    if (p == std::string::npos)
        return "";
    p += key.size();
    return text.substr(p, text.find('\n', p) - p);
}

TEST_F(tool_images, msdos_tables_equal_the_sfdisk_reading_extended_entries_as_stubs)
{
    struct {
        const char *image;
        const char *line;
        const char *label; // the disk signature, as in the uuids
        int raid_slot;
    } cases[] = {
        {"msdos", " p1 p2 < p5 p6 >\n", "12345678", 0},
        {"msdos-ids", " p1 p2[DM] p3[EZD]\n", "0badcafe", 1},
        {"parted-0f", " p1 p2 < p5 >\n", "0f0f0f0f", 0},
    };
    for (const auto &c : cases) {
        int r = 0;
        std::string line;
        auto got = scan(std::string(c.image) + ".img", 512, &r, &line);
        EXPECT_EQ(r, 1) << c.image;
        EXPECT_EQ(line, c.line) << c.image;
        auto want = sfdisk_reading(slurp(std::string(c.image) + ".sfdisk.json"), std::string(c.image) + ".img");
        ASSERT_FALSE(want.empty()) << c.image;
        EXPECT_EQ(got.size(), want.size()) << c.image;
        for (const auto &[n, w] : want) {
            ASSERT_TRUE(got.count(n)) << c.image << " p" << n;
            EXPECT_EQ(got[n].from, w.first) << c.image << " p" << n;
            // An extended entry is a stub of one kilobyte over its first sectors.
            const bool extended = line.find('<') != std::string::npos && n == 2;
            EXPECT_EQ(got[n].size, extended ? 2u : w.second) << c.image << " p" << n;
            // Data partitions carry the disk signature and their number.
            std::ostringstream uuid;
            if (!extended)
                uuid << c.label << "-" << std::hex << std::setw(2) << std::setfill('0') << n;
            EXPECT_EQ(got[n].uuid, uuid.str()) << c.image << " p" << n;
            EXPECT_EQ(got[n].flags, n == c.raid_slot ? 1 : 0) << c.image << " p" << n;
        }
    }
}

TEST_F(tool_images, gpt_slots_equal_the_sgdisk_reading_with_names_and_guids)
{
    int r = 0;
    std::string line;
    auto got = scan("gpt.img", 512, &r, &line);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(line, " p1 p2\n");
    ASSERT_EQ(got.size(), 2u);
    for (int n : {1, 2}) {
        const std::string text = slurp("gpt.sgdisk-" + std::to_string(n) + ".txt");
        size_t at = 0;
        const long long first = number_after(text, "First sector: ", &at);
        const long long last = number_after(text, "Last sector: ", &at);
        ASSERT_GT(first, 0) << text;
        ASSERT_GT(last, first) << text;
        std::string guid = line_value(text, "Partition unique GUID: ");
        for (char &ch : guid)
            if (ch >= 'A' && ch <= 'Z')
                ch = (char)(ch - 'A' + 'a');
        std::string name = line_value(text, "Partition name: '");
        ASSERT_FALSE(name.empty()) << text;
        name.pop_back(); // the closing quote
        EXPECT_EQ(got[n].from, (u64)first) << n;
        EXPECT_EQ(got[n].size, (u64)(last - first + 1)) << n;
        EXPECT_EQ(got[n].uuid, guid) << n;
        EXPECT_EQ(got[n].name, name) << n;
        // The RAID type marks the slot.
        EXPECT_EQ(got[n].flags, text.find("Linux RAID") != std::string::npos ? 1 : 0) << n;
    }
}

TEST_F(tool_images, four_kilobyte_tables_give_eight_sectors_per_block)
{
    for (const char *image : {"gpt-4k", "msdos-4k"}) {
        int r = 0;
        std::string line;
        auto got = scan(std::string(image) + ".img", 4096, &r, &line);
        EXPECT_EQ(r, 1) << image;
        auto want = fdisk_reading(slurp(std::string(image) + ".fdisk.txt"), std::string(image) + ".img");
        ASSERT_FALSE(want.empty()) << image;
        EXPECT_EQ(got.size(), want.size()) << image;
        for (const auto &[n, w] : want) {
            EXPECT_EQ(got[n].from, w.first * 8) << image << " p" << n;
            // The MS-DOS extended entry: a stub of one 4096-byte block.
            const bool extended = std::string(image) == "msdos-4k" && n == 2;
            EXPECT_EQ(got[n].size, extended ? 8u : w.second * 8) << image << " p" << n;
        }
    }
}

TEST_F(tool_images, a_fat_boot_sector_is_no_table_and_a_copy_to_a_larger_disk_uses_the_primary)
{
    int r = 0;
    std::string line;
    auto got = scan("fat.img", 512, &r, &line);
    EXPECT_EQ(r, 1) << "a boot sector the MS-DOS parser takes as its own";
    EXPECT_TRUE(got.empty());

    seam_log_clear();
    got = scan("gpt-8m.img", 512, &r, &line);
    EXPECT_EQ(r, 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[2].from, 4096u);
    const std::string log = seam_log();
    const char *order[] = {"GPT:Primary header thinks Alt. header is not at the end of the disk.",
                           "GPT:8191 != 16383", "GPT:Alternate GPT header not at the end of the disk.",
                           "GPT:8191 != 16383", "GPT: Use GNU Parted to correct GPT errors."};
    size_t at = 0;
    for (const char *want : order) {
        at = log.find(want, at);
        ASSERT_NE(at, std::string::npos) << want << "\n" << log;
        at += std::string(want).size();
    }
}

TEST_F(tool_images, truncated_images_keep_what_lies_inside_the_disk)
{
    int r = 0;
    std::string line;
    // The logical chain runs past the 4 MiB: p5 stays, the next link is gone.
    auto got = scan("msdos-chain-cut.img", 512, &r, &line);
    EXPECT_EQ(r, 1);
    ASSERT_TRUE(got.count(5));
    EXPECT_EQ(got[5].from, 4160u);
    EXPECT_FALSE(got.count(6));
    // p2 of 6144 sectors from 4096 is left to the scan to clip.
    got = scan("msdos-p2-cut.img", 512, &r, &line);
    EXPECT_EQ(r, 1);
    ASSERT_TRUE(got.count(2));
    EXPECT_EQ(got[2].from, 4096u);
    EXPECT_EQ(got[2].size, 6144u);
}

// Damaged copies of the tool images: each a clear answer, no slot outside
// the disk; where the alternate GPT is intact, "gpt" finds the same slots.
TEST_F(tool_images, damaged_copies_answer_clearly)
{
    struct {
        const char *image;
        int plain, forced; // the number of slots found without and with "gpt"
    } cases[] = {
        {"gpt-bad-header-crc", 0, 2}, {"gpt-bad-array-crc", 0, 2}, {"gpt-huge-array", 0, 2},
        {"gpt-both-bad", 0, 0},       {"msdos-no-signature", 0, 0}, {"msdos-bad-boot-flag", 0, 0},
        {"msdos-ebr-loop", -1, -1},
    };
    for (const auto &c : cases) {
        for (bool forced : {false, true}) {
            int r = 0;
            std::string line;
            auto got = scan(std::string(c.image) + ".img", 512, &r, &line, forced);
            EXPECT_GE(r, 0) << c.image;
            const int want = forced ? c.forced : c.plain;
            if (want >= 0) {
                EXPECT_EQ((int)got.size(), want) << c.image << (forced ? " with gpt" : "");
            }
            for (const auto &[n, s] : got)
                EXPECT_LE(s.from + s.size, 8192u) << c.image << " p" << n;
            if (want == 2) {
                EXPECT_EQ(got[1].name, "rootfs") << c.image;
                EXPECT_EQ(got[2].from, 4096u) << c.image;
            }
        }
    }
}

} // namespace
