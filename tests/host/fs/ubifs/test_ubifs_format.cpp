// The on-flash format: the node CRC, both name hashes, keys and the
// padding of gaps.
#include "ubifs_test.h"

// The first 8 bytes hold the magic and the CRC itself, so the sum starts behind them. The usual
// CRC-32 of "abc" is 0x352441C2; without the final inversion it is 0xCADBBE3D.
TEST(UbifsFormat, node_crc_is_uninverted_crc32_of_bytes_from_8)
{
    std::vector<u8> node(8 + 3, 0);
    memcpy(node.data() + 8, "abc", 3);
    EXPECT_EQ(ubifs_test_node_crc(node.data(), 11), 0xCADBBE3Du);
}

TEST(UbifsFormat, name_hashes)
{
    // Both hashes keep 29 bits, and results up to 2 are raised by 3, so the empty name gives 3. R5
    // of "a" (97) is (97 * 16 + 6) * 11 = 17138 = 0x42F2. "\xff" counts as -1: (-16 - 1) * 11 =
    // -187, masked to 0x1FFFFF45. The test hash reads the first four bytes as a big-endian number:
    // 0x61626300 becomes 0x01626300.
    struct {
        const char *name;
        int len;
        u32 r5;
        u32 test;
    } cases[] = {
        {"", 0, 3, 3},
        {"a", 1, 0x42F2, 0x01000000},
        {"abc", 3, 0x22D0AA, 0x01626300},
        {"\xff", 1, 0x1FFFFF45, 0x1F000000},
    };
    for (auto &t : cases) {
        EXPECT_EQ(ubifs_name_hash_r5(t.name, t.len), t.r5) << t.len;
        EXPECT_EQ(ubifs_name_hash_test(t.name, t.len), t.test) << t.len;
    }
    // Never 0, 1 or 2: the test hash of "\0\0\0\1" would be 1.
    EXPECT_EQ(ubifs_name_hash_test("\0\0\0\1", 4), 4u);
}

TEST(UbifsFormat, keys_round_trip_little_endian_and_order)
{
    ubifs_key k, back;
    data_key_init(&k, 0x01020304, 0x1FFFFFFF);
    u8 raw[8];
    key_write(&k, raw);
    // The second word has the type in its top 3 bits and the block in the lower 29. Data type 1
    // gives 0x20000000, and with the largest block that makes 0x3FFFFFFF, stored low byte first.
    const u8 want[8] = {0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0x3F};
    EXPECT_EQ(memcmp(raw, want, 8), 0);
    key_read(raw, &back);
    EXPECT_EQ(key_inum(&back), 0x01020304u);
    EXPECT_EQ(key_type(&back), UBIFS_DATA_KEY);
    EXPECT_EQ(key_block(&back), 0x1FFFFFFFu);

    ubifs_key ino, dent, data0;
    ino_key_init(&ino, 5);
    entry_key_init(&dent, UBIFS_DENT_KEY, 5, 3);
    data_key_init(&data0, 5, 0);
    // Within one inode the type decides before the block or hash does: inode, then data, then
    // entries.
    EXPECT_LT(keys_cmp(&ino, &data0), 0);
    EXPECT_LT(keys_cmp(&data0, &dent), 0);
    EXPECT_EQ(keys_cmp(&dent, &dent), 0);
}

TEST(UbifsFormat, gaps_pad_with_fill_bytes_or_a_padding_node)
{
    ubifs_test_fs fs(20, 126976, 2048, 2048);
    u8 buf[64];
    memset(buf, 0x11, sizeof(buf));
    // A padding node takes 28 bytes, so a gap of 27 can't hold one and gets fill bytes. The 0x11
    // behind it shows that nothing past the gap is written.
    ubifs_pad_gap(fs.c, buf, 27);
    for (int i = 0; i < 27; i++)
        ASSERT_EQ(buf[i], 0xCE);
    EXPECT_EQ(buf[27], 0x11);

    memset(buf, 0x11, sizeof(buf));
    ubifs_pad_gap(fs.c, buf, 28);
    auto *pad = reinterpret_cast<ubifs_pad_node *>(buf);
    EXPECT_EQ(le32_to_cpu(pad->ch.magic), UBIFS_MAGIC_WORD);
    EXPECT_EQ(pad->ch.node_type, UBIFS_PAD_NODE);
    EXPECT_EQ(le32_to_cpu(pad->ch.len), 28u);
    EXPECT_EQ(le32_to_cpu(pad->pad_len), 0u);
    EXPECT_EQ(le64_to_cpu(pad->ch.sqnum), 0u);
    EXPECT_EQ(le32_to_cpu(pad->ch.crc), ubifs_test_node_crc(buf, 28));
    EXPECT_EQ(buf[28], 0x11);

    memset(buf, 0x11, sizeof(buf));
    ubifs_pad_gap(fs.c, buf, 40);
    // pad_len counts only what follows the node: 40 - 28 = 12.
    EXPECT_EQ(le32_to_cpu(pad->pad_len), 12u);
    for (int i = 28; i < 40; i++)
        ASSERT_EQ(buf[i], 0);
}

TEST(UbifsFormat, sizes_of_index_and_entry_nodes)
{
    // An index node is a 28-byte head plus 20 bytes per child, a 12-byte branch and an 8-byte key:
    // 28 + 8 * 20 = 188.
    EXPECT_EQ(UBIFS_IDX_NODE_SZ + 1 * (UBIFS_BRANCH_SZ + UBIFS_SK_LEN), 48);
    EXPECT_EQ(UBIFS_IDX_NODE_SZ + 8 * (UBIFS_BRANCH_SZ + UBIFS_SK_LEN), 188);
    EXPECT_EQ(UBIFS_MAX_DENT_NODE_SZ, 312);
}

TEST(UbifsFormat, dumps_of_nodes_and_keys)
{
    ubifs_test_fs fs(20, 126976, 2048, 2048);
    ubifs_fs_info *c = fs.c;
    char buf[48];
    ubifs_key k;
    data_key_init(&k, 7, 3);
    EXPECT_STREQ(ubifs_format_key(c, &k, buf, sizeof(buf)), "(7, data, 3)");
    entry_key_init(&k, UBIFS_DENT_KEY, 1, 0x42F2);
    EXPECT_STREQ(ubifs_format_key(c, &k, buf, sizeof(buf)), "(1, direntry, 0x0042f2)");
    ino_key_init(&k, 9);
    EXPECT_STREQ(ubifs_format_key(c, &k, buf, sizeof(buf)), "(9, inode)");

    // A full index node prints every branch.
    auto idx = ubifs_test_node(UBIFS_IDX_NODE, 28 + 8 * 20);
    reinterpret_cast<ubifs_idx_node *>(idx.data())->child_cnt = cpu_to_le16(8);
    seam_log_clear();
    ubifs_node_dump(c, idx.data());
    EXPECT_TRUE(ubifs_log_has("\t7: LEB 0:0 len 0 key"));
    // Signature nodes are not recognized; long names are not printed.
    auto sig = ubifs_test_node(UBIFS_SIG_NODE, 64);
    ubifs_node_dump(c, sig.data());
    EXPECT_TRUE(ubifs_log_has("node type 13 was not recognized"));
    auto dent = ubifs_test_node(UBIFS_DENT_NODE, 56 + 8);
    // One more than the longest name of 255. The node has room for just 8 name bytes, so the dump
    // must reject the length before it reads the name.
    reinterpret_cast<ubifs_dent_node *>(dent.data())->nlen = cpu_to_le16(256);
    ubifs_node_dump(c, dent.data());
    EXPECT_TRUE(ubifs_log_has("(bad name length, not printing, bad or corrupted node)"));
    // 24 bytes is the size of the common header, the least a dump can be given; without the magic
    // it must not read further.
    std::vector<u8> junk(24, 0x11);
    ubifs_node_dump(c, junk.data());
    EXPECT_TRUE(ubifs_log_has("Not a node, first 24 bytes:"));
    seam_log_clear();
}
