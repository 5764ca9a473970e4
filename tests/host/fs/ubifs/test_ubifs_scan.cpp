// LEB scans: padding, garbage, the end of the written part and the erased
// space after it.
#include "ubifs_test.h"

namespace {

// Builds the contents of an erase block piece by piece, puts them in LEB 9 of a test volume and
// checks what the scan makes of them. The table-driven test runs the whole-LEB scan and compares
// the node count and the end of the written part, or the error and its logged message. The second
// test calls the one-position step, which returns a byte count or a code. The builder keeps a
// cursor, so its pieces have to be added in flash order.
constexpr int LEB = 126976;

// A LEB built from pieces; the rest stays erased.
void c_pad(std::vector<u8> &v);

struct leb_builder {
    std::vector<u8> bytes = std::vector<u8>(LEB, 0xFF);
    int at = 0;
    void fill(int n, u8 b)
    {
        memset(bytes.data() + at, b, n);
        at += n;
    }
    void pad_to(int end)
    {
        // end has to be at least 28 bytes past the cursor, since c_pad writes a 28-byte node and
        // stores the rest as its length. After a 160-byte inode node, pad_to(2048) makes 1888
        // bytes with a pad_len of 1860.
        std::vector<u8> pad(end - at);
        c_pad(pad);
        memcpy(bytes.data() + at, pad.data(), pad.size());
        at = end;
    }
    void node(int type, int len)
    {
        auto n = ubifs_test_node(type, len);
        memcpy(bytes.data() + at, n.data(), len);
        // The bytes skipped to reach the next multiple of 8 stay 0xFF.
        at += ALIGN(len, 8);
    }
};

// A padding node covering the whole vector.
void c_pad(std::vector<u8> &v)
{
    auto n = ubifs_test_node(UBIFS_PAD_NODE, 28, 0);
    reinterpret_cast<ubifs_pad_node *>(n.data())->pad_len = cpu_to_le32(static_cast<u32>(v.size() - 28));
    // pad_len was changed after the node was made, so its CRC has to be computed again.
    ubifs_test_recrc(n.data());
    std::fill(v.begin(), v.end(), 0);
    memcpy(v.data(), n.data(), 28);
}

} // namespace

TEST(UbifsScan, positions_and_endings)
{
    struct {
        const char *what;
        void (*build)(leb_builder &);
        // nodes and endpt are compared when err is 0; padding nodes do not count in nodes.
        int err, nodes, endpt;
        const char *message;
    } cases[] = {
        {"erased LEB", [](leb_builder &) {}, 0, 0, 0, nullptr},
        {"16 fill bytes then a node",
         [](leb_builder &b) {
             b.fill(16, 0xCE);
             b.node(UBIFS_INO_NODE, 160);
             b.pad_to(2048);
         },
         0, 1, 2048, nullptr},
        {"12 fill bytes", [](leb_builder &b) { b.fill(12, 0xCE), b.node(UBIFS_INO_NODE, 160); }, -EUCLEAN, 0, 0,
         "garbage"},
        {"28 fill bytes", [](leb_builder &b) { b.fill(32, 0xCE), b.node(UBIFS_INO_NODE, 160); }, -EUCLEAN, 0, 0,
         "garbage"},
        {"node and padding node fill the LEB",
         [](leb_builder &b) {
             b.node(UBIFS_INO_NODE, 160);
             b.pad_to(LEB);
         },
         0, 1, LEB, nullptr},
        {"erased space at a non-aligned offset", [](leb_builder &b) { b.node(UBIFS_INO_NODE, 160); }, -EUCLEAN, 0,
         0, "empty space starts at non-aligned offset 160"},
        {"a zero byte in the erased tail",
         [](leb_builder &b) {
             b.node(UBIFS_INO_NODE, 160);
             b.pad_to(2048);
             // Offset 5000 lies after the padding that ends at 2048, where the scan expects 0xFF
             // up to the end.
             b.bytes[5000] = 0;
         },
         -EUCLEAN, 0, 0, "corrupt empty space at LEB 9:5000"},
        {"corrupt node", [](leb_builder &b) { b.node(UBIFS_INO_NODE, 160), b.bytes[100] ^= 1; }, -EUCLEAN, 0, 0,
         "bad node"},
    };
    for (auto &t : cases) {
        ubifs_test_fs fs(20, LEB, 2048, 2048);
        leb_builder b;
        t.build(b);
        fs.vol.lebs[9] = b.bytes;
        fs.vol.mapped[9] = true;
        seam_log_clear();
        ubifs_scanned_leb *sleb = ubifs_leb_scan(fs.c, 9, 0, fs.c->sbuf, 0);
        if (t.err) {
            EXPECT_EQ(PTR_ERR(sleb), t.err) << t.what;
            EXPECT_TRUE(ubifs_log_has("LEB 9 scanning failed")) << t.what;
        } else {
            ASSERT_FALSE(IS_ERR(sleb)) << t.what << seam_log();
            EXPECT_EQ(sleb->nodes_cnt, t.nodes) << t.what;
            EXPECT_EQ(sleb->endpt, t.endpt) << t.what;
            ubifs_scan_free(sleb);
        }
        if (t.message) {
            EXPECT_TRUE(ubifs_log_has(t.message)) << t.what << seam_log();
        }
        seam_log_clear();
        EXPECT_TRUE(fs.vol.log.empty());
    }
}

TEST(UbifsScan, one_position_results)
{
    ubifs_test_fs fs(20, LEB, 2048, 2048);
    std::vector<u8> buf(64, 0xFF);
    EXPECT_EQ(ubifs_scan_one_node(fs.c, buf.data(), 64, 9, 0, 1), SCANNED_EMPTY_SPACE);
    memset(buf.data(), 0xCE, 24);
    EXPECT_EQ(ubifs_scan_one_node(fs.c, buf.data(), 64, 9, 0, 1), 24);
    // A padding node whose zero bytes would run past the LEB.
    auto pad = ubifs_test_node(UBIFS_PAD_NODE, 28);
    reinterpret_cast<ubifs_pad_node *>(pad.data())->pad_len = cpu_to_le32(100);
    ubifs_test_recrc(pad.data());
    // 28 + 100 = 128 bytes do not fit in the 64 left before the end of the LEB; the same node at
    // offset 0 gives 128.
    EXPECT_EQ(ubifs_scan_one_node(fs.c, pad.data(), 28, 9, LEB - 64, 1), SCANNED_A_BAD_PAD_NODE);
    EXPECT_EQ(ubifs_scan_one_node(fs.c, pad.data(), 28, 9, 0, 1), 128);
    reinterpret_cast<ubifs_pad_node *>(pad.data())->pad_len = cpu_to_le32(101);
    ubifs_test_recrc(pad.data());
    // 28 + 101 = 129 is not a multiple of 8.
    EXPECT_EQ(ubifs_scan_one_node(fs.c, pad.data(), 28, 9, 0, 0), SCANNED_A_BAD_PAD_NODE);
    EXPECT_TRUE(ubifs_log_has("bad padding length 0 - 129"));
    seam_log_clear();
}
