// The flat-tree reader on dtc output, and on every single-byte corruption of
// a small blob (no access may leave the blob, no walk may loop).
#include "of/of_test_util.h"

using namespace oftest;

namespace {

TEST(libfdt, paths_aliases_and_unit_addresses)
{
    std::vector<uint8_t> b = fixture("tree");
    const void *fdt = b.data();
    ASSERT_EQ(fdt_check_header(fdt), 0);
    int serial = fdt_path_offset(fdt, "/soc@e0000000/serial@4500");
    ASSERT_GT(serial, 0);
    EXPECT_EQ(fdt_path_offset(fdt, "/soc/serial"), serial); // no unit address: first match
    EXPECT_EQ(fdt_path_offset(fdt, "serial0"), serial);
    int mdio = fdt_path_offset(fdt, "ethernet0/mdio@520");
    ASSERT_GT(mdio, 0);
    EXPECT_STREQ(fdt_get_name(fdt, mdio, nullptr), "mdio@520");
    EXPECT_EQ(fdt_path_offset(fdt, "/soc@e0000000/serial@4600"), -FDT_ERR_NOTFOUND);
    EXPECT_EQ(fdt_path_offset(fdt, "nosuchalias"), -FDT_ERR_BADPATH);
    EXPECT_EQ(fdt_path_offset(fdt, "/"), 0);
    EXPECT_EQ(fdt_parent_offset(fdt, mdio), fdt_path_offset(fdt, "/soc@e0000000/ethernet@24000"));
    EXPECT_EQ(fdt_parent_offset(fdt, 0), -FDT_ERR_NOTFOUND);
    EXPECT_EQ(fdt_node_depth(fdt, mdio), 3);
    EXPECT_EQ(fdt_node_check_compatible(fdt, serial, "ns16550"), 0);
    EXPECT_EQ(fdt_node_check_compatible(fdt, serial, "ns1655"), 1);
    EXPECT_EQ(fdt_node_check_compatible(fdt, mdio, "x"), -FDT_ERR_NOTFOUND);
}

TEST(libfdt, reservation_block_and_nop_edit)
{
    std::vector<uint8_t> b = fixture("tree");
    void *fdt = b.data();
    u64 addr, size;
    ASSERT_EQ(fdt_get_mem_rsv(fdt, 0, &addr, &size), 0);
    EXPECT_EQ(addr, 0x01000000u);
    EXPECT_EQ(size, 0x10000u);
    EXPECT_EQ(fdt_num_mem_rsv(fdt), 1);
    EXPECT_EQ(fdt_get_mem_rsv(fdt, 100000, &addr, &size), -FDT_ERR_BADOFFSET);

    int props = fdt_path_offset(fdt, "/props");
    int len;
    ASSERT_NE(fdt_getprop(fdt, props, "strings", &len), nullptr);
    EXPECT_EQ(len, 6);
    ASSERT_EQ(fdt_nop_property(fdt, props, "strings"), 0);
    EXPECT_EQ(fdt_getprop(fdt, props, "strings", &len), nullptr);
    EXPECT_EQ(len, -FDT_ERR_NOTFOUND);
    EXPECT_NE(fdt_getprop(fdt, props, "six", nullptr), nullptr);
    EXPECT_NE(fdt_getprop(fdt, props, "u64val", nullptr), nullptr);
    EXPECT_EQ(fdt_nop_property(fdt, props, "strings"), -FDT_ERR_NOTFOUND);
}

TEST(libfdt, self_referencing_alias_is_refused)
{
    std::vector<uint8_t> b = dtb_from_text(
        "aliasloop", "/dts-v1/;\n/ { aliases { loop = \"loop/x\"; }; };\n");
    EXPECT_EQ(fdt_path_offset(b.data(), "loop/x"), -FDT_ERR_BADPATH);
}

// Visits everything the reader offers; returns the number of steps taken.
long walk_all(const void *fdt)
{
    long steps = 0;
    int depth = -1;
    for (int off = fdt_next_node(fdt, -1, &depth); off >= 0 && depth >= 0;
         off = fdt_next_node(fdt, off, &depth)) {
        steps++;
        int len;
        const char *name = fdt_get_name(fdt, off, &len);
        if (name)
            steps += (long)__builtin_strlen(name) == len;
        for (int p = fdt_first_property_offset(fdt, off); p >= 0;
             p = fdt_next_property_offset(fdt, p)) {
            const char *pname;
            const void *v = fdt_getprop_by_offset(fdt, p, &pname, &len);
            if (v && len > 0) {
                volatile uint8_t last = static_cast<const uint8_t *>(v)[len - 1];
                (void)last;
            }
            if (pname)
                steps += __builtin_strlen(pname) > 0;
            steps++;
        }
        fdt_parent_offset(fdt, off);
        fdt_node_check_compatible(fdt, off, "x");
    }
    fdt_path_offset(fdt, "/a/b");
    fdt_path_offset(fdt, "al/b");
    u64 a, s;
    for (int i = 0; fdt_get_mem_rsv(fdt, i, &a, &s) == 0 && s; i++)
        steps++;
    return steps;
}

TEST(libfdt, survives_every_single_byte_corruption)
{
    std::vector<uint8_t> good = dtb_from_text(
        "small", "/dts-v1/;\n/memreserve/ 0x1000 0x1000;\n"
                 "/ { aliases { al = \"/a\"; }; a { compatible = \"x\", \"y\"; b { p = <1 2>; }; };"
                 " c@1 { q = \"s\"; }; };\n");
    ASSERT_GT(walk_all(good.data()), 0);
    const uint8_t values[] = {0x00, 0x01, 0x03, 0x09, 0x7f, 0xff};
    for (size_t i = 0; i < good.size(); i++) {
        for (uint8_t v : values) {
            // Each corrupted copy lives in an exactly sized heap block so
            // that the sanitizer catches any read past its end.
            std::unique_ptr<uint8_t[]> b(new uint8_t[good.size()]);
            std::memcpy(b.get(), good.data(), good.size());
            b[i] = v;
            if (fdt_totalsize(b.get()) > good.size())
                continue; // the caller guarantees totalsize bytes
            walk_all(b.get());
            of_node *first;
            void *mem = of_unflatten_blob(b.get(), nullptr, &first, test_alloc, false);
            std::free(mem);
        }
    }
    seam_log_clear();
}

} // namespace
