// What the UBIFS tests share: a file system record over a fake volume,
// fixture images made by mkfs.ubifs, and node builders.
#pragma once
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "geometry.h"
#include "seam/seam.h"
#include <morvu/crc32.h>
#include <morvu/slab.h>

inline std::vector<u8> ubifs_read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

inline std::string ubifs_fixture(const char *name) { return std::string(MORVU_UBIFS_FIXTURES) + "/" + name; }

// One file system record over one fake volume; freed with the test.
struct ubifs_test_fs {
    fake_ubi_volume vol;
    ubifs_fs_info *c;

    ubifs_test_fs(int leb_cnt, int leb_size, int min_io, int max_write)
        : vol(leb_cnt, leb_size, min_io, max_write),
          c(static_cast<ubifs_fs_info *>(calloc(1, sizeof(ubifs_fs_info))))
    {
        // Write-buffer timers need empty timer bases.
        hrtimer_boot_init();
        ubifs_test_early_geometry(c, &vol);
    }
    ~ubifs_test_fs()
    {
        EXPECT_EQ(std::string(seam_log()).find("UBIFS assert failed"), std::string::npos) << seam_log();
        ubifs_test_release(c);
        free(c);
    }
    ubifs_test_fs(const ubifs_test_fs &) = delete;
    ubifs_test_fs &operator=(const ubifs_test_fs &) = delete;

    u8 *leb(int lnum) { return vol.lebs[lnum].data(); }
};

// A fixture image on a fake volume of leb_cnt LEBs (the image's own count
// when 0).
struct ubifs_image_fs : ubifs_test_fs {
    std::vector<u8> img;
    ubifs_image_fs(const char *name, int leb_cnt = 40, int leb_size = 126976, int min_io = 2048)
        : ubifs_image_fs(ubifs_read_file(ubifs_fixture(name)), leb_cnt, leb_size, min_io)
    {
    }
    ubifs_image_fs(std::vector<u8> image, int leb_cnt, int leb_size, int min_io)
        : ubifs_test_fs(leb_cnt ? leb_cnt : static_cast<int>(image.size() / leb_size), leb_size, min_io, min_io),
          img(std::move(image))
    {
        vol.load_image(img);
    }
    int image_lebs() const { return static_cast<int>(img.size() / vol.leb_size); }
};

// The stored CRC of a node: bytes 8 to len - 1, no final inversion.
inline u32 ubifs_test_node_crc(const void *node, int len)
{
    return crc32_le(0xFFFFFFFF, static_cast<const u8 *>(node) + 8, len - 8);
}

// A node of the given type and length with a valid header and CRC.
inline std::vector<u8> ubifs_test_node(int type, int len, u64 sqnum = 1)
{
    std::vector<u8> n(len, 0);
    auto *ch = reinterpret_cast<ubifs_ch *>(n.data());
    ch->magic = cpu_to_le32(UBIFS_MAGIC_WORD);
    ch->sqnum = cpu_to_le64(sqnum);
    ch->len = cpu_to_le32(len);
    ch->node_type = static_cast<u8>(type);
    ch->crc = cpu_to_le32(ubifs_test_node_crc(n.data(), len));
    return n;
}

inline void ubifs_test_recrc(void *node)
{
    auto *ch = static_cast<ubifs_ch *>(node);
    ch->crc = cpu_to_le32(ubifs_test_node_crc(node, static_cast<int>(le32_to_cpu(ch->len))));
}

inline bool ubifs_log_has(const char *text) { return std::string(seam_log()).find(text) != std::string::npos; }

// Every LEB of a volume scanned, with the nodes of each.
struct ubifs_scanned_volume {
    struct node {
        int lnum, offs, type;
        std::vector<u8> bytes;
    };
    std::vector<node> nodes;
    std::vector<int> endpt;
};
