// Unflattening and the early flat scans, on blobs compiled by dtc.
#include <algorithm>
#include "of/of_test_util.h"
#include <morvu/crc32.h>
#include <morvu/memblock.h>

using namespace oftest;

// The platform's add-memory operation and the entropy pool, as seen by the
// flat scans.
static std::vector<std::pair<u64, u64>> added_memory;
// Every range is kept in call order for scan_memory to return, and is also passed to memblock,
// because the hotplug test reads the resulting region count and flags from there.
void ppc_dt_add_memory(u64 base, u64 size)
{
    added_memory.emplace_back(base, size);
    memblock_add((phys_addr_t)base, (phys_addr_t)size);
}
static std::vector<uint8_t> seed_received;
// The bytes are copied, since the scan blanks the seed in the blob and a kept pointer would then
// show the blanked bytes. A second call replaces the first seed instead of adding to it.
void add_bootloader_randomness(const void *buf, size_t len)
{
    auto *p = static_cast<const uint8_t *>(buf);
    seed_received.assign(p, p + len);
}

namespace {

// Follows the sibling links from the first child, so the result shows the order of the list
// itself. A node without children gives an empty vector.
std::vector<std::string> child_names(const of_node *np)
{
    std::vector<std::string> v;
    for (of_node *c = np->child; c; c = c->sibling)
        v.emplace_back(c->full_name);
    return v;
}

std::vector<std::string> prop_names(const of_node *np)
{
    std::vector<std::string> v;
    for (of_property *p = np->properties; p; p = p->next)
        v.emplace_back(p->name);
    return v;
}

// Looks at direct children only and compares the full name with its unit address, so "pic" would
// not find "pic@40000". Returns null when nothing matches; np itself must not be null.
of_node *child(const of_node *np, const char *full)
{
    for (of_node *c = np->child; c; c = c->sibling)
        if (!__builtin_strcmp(c->full_name, full))
            return c;
    return nullptr;
}

TEST(of_unflatten, keeps_blob_order_of_nodes_and_properties)
{
    loaded_tree t(fixture("tree"));
    ASSERT_NE(of_root, nullptr);
    EXPECT_EQ(child_names(of_root),
              (std::vector<std::string>{"aliases", "chosen", "memory@0", "cpus", "pic@40000",
                                        "soc@e0000000", "empty-bus", "closed-bus", "bad-cells",
                                        "pci@e0008000", "offpic", "props", "pa", "pb", "pbig"}));
    of_node *soc = child(of_root, "soc@e0000000");
    ASSERT_NE(soc, nullptr);
    EXPECT_EQ(child_names(soc), (std::vector<std::string>{"serial@4500", "i2c@3000",
                                                          "ethernet@24000", "both@100",
                                                          "disabled@200"}));
    EXPECT_EQ(prop_names(of_root), (std::vector<std::string>{"#address-cells", "#size-cells",
                                                             "compatible", "model", "name"}));
    for (of_node *c = soc->child; c; c = c->sibling)
        EXPECT_EQ(c->parent, soc);
}

TEST(of_unflatten, synthesises_names_from_the_stored_name)
{
    loaded_tree t(fixture("tree"));
    of_node *enet = child(child(of_root, "soc@e0000000"), "ethernet@24000");
    ASSERT_NE(enet, nullptr);
    EXPECT_STREQ(enet->name, "ethernet");
    EXPECT_STREQ(of_root->full_name, "");
    EXPECT_STREQ(of_root->name, "");
    int len = -1;
    of_get_property(of_root, "name", &len);
    // The root's name is the empty string, so the value holds just the terminator and its length
    // is 1, not 0. Starting len at -1 shows that the lookup really wrote it.
    EXPECT_EQ(len, 1);
}

TEST(of_unflatten, phandle_rules_and_empty_properties)
{
    loaded_tree t(fixture("tree"));
    EXPECT_EQ(child(of_root, "pic@40000")->phandle, 5u); // phandle beats morvu,phandle
    of_node *props = child(of_root, "props");
    EXPECT_EQ(props->phandle, 9u); // ibm,phandle always sets it
    of_property *pp = of_find_property(props, "empty", nullptr);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->length, 0);
    auto *v = static_cast<uint8_t *>(pp->value);
    // An empty property still has a value pointer, and it points into the blob, not at separate
    // storage. The upper bound is inclusive because a value of length 0 may begin right at the
    // end.
    EXPECT_TRUE(v >= t.blob.data() && v <= t.blob.data() + t.blob.size());
}

TEST(of_unflatten, drops_nodes_nested_too_deep_with_one_warning)
{
    std::string text = "/dts-v1/;\n/ {\n";
    // n1 sits at depth 1 under the root and n66 at depth 66, so the chain runs past the limit by
    // several levels. The second loop closes the same 66 nodes, and one more brace closes the
    // root.
    for (int i = 1; i <= 66; i++)
        text += "n" + std::to_string(i) + " {\n";
    for (int i = 1; i <= 66; i++)
        text += "};\n";
    text += "};\n";
    seam_log_clear();
    loaded_tree t(dtb_from_text("deep", text));
    ASSERT_NE(of_root, nullptr);
    int depth = 0;
    const of_node *np = of_root;
    // Each node has at most one child here, so following the first child alone reaches the deepest
    // node that was kept.
    while (np->child) {
        np = np->child;
        depth++;
    }
    EXPECT_EQ(depth, 62); // nodes at depth 63 and below are absent
    EXPECT_STREQ(np->full_name, "n62");
    const char *log = seam_log();
    const char *w = __builtin_strstr(log, "WARNING");
    ASSERT_NE(w, nullptr);
    // The warning is raised once for the whole run: two passes, two trees.
    loaded_tree again(dtb_from_text("deep", text));
    // The log is not cleared between the two loads, so searching from just after the first match
    // covers the rest of the first load and all of the second. As the warning comes once per run,
    // no earlier test in the same process may nest this deeply, or the first search would find
    // nothing.
    EXPECT_EQ(__builtin_strstr(w + 1, "WARNING"), nullptr);
}

TEST(of_unflatten, under_a_parent_adds_one_detached_child)
{
    loaded_tree t(fixture("tree"));
    std::vector<uint8_t> overlay = dtb_from_text(
        "overlay", "/dts-v1/;\n/ { a { b { }; }; c { }; };\n");
    // The overlay's own root becomes the new child, with an empty name and with "a" and "c" below
    // it. That is why the parent gains one child and not two.
    of_node *parent = child(of_root, "props");
    size_t before = child_names(parent).size();
    of_node *first = nullptr;
    void *mem = of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(overlay.data()),
                                      parent, &first);
    ASSERT_NE(mem, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(child_names(parent).size(), before + 1);
    // The new child goes in at the head of the list, in front of the children that were there
    // before.
    EXPECT_EQ(parent->child, first);
    EXPECT_STREQ(first->full_name, "");
    EXPECT_EQ(first->parent, parent);
    EXPECT_TRUE(of_node_check_flag(first, OF_NODE_DETACHED));
    EXPECT_EQ(child_names(first), (std::vector<std::string>{"a", "c"}));
    EXPECT_STREQ(first->child->child->full_name, "b");
    // The new nodes live in the block at mem, so the overlay's root is unlinked before the block
    // is freed. Otherwise the parent would keep a pointer into freed memory. Taking first->sibling
    // as the new head relies on the new child being first in the list.
    parent->child = first->sibling;
    std::free(mem);
}

// Damaged blobs, made by editing dtc output.
struct damage_case {
    const char *what;
    void (*edit)(std::vector<uint8_t> &);
    // Text that must occur in the log; an empty string skips that check. It also sets what
    // fdt_boot_verify should return: 0 if it contains "Invalid", otherwise 1.
    const char *message;
    // Whether the call returns a non-null block. This is separate from tree_built, since the
    // unterminated node name gives a block with no node in it.
    bool block_returned;
    bool tree_built;
};

// Reads the structure block's offset from the header. The offset is in bytes from the start of the
// blob, so callers can index the vector with it directly.
uint32_t off_struct(const std::vector<uint8_t> &b) { return be32_at(b, 8); }

// Offset of the first property tag in the structure block.
size_t first_prop(const std::vector<uint8_t> &b)
{
    // Tokens are aligned to four bytes, hence the step. In the fixture the root's tag is at +0 and
    // its empty, padded name at +4, so the first property tag is found at +8. The blob must hold
    // at least one property, since only a match ends the loop.
    size_t o = off_struct(b);
    while (be32_at(b, o) != FDT_PROP)
        o += 4;
    return o;
}

// The first five edits break the header, so both the unflattening and fdt_boot_verify refuse the
// blob. The rest leave a valid header and are noticed only while the contents are walked, so
// fdt_boot_verify still returns 1. Sizes are bent relative to the real ones: a structure block as
// long as the whole blob must overrun it, because it does not start at offset 0.
const damage_case damage_cases[] = {
    {"bad magic", [](std::vector<uint8_t> &b) { b[0] ^= 0xff; },
     "OF: fdt: Invalid device tree blob header\n", false, false},
    {"wrong version", [](std::vector<uint8_t> &b) { put_be32(b, 24, 18); },
     "OF: fdt: Invalid device tree blob header\n", false, false},
    {"version below last compatible",
     [](std::vector<uint8_t> &b) { put_be32(b, 20, 15); put_be32(b, 24, 16); },
     "OF: fdt: Invalid device tree blob header\n", false, false},
    {"structure past the end",
     [](std::vector<uint8_t> &b) { put_be32(b, 36, be32_at(b, 4)); },
     "OF: fdt: Invalid device tree blob header\n", false, false},
    {"strings past the end",
     [](std::vector<uint8_t> &b) { put_be32(b, 32, be32_at(b, 32) + 1); },
     "OF: fdt: Invalid device tree blob header\n", false, false},
    {"property past the structure block",
     [](std::vector<uint8_t> &b) { put_be32(b, first_prop(b) + 4, 0x100000); },
     "OF: fdt: Error -8 processing FDT\n", false, false},
    {"unknown token",
     [](std::vector<uint8_t> &b) { put_be32(b, first_prop(b), 0x7); },
     "OF: fdt: Error -11 processing FDT\n", false, false},
    {"unterminated node name",
     [](std::vector<uint8_t> &b) {
         // Fill the structure block after the root's tag with non-zero bytes.
         size_t o = off_struct(b) + 4;
         // The fill starts 4 bytes into the block, so its length is the block size less 4. It then
         // ends exactly at the block's end and leaves the strings alone.
         std::memset(&b[o], 'x', be32_at(b, 36) - 4);
     },
     // The root's name cannot be read: the pass ends at once, leaving an
     // empty block and no node.
     "", true, false},
    {"unterminated strings",
     [](std::vector<uint8_t> &b) {
         // Cut the strings block just before the last terminator.
         put_be32(b, 32, be32_at(b, 32) - 1);
     },
     "OF: fdt: Cannot find property name at 0x", true, true},
};

TEST(of_unflatten, damaged_blobs_take_their_reported_path)
{
    std::vector<uint8_t> good = fixture("tree");
    for (const damage_case &c : damage_cases) {
        SCOPED_TRACE(c.what);
        // Each case edits its own copy, so the damage from one case does not reach the next.
        std::vector<uint8_t> b = good;
        c.edit(b);
        seam_log_clear();
        // A non-null marker that is never dereferenced. If a failing call left the pointer alone,
        // the null check below would catch it.
        of_node *first = reinterpret_cast<of_node *>(1);
        void *mem = of_unflatten_blob(b.data(), nullptr, &first, test_alloc, false);
        if (c.message[0]) {
            EXPECT_NE(__builtin_strstr(seam_log(), c.message), nullptr) << seam_log();
        }
        EXPECT_EQ(mem != nullptr, c.block_returned);
        if (!c.tree_built) {
            EXPECT_EQ(first, nullptr);
        } else {
            EXPECT_NE(first, nullptr);
        }
        std::free(mem);
        EXPECT_EQ(fdt_boot_verify(b.data()), __builtin_strstr(c.message, "Invalid") ? 0 : 1);
        // A successful fdt_boot_verify stores a pointer to the blob, and b is destroyed at the end
        // of this iteration, so the global must not keep it.
        boot_fdt = nullptr;
    }
}

TEST(of_flat, verify_accepts_good_blob_and_records_crc)
{
    std::vector<uint8_t> b = fixture("tree");
    // Cleared first, so that the pointer compared below can only come from the successful call.
    boot_fdt = nullptr;
    EXPECT_EQ(fdt_boot_verify(nullptr), 0);
    ASSERT_EQ(fdt_boot_verify(b.data()), 1);
    EXPECT_EQ(boot_fdt, b.data());
    EXPECT_EQ(boot_fdt_crc, crc32_be(~0u, b.data(), b.size()));
    boot_fdt = nullptr;
}

// Wraps the body in a /chosen node under a root with one address cell and one size cell. The body
// is pasted in as it stands, so it must bring its own semicolons; extra lands after chosen, as its
// sibling.
std::string chosen_tree(const std::string &chosen_body, const std::string &extra = "")
{
    return "/dts-v1/;\n/ {\n#address-cells = <1>;\n#size-cells = <1>;\nchosen {\n" +
           chosen_body + "\n};\n" + extra + "};\n";
}

// Compiles the text, verifies it to set boot_fdt, scans it for the chosen node and returns the
// resulting command line. The initial text must fit the buffer; a caller can use it to see whether
// the scan wrote anything. The scan's own return value goes to rc when one is given.
std::string run_chosen(const std::string &name, const std::string &text, int *rc = nullptr,
                       const char *initial = "")
{
    std::vector<uint8_t> b = dtb_from_text(name, text);
    EXPECT_EQ(fdt_boot_verify(b.data()), 1);
    // The buffer is 16 bytes longer than the limit and, being static, is zeroed on each call. The
    // byte just past the limit must still be 0 afterwards, which catches a terminator or character
    // written one place too far.
    static char cmdline[BOOT_COMMAND_LINE_SIZE + 16];
    std::memset(cmdline, 0, sizeof(cmdline));
    __builtin_strcpy(cmdline, initial);
    int r = of_flat_dt_scan(fdt_scan_chosen, cmdline);
    if (rc)
        *rc = r;
    boot_fdt = nullptr;
    EXPECT_EQ(cmdline[BOOT_COMMAND_LINE_SIZE], 0);
    return cmdline;
}

TEST(of_flat, chosen_command_line_rules)
{
    std::string long3000(3000, 'a');
    std::string long2000(2000, 'b');
    // Appended text is joined without a separator, so a blank has to be part of the property. The
    // console default appears when no arguments are left, be the property absent, empty or of zero
    // length, and an empty override is ignored. The limit keeps 2047 characters: 2000 of 'b' leave
    // room for 47 of the 100 'c'.
    struct {
        const char *name;
        std::string body;
        std::string expect;
    } cases[] = {
        {"append_blank", "bootargs = \"root=/dev/mtdblock2\"; bootargs-append = \" quiet\";",
         "root=/dev/mtdblock2 quiet"},
        {"append_joined", "bootargs = \"root=/dev/mtdblock2\"; bootargs-append = \"quiet\";",
         "root=/dev/mtdblock2quiet"},
        {"override", "bootargs = \"a\"; bootargs-append = \" b\"; bootargs-override = \"c d\";",
         "c d"},
        {"append_only", "bootargs-append = \"x=1\";", "x=1"},
        {"nothing", "", "console=ttyS0,115200"},
        {"empty_string", "bootargs = \"\";", "console=ttyS0,115200"},
        {"zero_length", "bootargs;", "console=ttyS0,115200"},
        {"empty_override", "bootargs = \"keep\"; bootargs-override;", "keep"},
        {"too_long", "bootargs = \"" + long3000 + "\";", std::string(2047, 'a')},
        {"append_past_limit",
         "bootargs = \"" + long2000 + "\"; bootargs-append = \"" + std::string(100, 'c') + "\";",
         long2000 + std::string(47, 'c')},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        EXPECT_EQ(run_chosen(std::string("chosen_") + c.name, chosen_tree(c.body), &rc), c.expect);
        EXPECT_EQ(rc, 1);
    }
}

TEST(of_flat, chosen_only_at_depth_one)
{
    // Here chosen is at depth 2, so the scan passes over it and returns 0. The initial text
    // survives, which shows that the console default is not filled in either when no chosen node
    // is found.
    std::string text = "/dts-v1/;\n/ { bus { chosen { bootargs = \"x\"; }; }; };\n";
    int rc = -1;
    EXPECT_EQ(run_chosen("chosen_deep", text, &rc, "untouched"), "untouched");
    EXPECT_EQ(rc, 0);
    text = "/dts-v1/;\n/ { chosen@0 { bootargs = \"at0\"; }; };\n";
    EXPECT_EQ(run_chosen("chosen_at0", text), "at0");
}

TEST(of_flat, chosen_initrd_keeps_the_last_cell)
{
    initrd_start = initrd_end = 0;
    initrd_phys_start = 0;
    initrd_phys_size = 0;
    run_chosen("initrd", chosen_tree("morvu,initrd-start = <0x0 0x1000000>;"
                                     "morvu,initrd-end = <0x1100000>;"));
    // The start property has two cells and the end property one, yet both give a 32-bit value from
    // their last cell. The size is 0x1100000 - 0x1000000 = 0x100000, and the virtual addresses are
    // the physical ones plus 0xc0000000.
    EXPECT_EQ(initrd_phys_start, 0x1000000u);
    EXPECT_EQ(initrd_phys_size, 0x100000u);
    EXPECT_EQ(initrd_start, 0xc1000000ul);
    EXPECT_EQ(initrd_end, 0xc1100000ul);
    EXPECT_EQ(initrd_below_start_ok, 1);

    // Without an end the range is left alone.
    initrd_phys_start = 0;
    run_chosen("initrd_noend", chosen_tree("morvu,initrd-start = <0x3000000>;"));
    EXPECT_EQ(initrd_phys_start, 0u);
}

TEST(of_flat, rng_seed_is_handed_over_and_blanked)
{
    std::vector<uint8_t> b = dtb_from_text(
        "rng", chosen_tree("rng-seed = [" + [&] {
            std::string s;
            char buf[4];
            // Builds 32 consecutive byte values, 0xa0 to 0xbf, as hex digits for a dts byte
            // string. The buffer holds two digits and the terminator.
            for (int i = 0; i < 32; i++) {
                __builtin_snprintf(buf, sizeof(buf), "%02x", 0xa0 + i);
                s += buf;
            }
            return s;
        }() + "]; bootargs = \"x\";"));
    ASSERT_EQ(fdt_boot_verify(b.data()), 1);
    u32 crc_before = boot_fdt_crc;
    size_t size_before = b.size();
    // The offset is taken before the scan and used again after it. The seed property lies behind
    // the node's own tag, so blanking it does not move the node.
    int chosen = fdt_path_offset(b.data(), "/chosen");
    ASSERT_NE(fdt_getprop(b.data(), chosen, "rng-seed", nullptr), nullptr);
    seed_received.clear();
    char cmdline[BOOT_COMMAND_LINE_SIZE] = {};
    of_flat_dt_scan(fdt_scan_chosen, cmdline);
    ASSERT_EQ(seed_received.size(), 32u);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(seed_received[i], 0xa0 + i);
    EXPECT_EQ(fdt_getprop(b.data(), chosen, "rng-seed", nullptr), nullptr);
    EXPECT_EQ(b.size(), size_before);
    EXPECT_EQ(fdt_totalsize(b.data()), size_before);
    // Blanking the seed changes the blob, so the stored checksum has to be computed again. It must
    // equal a fresh one over the edited bytes, not the value recorded by fdt_boot_verify.
    EXPECT_NE(boot_fdt_crc, crc_before);
    EXPECT_EQ(boot_fdt_crc, crc32_be(~0u, b.data(), b.size()));
    // No byte of the seed is left anywhere in the blob.
    std::vector<uint8_t> pattern;
    for (int i = 0; i < 32; i++)
        pattern.push_back((uint8_t)(0xa0 + i));
    EXPECT_EQ(std::search(b.begin(), b.end(), pattern.begin(), pattern.end()), b.end());
    // The tree built afterwards does not carry it either.
    void *mem = of_unflatten_blob(b.data(), nullptr, &of_root, test_alloc, false);
    of_node *ch = child(of_root, "chosen");
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(of_find_property(ch, "rng-seed", nullptr), nullptr);
    EXPECT_NE(of_find_property(ch, "bootargs", nullptr), nullptr);
    // This tree was hung on the global root by hand, so the root is cleared before the block that
    // holds its nodes is freed.
    of_root = nullptr;
    std::free(mem);
    // b is given a new blob below, which may release the old storage, so the recorded pointer is
    // dropped first.
    boot_fdt = nullptr;

    // A seed of length 0 stays and nothing is handed over.
    seed_received.clear();
    b = dtb_from_text("rng0", chosen_tree("rng-seed;"));
    ASSERT_EQ(fdt_boot_verify(b.data()), 1);
    u32 crc0 = boot_fdt_crc;
    of_flat_dt_scan(fdt_scan_chosen, cmdline);
    EXPECT_TRUE(seed_received.empty());
    EXPECT_NE(fdt_getprop(b.data(), fdt_path_offset(b.data(), "/chosen"), "rng-seed", nullptr),
              nullptr);
    EXPECT_EQ(boot_fdt_crc, crc0);
    boot_fdt = nullptr;
}

// Runs the root scan and then the memory scan on a fresh blob, and returns the ranges in the order
// they were reported. The recorded ranges and memblock are reset first, so calls do not build on
// each other.
std::vector<std::pair<u64, u64>> scan_memory(const std::string &name, const std::string &text)
{
    std::vector<uint8_t> b = dtb_from_text(name, text);
    EXPECT_EQ(fdt_boot_verify(b.data()), 1);
    added_memory.clear();
    std::memset(memory_init_regions, 0, sizeof(memory_init_regions));
    // An empty memblock list counts one zero-sized region. The first range added takes its place,
    // which is why two separate ranges later give a count of 2 and not 3.
    memblock.memory = {1, INIT_MEMBLOCK_REGIONS, 0, memory_init_regions, "memory"};
    // This must come before the memory scan, which splits reg by the root's cell counts. Without
    // it the counts left by an earlier tree would be used.
    of_flat_dt_scan(fdt_scan_root_cells, nullptr);
    of_flat_dt_scan(fdt_scan_memory, nullptr);
    boot_fdt = nullptr;
    return added_memory;
}

TEST(of_flat, memory_nodes_with_root_cells_and_zero_sizes)
{
    using ranges = std::vector<std::pair<u64, u64>>;
    // The three address and size pairs give two ranges, because the pair at 0x8000000 has size 0
    // and is skipped. The node without a device_type adds nothing, although it has a reg.
    EXPECT_EQ(scan_memory("mem11", "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;"
                                   "memory@0 { device_type = \"memory\";"
                                   " reg = <0x0 0x4000000 0x8000000 0x0 0x40000000 0x1000000>; };"
                                   "notmem { reg = <0x0 0x100>; }; };\n"),
              (ranges{{0x0, 0x4000000}, {0x40000000, 0x1000000}}));
    // With two cells for each number, <0x1 0x0> reads as 0x100000000 and <0x0 0x1000> as 0x1000,
    // so the four cells make a single range.
    EXPECT_EQ(scan_memory("mem22", "/dts-v1/;\n/ { #address-cells = <2>; #size-cells = <2>;"
                                   "memory { device_type = \"memory\";"
                                   " reg = <0x1 0x0 0x0 0x1000>; }; };\n"),
              (ranges{{0x100000000ull, 0x1000}}));
    // The usable-memory property replaces reg instead of adding to it. Its three cells hold one
    // full pair, and the leftover 0x9000 is dropped.
    EXPECT_EQ(scan_memory("memusable", "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;"
                                       "memory { device_type = \"memory\"; reg = <0x0 0x1000>;"
                                       " morvu,usable-memory = <0x2000 0x3000 0x9000>; }; };\n"),
              (ranges{{0x2000, 0x3000}}));
    // The tree before the last one set two address cells, so a value of 1 shows that each root
    // scan overwrites the count.
    EXPECT_EQ(boot_root_addr_cells, 1);
    EXPECT_EQ(scan_memory("memhot", "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;"
                                    "memory@0 { device_type = \"memory\"; reg = <0x0 0x1000000>; };"
                                    "memory@2000000 { device_type = \"memory\"; hotpluggable;"
                                    " reg = <0x2000000 0x1000000>; }; };\n"),
              (ranges{{0x0, 0x1000000}, {0x2000000, 0x1000000}}));
    ASSERT_EQ(memblock.memory.count, 2u);
    EXPECT_EQ(memblock.memory.regions[0].flags, 0u);
    // A hotpluggable node is still added like other memory; only its region carries the flag.
    EXPECT_EQ(memblock.memory.regions[1].flags, MEMBLOCK_HOTPLUG);
}

TEST(of_flat, compat_score_counts_from_one_ignoring_case)
{
    std::vector<uint8_t> b = dtb_from_text(
        "compat", "/dts-v1/;\n/ { compatible = \"a\", \"B\"; n { }; };\n");
    // The score is the position in the compatible list, so "b" matches the second entry "B" and
    // gives 2. Zero means no match, and also covers a node with no compatible property at all.
    EXPECT_EQ(fdt_node_compat_score(b.data(), 0, "b"), 2);
    EXPECT_EQ(fdt_node_compat_score(b.data(), 0, "A"), 1);
    EXPECT_EQ(fdt_node_compat_score(b.data(), 0, "c"), 0);
    EXPECT_EQ(fdt_node_compat_score(b.data(), (unsigned long)fdt_path_offset(b.data(), "/n"), "a"),
              0);
}

TEST(of_flat, read_cells_keeps_the_last_two)
{
    const uint8_t raw[] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    auto *p = reinterpret_cast<const __be32 *>(raw);
    // The cells are 1, 2 and 3. The first is shifted out of the 64-bit result, leaving (2 << 32) |
    // 3 = 0x200000003, but the pointer still moves past all three.
    EXPECT_EQ(fdt_read_cells(3, &p), 0x200000003ull);
    EXPECT_EQ(p, reinterpret_cast<const __be32 *>(raw) + 3);
}

} // namespace

namespace {

TEST(of_flat, translate_reg_on_the_emulator_tree)
{
    std::string dir = std::string(MORVU_ROOT) + "/tests/dts";
    std::vector<uint8_t> b = dtb_from_file(dir + "/firebox-t10.dts", "firebox-t10-flat", dir);
    ASSERT_EQ(fdt_boot_verify(b.data()), 1);
    of_flat_dt_scan(fdt_scan_root_cells, nullptr);
    int serial = fdt_path_offset(b.data(), "/soc@e0000000/serial@4500");
    // A failed path lookup is negative and 0 is the root, so a usable offset must be greater than
    // 0.
    ASSERT_GT(serial, 0);
    // The port's 0x4500 is an offset within the soc node, whose range begins at 0xe0000000, which
    // gives 0xe0004500.
    EXPECT_EQ(fdt_translate_reg(b.data(), serial), 0xe0004500ull);
    seam_log_clear();
    EXPECT_EQ(fdt_translate_reg(b.data(), fdt_path_offset(b.data(), "/chosen")), fdt_bad_address);
    EXPECT_NE(__builtin_strstr(seam_log(),
                               "OF: fdt: warning: device tree node 'chosen' has no address.\n"),
              nullptr);
    boot_fdt = nullptr;

    b = fixture("tree");
    ASSERT_EQ(fdt_boot_verify(b.data()), 1);
    EXPECT_EQ(fdt_translate_reg(b.data(), fdt_path_offset(b.data(), "/empty-bus/dev@1000")),
              0x1000ull);
    EXPECT_EQ(fdt_translate_reg(b.data(), fdt_path_offset(b.data(), "/closed-bus/dev@2000")),
              fdt_bad_address);
    // The closed bus and the bad cell count both return fdt_bad_address. The log is cleared here
    // so that the message below must come from the bad-cells lookup.
    seam_log_clear();
    EXPECT_EQ(fdt_translate_reg(b.data(), fdt_path_offset(b.data(), "/bad-cells/dev@0")),
              fdt_bad_address);
    EXPECT_NE(__builtin_strstr(seam_log(), "OF: fdt: Bad cell count for dev@0\n"), nullptr);
    boot_fdt = nullptr;
}

} // namespace
