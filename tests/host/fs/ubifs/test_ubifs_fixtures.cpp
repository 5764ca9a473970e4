// Volumes made by mkfs.ubifs: every node checks with its CRC, every LEB
// scans cleanly, every data node decompresses to the bytes of its file,
// the superblock and both master copies read with the tool's values.
#include "ubifs_crypto.h"
#include <map>
#include "ubifs_test.h"

namespace {

struct image_case {
    const char *name;
    int leb_size, min_io;
    int compr;
    int key_hash;
    int vol_lebs = 40;
};

constexpr image_case images[] = {
    {"small-lzo.img", 126976, 2048, UBIFS_COMPR_LZO, UBIFS_KEY_HASH_R5},
    {"small-none.img", 126976, 2048, UBIFS_COMPR_NONE, UBIFS_KEY_HASH_R5},
    {"small-zlib.img", 126976, 2048, UBIFS_COMPR_ZLIB, UBIFS_KEY_HASH_R5},
    {"small-zstd.img", 126976, 2048, UBIFS_COMPR_ZSTD, UBIFS_KEY_HASH_R5},
    {"small-favor.img", 126976, 2048, UBIFS_COMPR_LZO, UBIFS_KEY_HASH_R5},
    {"small-test.img", 126976, 2048, UBIFS_COMPR_LZO, UBIFS_KEY_HASH_TEST},
    {"small-fixup.img", 126976, 2048, UBIFS_COMPR_LZO, UBIFS_KEY_HASH_R5},
    {"small-f3.img", 126976, 2048, UBIFS_COMPR_LZO, UBIFS_KEY_HASH_R5},
    {"nor.img", 130944, 1, UBIFS_COMPR_LZO, UBIFS_KEY_HASH_R5},
    // The big model's journal needs a volume of its size.
    {"big.img", 126976, 2048, UBIFS_COMPR_LZO, UBIFS_KEY_HASH_R5, 100},
};

// Reads superblock and master node of an image on a volume of its own size
// (at least 38 LEBs for the big model).
int mount_constants(ubifs_image_fs &fs)
{
    int err = ubifs_superblock_read(fs.c);
    if (!err)
        err = ubifs_test_sb_geometry(fs.c);
    if (!err)
        err = ubifs_master_read(fs.c);
    return err;
}

std::string tree_path(const std::string &rel) { return std::string(MORVU_UBIFS_FIXTURES) + "/tree/" + rel; }

} // namespace

TEST_F(UbifsCrypto, fixtures_scan_check_and_decompress_to_their_files)
{
    for (const auto &t : images) {
        SCOPED_TRACE(t.name);
        ubifs_image_fs fs(t.name, t.vol_lebs, t.leb_size, t.min_io);
        ubifs_fs_info *c = fs.c;
        ASSERT_EQ(mount_constants(fs), 0) << seam_log();
        EXPECT_EQ(c->key_hash_type, t.key_hash);
        EXPECT_EQ(c->default_compr, t.compr == UBIFS_COMPR_NONE ? UBIFS_COMPR_NONE : t.compr);

        // inode number -> path, from the directory entries.
        std::map<u32, std::pair<u32, std::string>> names;
        struct data_ref {
            u32 inum, block, size;
            std::vector<u8> out;
        };
        std::vector<data_ref> data;
        int scanned = 0;
        // LEB 0 is read as its superblock only: the tool leaves a 64-byte
        // signature slot of type 0 after it.
        EXPECT_EQ(ubifs_node_check(c, fs.leb(0), 0, 0, 0, 1), 0);
        for (int lnum = 1; lnum < c->leb_cnt; lnum++) {
            if (lnum >= c->lpt_first && lnum <= c->lpt_last)
                continue;
            ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, c->sbuf, 0);
            ASSERT_FALSE(IS_ERR(sleb)) << lnum << seam_log();
            EXPECT_EQ(sleb->endpt % c->min_io_size, 0);
            for (int i = sleb->endpt; i < c->leb_size; i++)
                ASSERT_EQ(fs.leb(lnum)[i], 0xFF) << lnum << ":" << i;
            ubifs_scanned_node *snod;
            list_for_each_entry(snod, &sleb->nodes, list) {
                scanned++;
                if (snod->type == UBIFS_DENT_NODE) {
                    auto *dent = static_cast<ubifs_dent_node *>(snod->node);
                    int nlen = le16_to_cpu(dent->nlen);
                    std::string name(reinterpret_cast<char *>(dent->name), nlen);
                    // The tool stores test hashes in its host's order; only
                    // R5 keys can be compared.
                    if (t.key_hash == UBIFS_KEY_HASH_R5) {
                        EXPECT_EQ(key_hash(&snod->key), c->key_hash(name.data(), nlen)) << name;
                    }
                    EXPECT_EQ(le32_to_cpu(dent->cookie), 0u);
                    names[static_cast<u32>(le64_to_cpu(dent->inum))] = {key_inum(&snod->key), name};
                }
                if (snod->type == UBIFS_DATA_NODE) {
                    auto *dn = static_cast<ubifs_data_node *>(snod->node);
                    data_ref d{key_inum(&snod->key), key_block(&snod->key), le32_to_cpu(dn->size), {}};
                    d.out.resize(UBIFS_BLOCK_SIZE);
                    int out_len = UBIFS_BLOCK_SIZE;
                    ASSERT_EQ(ubifs_data_decompress(c, dn->data, snod->len - UBIFS_DATA_NODE_SZ, d.out.data(), &out_len,
                                                    le16_to_cpu(dn->compr_type)),
                              0);
                    ASSERT_EQ(static_cast<u32>(out_len), d.size);
                    d.out.resize(out_len);
                    data.push_back(std::move(d));
                }
            }
            ubifs_scan_free(sleb);
        }
        EXPECT_GT(scanned, 20);
        ASSERT_FALSE(data.empty());
        // Each block matches its file in the source tree.
        for (auto &d : data) {
            std::string path;
            for (u32 ino = d.inum; ino != 1;) {
                auto it = names.find(ino);
                ASSERT_NE(it, names.end()) << d.inum;
                path = it->second.second + (path.empty() ? "" : "/" + path);
                ino = it->second.first;
            }
            auto file = ubifs_read_file(tree_path(path));
            ASSERT_LE(static_cast<size_t>(d.block) * 4096 + d.size, file.size()) << path;
            EXPECT_EQ(memcmp(file.data() + static_cast<size_t>(d.block) * 4096, d.out.data(), d.size), 0)
                << path << " block " << d.block;
        }
        EXPECT_TRUE(fs.vol.log.empty());
        seam_log_clear();
    }
}

TEST(UbifsFixtures, superblock_and_master_read_with_the_tools_values)
{
    ubifs_image_fs fs("small-lzo.img", 40);
    ubifs_fs_info *c = fs.c;
    int image_lebs = fs.image_lebs();
    ASSERT_EQ(mount_constants(fs), 0) << seam_log();
    EXPECT_EQ(c->fmt_version, 4);
    EXPECT_FALSE(c->double_hash);
    EXPECT_EQ(c->key_hash_type, UBIFS_KEY_HASH_R5);
    EXPECT_EQ(c->jhead_cnt, 3);
    EXPECT_EQ(c->fanout, 8);
    EXPECT_EQ(c->log_lebs, 4);
    EXPECT_EQ(c->lpt_lebs, 2);
    EXPECT_EQ(c->orph_lebs, 1);
    EXPECT_EQ(c->max_leb_cnt, 40);
    EXPECT_FALSE(c->big_lpt);
    // The tool wrote the least LEB count the tree needs; the volume has 40.
    EXPECT_EQ(static_cast<int>(le32_to_cpu(c->sb_node_copy->leb_cnt)), 40);
    EXPECT_EQ(c->leb_cnt, 40);
    EXPECT_TRUE(c->superblock_dirty);
    EXPECT_TRUE(ubifs_log_has("Mounting in unauthenticated mode"));
    // The master node grew with it: against a volume of 20 LEBs, 20 more.
    EXPECT_LT(image_lebs, 20);
    ubifs_image_fs less("small-lzo.img", 20);
    ASSERT_EQ(mount_constants(less), 0);
    ubifs_image_fs *same = &less;
    int g = 20;
    EXPECT_EQ(c->lst.empty_lebs, same->c->lst.empty_lebs + g);
    EXPECT_EQ(c->lst.total_free, same->c->lst.total_free + g * 126976LL);
    EXPECT_EQ(c->lst.total_dark, same->c->lst.total_dark + g * static_cast<long long>(c->dark_wm));
    EXPECT_EQ(static_cast<int>(le32_to_cpu(c->master_node->leb_cnt)), 40);
    EXPECT_TRUE(fs.vol.log.empty());
}

TEST(UbifsFixtures, big_model_and_nor_geometry)
{
    ubifs_image_fs big("big.img", 100);
    ASSERT_EQ(mount_constants(big), 0) << seam_log();
    EXPECT_TRUE(big.c->big_lpt);
    EXPECT_EQ(big.c->lpt_lebs, 20);
    EXPECT_EQ(big.c->max_leb_cnt, 100000);

    ubifs_image_fs nor("nor.img", 40, 130944, 1);
    EXPECT_EQ(nor.c->min_io_size, 8);
    ASSERT_EQ(mount_constants(nor), 0) << seam_log();
    EXPECT_EQ(static_cast<int>(le32_to_cpu(nor.c->sb_node_copy->min_io_size)), 8);
}
