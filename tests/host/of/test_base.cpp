// Lookups on the unflattened fixture tree.
#include "of/of_test_util.h"
#include <cerrno>

using namespace oftest;

namespace {

// A node's name for matching is the part before "@". The comparison needs that part in full, so
// neither a shorter nor a longer string matches, and the unit address may not be given.
TEST(of_base, name_match_rules)
{
    loaded_tree t(fixture("tree"));
    of_node *serial = of_find_node_by_path("/soc@e0000000/serial@4500");
    ASSERT_NE(serial, nullptr);
    EXPECT_TRUE(of_node_name_eq(serial, "serial"));
    EXPECT_FALSE(of_node_name_eq(serial, "serial@4500"));
    EXPECT_FALSE(of_node_name_eq(serial, "seria"));
    EXPECT_TRUE(of_node_name_prefix(serial, "seri"));
    EXPECT_FALSE(of_node_name_eq(nullptr, "serial"));
    const struct {
        const char *name;
        // These strings stop inside the name, at the "@", inside the unit address or beyond it. A
        // comparison bounded by only one of the two lengths would accept some of them.
        bool eq;
    } names[] = {{"serial@", false}, {"serial@4500", false}, {"serial@45", false}, {"serial4", false},
                 {"serial45000", false}, {"", false}, {"s", false}};
    for (auto &c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(of_node_name_eq(serial, c.name), c.eq);
    }
    of_node *soc = of_find_node_by_path("/soc@e0000000");
    EXPECT_TRUE(of_node_name_eq(soc, "soc"));
    EXPECT_TRUE(of_node_name_eq(of_find_node_by_path("/chosen"), "chosen"));
    // This node has no unit address, so the name ends at the string's end instead of at an "@".
    // Both the short and the long form must still fail.
    EXPECT_FALSE(of_node_name_eq(of_find_node_by_path("/chosen"), "chose"));
    EXPECT_FALSE(of_node_name_eq(of_find_node_by_path("/chosen"), "chosenx"));
}

TEST(of_base, paths_aliases_and_options)
{
    loaded_tree t(fixture("tree"));
    of_node *serial = of_find_node_by_path("/soc@e0000000/serial@4500");
    const char *opts = nullptr;
    // The text after the colon is split off before the alias is looked up, and is handed back
    // through opts.
    EXPECT_EQ(of_find_node_opts_by_path("serial0:115200n8", &opts), serial);
    EXPECT_STREQ(opts, "115200n8");
    EXPECT_EQ(of_stdout_node, serial);
    // The loader reads the console path from the tree and splits it in the same way, so node and
    // options are stored separately.
    EXPECT_STREQ(of_stdout_opts, "115200n8");
    EXPECT_EQ(of_find_node_by_path("/"), of_root);
    // An alias may be followed by further path components, which are searched from the node it
    // names.
    of_node *mdio = of_find_node_by_path("ethernet0/mdio@520");
    ASSERT_NE(mdio, nullptr);
    EXPECT_STREQ(mdio->full_name, "mdio@520");
    EXPECT_EQ(mdio->parent, of_find_node_by_path("/soc@e0000000/ethernet@24000"));
    EXPECT_EQ(of_find_node_by_path("missing0"), nullptr);
    EXPECT_EQ(of_find_node_by_path("/soc/serial"), nullptr); // unit addresses are spelled out
    // An empty component between slashes is not skipped, so this does not fall back to the root.
    EXPECT_EQ(of_find_node_by_path("//"), nullptr);
    EXPECT_NE(of_chosen_node, nullptr);
}

TEST(of_base, alias_ids_and_stems)
{
    loaded_tree t(fixture("tree"));
    of_node *serial = of_find_node_by_path("/soc@e0000000/serial@4500");
    of_node *i2c = of_find_node_by_path("/soc@e0000000/i2c@3000");
    EXPECT_EQ(of_alias_get_id(serial, "serial"), 0);
    // The id is the number at the end of the alias name: "i2c10" gives stem "i2c" and id 10. It
    // does not count how many such aliases exist.
    EXPECT_EQ(of_alias_get_id(i2c, "i2c"), 10);
    EXPECT_EQ(of_alias_get_highest_id("i2c"), 10);
    EXPECT_EQ(of_alias_get_highest_id("missing"), -ENODEV);
    // The stem has to match too. The node has an alias, but not one under "serial".
    EXPECT_EQ(of_alias_get_id(i2c, "serial"), -ENODEV);
    int n = 0;
    for (list_head *l = of_alias_list.next; l != &of_alias_list; l = l->next) {
        // The list links sit inside the alias entries, so the walk steps back from each link to
        // the entry holding it.
        auto *e = container_of(l, of_alias_entry, link);
        EXPECT_STRNE(e->alias, "serial"); // no digits: not listed
        n++;
    }
    EXPECT_EQ(n, 3); // serial0, ethernet0, i2c10; missing0 names no node

    static const of_match_entry m[] = {{"", "", "fsl-i2c", nullptr}, {}};
    // The bitmap starts with all bits set, so a zero afterwards proves that the call cleared it.
    unsigned long bits[1] = {~0ul};
    seam_log_clear();
    // Id 10 does not fit in 8 bits. The call reports -EOVERFLOW and leaves that bit unset instead
    // of writing past the given size.
    EXPECT_EQ(of_alias_get_alias_list(m, "i2c", bits, 8), -EOVERFLOW);
    EXPECT_EQ(bits[0], 0ul);
    EXPECT_NE(__builtin_strstr(seam_log(), "OF: of_alias_get_alias_list: ID 10 >= than bitmap field 8\n"),
              nullptr);
    // With room for 16 bits the same alias is recorded as bit 10, and the bits of the earlier call
    // do not remain.
    EXPECT_EQ(of_alias_get_alias_list(m, "i2c", bits, 16), 0);
    EXPECT_EQ(bits[0], 1ul << 10);
}

TEST(of_base, compatible_scores_and_tables)
{
    loaded_tree t(fixture("tree"));
    of_node *enet = of_find_node_by_path("/soc@e0000000/ethernet@24000");
    EXPECT_EQ(of_device_is_compatible(enet, "VENDOR,CHIP-A"), 0x3FFFFFFF);
    // The later string scores 4 less than the first. A type match adds 2 and a name match 1, at
    // most 3 together, so they cannot lift a less specific compatible string above a more specific
    // one.
    EXPECT_EQ(of_device_is_compatible(enet, "vendor,generic"), 0x3FFFFFFB);
    static const of_match_entry table[] = {
        {"", "", "vendor,generic", nullptr},
        {"", "", "VENDOR,CHIP-A", nullptr},
        {},
    };
    // The more specific string wins although it stands second in the table, so table order does
    // not matter when scores differ.
    EXPECT_EQ(of_match_node(table, enet), &table[1]);
    static const of_match_entry by_type[] = {{"", "network", "", nullptr}, {}};
    EXPECT_EQ(of_match_node(by_type, enet), &by_type[0]);
    static const of_match_entry name_type[] = {
        {"", "network", "", nullptr}, {"ethernet", "network", "", nullptr}, {}};
    // Type alone scores 2, type and name together 3, so the second entry wins.
    EXPECT_EQ(of_match_node(name_type, enet), &name_type[1]);
    static const of_match_entry none[] = {{"", "", "other", nullptr}, {}};
    EXPECT_EQ(of_match_node(none, enet), nullptr);
    EXPECT_TRUE(of_machine_is_compatible("vendor,family"));
    EXPECT_FALSE(of_machine_is_compatible("vendor,other"));

    const of_match_entry *found = nullptr;
    // A null start searches the whole tree. The matching table entry comes back through found, so
    // the caller need not match again.
    EXPECT_EQ(of_find_matching_node_and_match(nullptr, table, &found), enet);
    EXPECT_EQ(found, &table[1]);
    EXPECT_EQ(of_find_compatible_node(nullptr, nullptr, "ns16550"),
              of_find_node_by_path("serial0"));
    EXPECT_EQ(of_find_node_by_type(nullptr, "network"), enet);
    EXPECT_EQ(of_find_node_by_name(nullptr, "mdio"), of_find_node_by_path("ethernet0/mdio@520"));
    EXPECT_EQ(of_find_node_with_property(nullptr, "interrupts-extended"),
              of_find_node_by_path("/soc@e0000000/both@100"));
    EXPECT_EQ(of_get_compatible_child(of_find_node_by_path("/soc@e0000000"), "fsl-i2c"),
              of_find_node_by_path("/soc@e0000000/i2c@3000"));
    // The part before the comma is dropped, and "chip-a" with its terminator takes 7 of the 8
    // bytes.
    char modalias[8];
    EXPECT_EQ(of_modalias_node(enet, modalias, sizeof(modalias)), 0);
    EXPECT_STREQ(modalias, "chip-a");
}

// A table scan passes over entries whose compatible string no string of
// the node begins like, letters in either case sharing one filter bit: the
// answer must be what scoring every entry gives, ties to the first.
TEST(of_base, table_scan_skips_agree_with_full_scoring)
{
    std::vector<uint8_t> b = dtb_from_text(
        "scan", "/dts-v1/;\n/ { one { compatible = \"acme,one\"; };"
                " two { compatible = \"Acme,Two\", \"!bang\", \"zeta\"; device_type = \"net\"; };"
                " none { }; empty { compatible = \"\"; };"
                " many { compatible = \"a1\", \"b2\", \"c3\", \"d4\", \"e5\", \"f6\", \"g7\", \"h8\", \"acme,one\"; };"
                " };\n");
    loaded_tree t(b);
    // Each entry aims at one way in which a filter could go wrong: skipping a match whose letters
    // differ in case, accepting a mere filter hit, or skipping entries with no compatible string
    // at all. The expected indexes below count from this order, so an inserted entry shifts them.
    static const of_match_entry table[] = {
        {"", "", "bcme,one", nullptr},  // first letter absent from every node
        {"", "", "ACME,ONE", nullptr},  // upper case of a present letter
        {"", "", "acme,two", nullptr},
        {"", "", "Acme,one", nullptr},  // same score as ACME,ONE: the earlier wins
        {"", "", "abang", nullptr},     // 'a' shares its filter bit with '!'
        {"", "", "!bang", nullptr},
        {"", "net", "", nullptr},       // no compatible: type decides
        {"", "", "ZETA", nullptr},
        {"two", "", "", nullptr},       // no compatible: name decides
        {"", "", "h8", nullptr},
        {},
    };
    // Scores every entry without any filter, using the public single-string comparison. It stops
    // at the entry whose three strings are all empty, and gives the answer the filtered scan must
    // reproduce.
    auto reference = [&](of_node *np) -> const of_match_entry * {
        const of_match_entry *best = nullptr;
        int best_score = 0;
        for (const of_match_entry *m = table; m->name[0] || m->type[0] || m->compatible[0]; m++) {
            int score = 0;
            // A compatible string, when given, is required. Without a match the entry is dropped
            // whatever its type and name say.
            if (m->compatible[0] && !(score = of_device_is_compatible(np, m->compatible)))
                continue;
            if (m->type[0]) {
                const char *type = static_cast<const char *>(of_get_property(np, "device_type", nullptr));
                // A missing or different device_type rejects the entry outright instead of only
                // withholding the 2 points.
                if (!type || __builtin_strcmp(type, m->type))
                    continue;
                score += 2;
            }
            if (m->name[0]) {
                if (!of_node_name_eq(np, m->name))
                    continue;
                score++;
            }
            // The strict comparison keeps the first of two equal entries, and starting from 0
            // keeps a node without any match at null.
            if (score > best_score) {
                best = m;
                best_score = score;
            }
        }
        return best;
    };
    const struct {
        const char *path;
        int expect; // index into table, -1 for none
    } cases[] = {{"/one", 1}, {"/two", 2}, {"/none", -1}, {"/empty", -1}, {"/many", 9}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        of_node *np = of_find_node_by_path(c.path);
        ASSERT_NE(np, nullptr);
        const of_match_entry *want = c.expect < 0 ? nullptr : &table[c.expect];
        // The reference is checked against the written index as well, so a mistake shared by both
        // matchers still shows.
        EXPECT_EQ(reference(np), want);
        EXPECT_EQ(of_match_node(table, np), want);
    }
    // Only the two-string node's second entry ("!bang") can match a table of
    // bang-like names; "abang" passes the filter and must still fail.
    static const of_match_entry bangs[] = {{"", "", "abang", nullptr}, {"", "", "!bang", nullptr}, {}};
    EXPECT_EQ(of_match_node(bangs, of_find_node_by_path("/two")), &bangs[1]);
    EXPECT_EQ(of_match_node(bangs, of_find_node_by_path("/one")), nullptr);
}

// A hand-built node whose compatible value is rewritten in place, at the
// same address and length, between two table matches: the second answer
// follows the new bytes.
TEST(of_base, table_match_follows_a_value_rewritten_in_place)
{
    // Two strings in one writable array: "acme,one" at bytes 0 to 7 and "zeta" at bytes 9 to 12,
    // each with its terminator, 14 bytes in all. The byte indexes written below rely on this
    // layout.
    char value[] = "acme,one\0zeta";
    of_property prop{};
    prop.name = "compatible";
    // The length counts the final terminator, as a string list in a device tree does.
    prop.length = sizeof(value);
    prop.value = value;
    // The node is zeroed and belongs to no tree. Matching has to work from its name and property
    // list alone.
    of_node np{};
    np.name = "kt";
    np.full_name = "kt@0";
    np.properties = &prop;
    static const of_match_entry table[] = {
        {"", "", "acme,one", nullptr}, {"", "", "acme,two", nullptr}, {"", "", "zeta", nullptr}, {}};
    EXPECT_EQ(of_match_node(table, &np), &table[0]);
    // Eight bytes replace the first string only. Its terminator at byte 8 and the second string
    // stay as they were.
    __builtin_memcpy(value, "acme,two", 8);
    EXPECT_EQ(of_match_node(table, &np), &table[1]);
    value[0] = 'b'; // the first string now begins with a letter no entry has
    // The first string is now "bcme,two" and matches nothing, so the answer must come from the
    // second string.
    EXPECT_EQ(of_match_node(table, &np), &table[2]);
    value[9] = 'Z'; // case does not matter
    EXPECT_EQ(of_match_node(table, &np), &table[2]);
    value[10] = 'x';
    // The second string has become "Zxta", so its first letter still fits an entry but the full
    // comparison fails.
    EXPECT_EQ(of_match_node(table, &np), nullptr);
    // Same length, strings moved: "zeta" first, then "acme,one".
    __builtin_memcpy(value, "zeta\0acme,one", sizeof(value));
    // Both "zeta" and "acme,one" match now. The first string of the node scores higher, so the
    // last table entry wins over the first.
    EXPECT_EQ(of_match_node(table, &np), &table[2]);
}

TEST(of_base, status_values)
{
    std::vector<uint8_t> b = dtb_from_text(
        "status", "/dts-v1/;\n/ { a { status = \"ok\"; }; b { status = \"okay\"; };"
                  " c { status = \"okay \"; }; d { status = \"OK\"; }; e { status = \"\"; };"
                  " f { status; }; g { }; h { status = [6f 6b 61 79]; }; };\n");
    loaded_tree t(b);
    const struct {
        const char *path;
        bool available;
    } cases[] = {{"/a", true},  {"/b", true},  {"/c", false}, {"/d", false},
                 {"/e", false}, {"/f", false}, {"/g", true},  {"/h", false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        of_node *np = of_find_node_by_path(c.path);
        ASSERT_NE(np, nullptr);
        EXPECT_EQ(of_device_is_available(np), c.available);
    }
    // A null node counts as unavailable, so the result of a failed lookup can be passed straight
    // in.
    EXPECT_FALSE(of_device_is_available(nullptr));
}

TEST(of_base, phandles_iterators_and_arguments)
{
    loaded_tree t(fixture("tree"));
    of_node *props = of_find_node_by_path("/props");
    of_node *pa = of_find_node_by_path("/pa"), *pb = of_find_node_by_path("/pb");
    // The number is taken from the node, not written here, because dtc assigns it.
    EXPECT_EQ(of_find_node_by_phandle(pa->phandle), pa);
    EXPECT_EQ(of_find_node_by_phandle(pa->phandle), pa); // from the cache
    // Zero is not a valid phandle. Nodes without one must not be found by it.
    EXPECT_EQ(of_find_node_by_phandle(0), nullptr);
    EXPECT_EQ(of_find_node_by_phandle(0x7777), nullptr);

    of_ref_args args;
    // The list holds five cells: pa with two arguments, then pb with one. Reaching index 1 means
    // reading pa's "#list-cells" to know that three cells must be passed over.
    ASSERT_EQ(of_parse_phandle_with_args(props, "phandle-list", "#list-cells", 1, &args), 0);
    EXPECT_EQ(args.np, pb);
    EXPECT_EQ(args.args_count, 1);
    EXPECT_EQ(args.args[0], 3u);
    ASSERT_EQ(of_parse_phandle_with_args(props, "phandle-list", "#list-cells", 0, &args), 0);
    EXPECT_EQ(args.np, pa);
    EXPECT_EQ(args.args_count, 2);
    EXPECT_EQ(args.args[1], 2u);
    // One past the last entry is -ENOENT, which ends a loop over the list, while a negative index
    // is a caller's error and gives -EINVAL.
    EXPECT_EQ(of_parse_phandle_with_args(props, "phandle-list", "#list-cells", 2, &args), -ENOENT);
    EXPECT_EQ(of_parse_phandle_with_args(props, "phandle-list", "#list-cells", -1, &args), -EINVAL);
    EXPECT_EQ(of_count_phandle_with_args(props, "phandle-list", "#list-cells"), 2);
    // Without a cells property every cell counts as an entry, so the same list gives 5 instead of
    // 2.
    EXPECT_EQ(of_count_phandle_with_args(props, "phandle-list", nullptr), 5);

    // An empty slot: index 0 gives -ENOENT and index 1 is still found.
    EXPECT_EQ(of_parse_phandle_with_args(props, "zero-list", "#list-cells", 0, &args), -ENOENT);
    // The empty slot takes a single cell, since there is no target whose argument count could be
    // read.
    ASSERT_EQ(of_parse_phandle_with_args(props, "zero-list", "#list-cells", 1, &args), 0);
    EXPECT_EQ(args.np, pb);
    EXPECT_EQ(args.args[0], 3u);

    // Twenty arguments: sixteen are kept, with a warning.
    seam_log_clear();
    ASSERT_EQ(of_parse_phandle_with_args(props, "many", "#list-cells", 0, &args), 0);
    EXPECT_EQ(args.args_count, 16);
    // The last argument kept is the sixteenth, so the surplus is cut from the end and nothing is
    // written past the array.
    EXPECT_EQ(args.args[15], 16u);
    EXPECT_NE(__builtin_strstr(seam_log(), "WARNING"), nullptr);

    EXPECT_EQ(of_parse_phandle(props, "phandle-list", 0), pa);
    // Arguments are not skipped here, so pb is at index 3, after pa and its two argument cells.
    EXPECT_EQ(of_parse_phandle(props, "phandle-list", 3), pb); // entries of one cell

    // Fixed counts, and a list too short for its cells.
    ASSERT_EQ(of_parse_phandle_with_fixed_args(props, "phandle-list", 2, 0, &args), 0);
    EXPECT_EQ(args.args_count, 2);
    seam_log_clear();
    // The count of 5 comes from the caller, not from the target. Only one cell follows pb, so the
    // entry is refused instead of being filled with fewer arguments.
    EXPECT_EQ(of_parse_phandle_with_fixed_args(props, "zero-list", 5, 1, &args), -EINVAL);
    EXPECT_NE(__builtin_strstr(seam_log(), "OF: props: phandle pb needs 5, found 1\n"), nullptr);
}

TEST(of_base, cells_and_walks)
{
    loaded_tree t(fixture("tree"));
    of_node *pci = of_find_node_by_path("/pci@e0008000");
    of_node *slot = of_get_next_child(pci, nullptr);
    // A node's address is written in its parent's cells, so the slot gets 3 and 2 from the pci
    // node, while the pci node itself gets 1 from the root.
    EXPECT_EQ(of_n_addr_cells(slot), 3);
    EXPECT_EQ(of_n_size_cells(slot), 2);
    EXPECT_EQ(of_n_addr_cells(pci), 1);
    // The root has no parent to ask, so its own value is used.
    EXPECT_EQ(of_n_addr_cells(of_root), 1);
    of_node *soc = of_find_node_by_path("/soc@e0000000");
    int n = 0;
    for (of_node *c = of_get_next_available_child(soc, nullptr); c;
         c = of_get_next_available_child(soc, c))
        n++;
    EXPECT_EQ(n, 4); // disabled@200 is skipped
    // The name is compared without the unit address, so "ethernet" finds ethernet@24000.
    EXPECT_EQ(of_get_child_by_name(soc, "ethernet"), of_find_node_by_path("ethernet0"));
    // Pre-order: every node once.
    int total = 0;
    for (of_node *np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np))
        total++;
    // The count includes the root. Adding a node to the fixture or removing one means changing
    // this number.
    EXPECT_EQ(total, 28);
}

} // namespace

// The platform's CPU id test: hardware id 4 is CPU 0 here.
bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 4; }

namespace {

// A gpio-map entry is two child cells, the target and two target cells. The mask ignores the
// second child cell when matching, and the pass-through value copies its lowest bit to the result.
// An msi-map entry is first id, target, first output id and length, four cells, so the five cells
// of bad-map cannot form whole entries.
const char *maps_dts = R"(/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    cpus {
        #address-cells = <1>;
        #size-cells = <0>;
        cpu@0 { device_type = "cpu"; reg = <0 4>; cpu-idle-states = <&idle>; };
        other { device_type = "cpu"; reg = <7>; };
    };
    idle: idle { };
    gpio0: gpio0 { #gpio-cells = <2>; };
    gpio1: gpio1 { #gpio-cells = <2>; status = "disabled"; };
    connector: connector {
        #gpio-cells = <2>;
        gpio-map = <0 0 &gpio1 3 0>, <0 0 &gpio0 3 0>, <1 0 &gpio0 4 0>;
        gpio-map-mask = <0xf 0x0>;
        gpio-map-pass-thru = <0x0 0x1>;
    };
    user { foo-gpios = <&connector 1 1>, <&connector 0 0>, <&connector 2 0>; };
    msi: msi { };
    msi2: msi2 { };
    bridge {
        msi-map = <0x100 &msi 0x10 0x100>, <0x300 &msi2 0x0 0x10>;
        msi-map-mask = <0xffff>;
        bad-map = <0 &msi 0 1 2>;
    };
};
)";

TEST(of_base, nexus_maps_follow_and_pass_through)
{
    loaded_tree t(dtb_from_text("maps", maps_dts));
    of_node *user = of_find_node_by_path("/user");
    of_node *gpio0 = of_find_node_by_path("/gpio0");
    of_ref_args args;
    // The arguments <1 1> are masked to <1 0> and match the third entry, which gives gpio0 with <4
    // 0>. The pass-through bit then turns the second cell into 1.
    ASSERT_EQ(of_parse_phandle_with_args_map(user, "foo-gpios", "gpio", 0, &args), 0);
    EXPECT_EQ(args.np, gpio0);
    EXPECT_EQ(args.args_count, 2);
    EXPECT_EQ(args.args[0], 4u);
    EXPECT_EQ(args.args[1], 1u); // the flags cell passes through
    // The first matching entry names a disabled controller: the next one wins.
    ASSERT_EQ(of_parse_phandle_with_args_map(user, "foo-gpios", "gpio", 1, &args), 0);
    EXPECT_EQ(args.np, gpio0);
    EXPECT_EQ(args.args[0], 3u);
    EXPECT_EQ(of_parse_phandle_with_args_map(user, "foo-gpios", "gpio", 2, &args), -EINVAL);
    EXPECT_EQ(of_parse_phandle_with_args_map(user, "foo-gpios", "gpio", -1, &args), -EINVAL);
}

TEST(of_base, id_maps)
{
    loaded_tree t(dtb_from_text("maps", maps_dts));
    of_node *bridge = of_find_node_by_path("/bridge");
    of_node *msi = of_find_node_by_path("/msi"), *msi2 = of_find_node_by_path("/msi2");
    u32 out = 0;
    of_node *target = nullptr;
    // Only the low 16 bits take part: 0x10105 becomes 0x105, which lies 5 above the first id
    // 0x100, so the output is 0x10 + 5 = 0x15. The null target is filled in with the node found.
    ASSERT_EQ(of_map_id(bridge, 0x10105, "msi-map", "msi-map-mask", &target, &out), 0);
    EXPECT_EQ(target, msi);
    EXPECT_EQ(out, 0x15u);
    // A target set beforehand acts as a filter, so only entries that lead to msi2 are accepted. Id
    // 0x305 is 5 above 0x300 and maps to 0 + 5.
    target = msi2;
    EXPECT_EQ(of_map_id(bridge, 0x305, "msi-map", "msi-map-mask", &target, &out), 0);
    EXPECT_EQ(out, 0x5u);
    seam_log_clear();
    target = nullptr;
    // An id outside all entries is no error. It passes through unchanged and leaves a message in
    // the log.
    EXPECT_EQ(of_map_id(bridge, 0x900, "msi-map", "msi-map-mask", &target, &out), 0);
    EXPECT_EQ(out, 0x900u);
    EXPECT_NE(__builtin_strstr(seam_log(), "no msi-map translation for id 0x900"), nullptr);
    EXPECT_EQ(of_map_id(bridge, 1, "bad-map", nullptr, nullptr, &out), -EINVAL);
    EXPECT_NE(__builtin_strstr(seam_log(), "OF: bridge: Error: Bad bad-map length: 20\n"), nullptr);
    // Without the map property the result depends on the caller: one that asks for a target gets
    // -ENODEV, since none can be named, and one that wants only the id gets it back unchanged.
    EXPECT_EQ(of_map_id(bridge, 1, "absent-map", nullptr, &target, &out), -ENODEV);
    EXPECT_EQ(of_map_id(bridge, 7, "absent-map", nullptr, nullptr, &out), 0);
    EXPECT_EQ(out, 7u);
}

TEST(of_base, cpu_nodes)
{
    loaded_tree t(dtb_from_text("maps", maps_dts));
    of_node *cpu0 = of_find_node_by_path("/cpus/cpu@0");
    EXPECT_EQ(of_get_next_cpu_node(nullptr), cpu0);
    // This node is not named "cpu", so it is its device_type that makes it count as one.
    EXPECT_EQ(of_get_next_cpu_node(cpu0), of_find_node_by_path("/cpus/other"));
    // A value no lookup would give shows that the call writes the thread number.
    unsigned int thread = 99;
    EXPECT_EQ(of_get_cpu_node(0, &thread), cpu0);
    // The reg property lists ids 0 and 4. The platform test accepts 4 for CPU 0, and 4 is the
    // second id, so the thread is 1.
    EXPECT_EQ(thread, 1u);
    // The platform test accepts no id for CPU 1, so every CPU node is passed over and null is
    // returned.
    EXPECT_EQ(of_get_cpu_node(1, &thread), nullptr);
    EXPECT_EQ(of_get_cpu_state_node(cpu0, 0), of_find_node_by_path("/idle"));
}

} // namespace
