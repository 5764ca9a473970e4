// Files written as the page cache writes them, on an erased partition and
// appended to in images made by mkfs.jffs2 (with and without sumtool's
// summaries), then read back after a remount of the same flash and
// compared byte for byte with what was written.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <vector>
#include "support/ram_mtd.h"
#include "jffs2/jffs2_held.h"
#include "jffs2/jffs2_patterns.h"
#include "jffs2/jffs2_writer.h"
#include <morvu/string.h>

const char *seam_log();
void seam_log_clear();

namespace {

using jffs2_test::held;

constexpr u32 SECTOR = 0x10000;
// Room for the longest pattern without the collector, which needs the VFS.
constexpr u32 NBLOCKS = 32;

struct medium : jffs2_test::medium {
    explicit medium(ram_mtd &flash) : jffs2_test::medium(&flash.mtd, SECTOR, NBLOCKS) {}
};

std::vector<u8> image(const char *kind)
{
    const bool big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    std::ifstream in(std::string(MORVU_JFFS2_FIXTURES) + "/" + kind + (big_endian ? "-be.img" : "-le.img"),
                     std::ios::binary);
    EXPECT_TRUE(in.good()) << kind;
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where two byte strings first differ, as text for a failure message.
std::string first_difference(const std::string &want, const std::string &got)
{
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i])
        i++;
    return "size " + std::to_string(got.size()) + " of " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(i);
}

class Jffs2Remount : public jffs2_test::flash_test<SECTOR, NBLOCKS> {};

TEST_F(Jffs2Remount, every_pattern_reads_back_as_written_after_a_remount)
{
    // The erased partition gets a new file; an image's file "text" is
    // written on where the image left it.
    const struct {
        const char *name;
        std::vector<u8> bytes;
    } media[] = {{"erased", {}}, {"mkfs.jffs2", image("rtime")}, {"mkfs.jffs2 and sumtool", image("sum")}};
    static u8 buf[jffs2_pattern::PIECE_MAX];
    for (const auto &md : media) {
        for (const auto &p : jffs2_pattern::patterns) {
            SCOPED_TRACE(std::string(md.name) + ": " + p.name);
            std::fill(flash.data.begin(), flash.data.end(), 0xff);
            std::copy(md.bytes.begin(), md.bytes.end(), flash.data.begin());
            u32 ino;
            std::string model;
            {
                medium m(flash);
                ASSERT_EQ(0, m.mount());
                held root(&m.c, 1);
                ASSERT_EQ(0, root.ret);
                std::unique_ptr<held> f;
                if (md.bytes.empty()) {
                    f = std::make_unique<held>(&m.c);
                    ino = jffs2_test::create(&m.c, root, *f, "file");
                } else {
                    ino = root.lookup("text");
                    ASSERT_NE(0u, ino);
                    f = std::make_unique<held>(&m.c, ino);
                    ASSERT_EQ(0, f->ret);
                }
                jffs2_test::file_writer w{&m.c, f->f, md.bytes.empty() ? std::string() : f->data(f->latest.isize)};
                ASSERT_EQ(0, jffs2_pattern::run(
                                 p, (u32)w.model.size(), buf,
                                 [&](u32 pos, const u8 *d, u32 len) {
                                     return w.write(pos, std::string(reinterpret_cast<const char *>(d), len));
                                 },
                                 [&](u32 size) { return w.truncate(size); }));
                model = w.model;
                std::string now(model.size(), '?');
                ASSERT_EQ(0, jffs2_inode_range_read(&m.c, f->f, reinterpret_cast<u8 *>(now.data()), 0,
                                                    (u32)model.size()));
                ASSERT_TRUE(now == model) << "before the remount: " << first_difference(model, now);
                m.check();
            }
            medium again(flash);
            seam_log_clear();
            ASSERT_EQ(0, again.mount());
            held f(&again.c, ino);
            ASSERT_EQ(0, f.ret);
            EXPECT_EQ(model.size(), f.latest.isize);
            std::string back(model.size(), '?');
            EXPECT_EQ(0, jffs2_inode_range_read(&again.c, f.f, reinterpret_cast<u8 *>(back.data()), 0,
                                                (u32)model.size()));
            EXPECT_TRUE(back == model) << first_difference(model, back);
            EXPECT_FALSE(strstr(seam_log(), "CRC")) << seam_log();
            again.check();
        }
    }
}

} // namespace
