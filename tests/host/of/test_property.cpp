// Typed property readers.
#include "of/of_test_util.h"
#include <cerrno>
#include <string>

using namespace oftest;

namespace {

// Reads properties of the /props node from the "tree" fixture through the typed, string and cursor
// readers, checking both values and exact error codes. The first two tests each load the tree and
// look the node up afresh. The last needs no fixture: it builds one-property nodes in memory and
// holds of_property_match_string to a simple reference search.
TEST(of_property, integer_readers_and_sizes)
{
    loaded_tree t(fixture("tree"));
    of_node *p = of_find_node_by_path("/props");
    u32 v32[4] = {};
    EXPECT_EQ(of_property_read_variable_u32_array(p, "six", v32, 1, 0), 1);
    EXPECT_EQ(v32[0], 0x01020304u);
    // Two cells need 8 bytes and the property has 6. A maximum of 0, as here, sets no upper limit,
    // so the one-cell read above accepts the 2 spare bytes.
    EXPECT_EQ(of_property_read_variable_u32_array(p, "six", v32, 2, 0), -EOVERFLOW);
    EXPECT_EQ(of_property_read_variable_u32_array(p, "six", v32, 1, 4), 1);
    // Emptied first so that the message found below can only come from the next call.
    seam_log_clear();
    EXPECT_EQ(of_property_count_elems_of_size(p, "six", 4), -EINVAL);
    EXPECT_NE(__builtin_strstr(seam_log(), "OF: size of six in node props is not a multiple of 4\n"),
              nullptr);
    EXPECT_EQ(of_property_count_elems_of_size(p, "six", 2), 3);
    EXPECT_EQ(of_property_count_elems_of_size(p, "absent", 2), -EINVAL);

    u8 v8[6];
    EXPECT_EQ(of_property_read_variable_u8_array(p, "six", v8, 2, 6), 6);
    EXPECT_EQ(v8[5], 6);
    u16 v16[3];
    EXPECT_EQ(of_property_read_variable_u16_array(p, "six", v16, 3, 0), 3);
    EXPECT_EQ(v16[2], 0x0506);
    // A non-zero maximum also bounds the property: 6 bytes exceed the 4 that two u16 values take,
    // so the read fails instead of truncating.
    EXPECT_EQ(of_property_read_variable_u16_array(p, "six", v16, 1, 2), -EOVERFLOW);

    u64 v64;
    EXPECT_EQ(of_property_read_u64(p, "u64val", &v64), 0);
    EXPECT_EQ(v64, 0x123456789abcdef0ull);
    EXPECT_EQ(of_property_read_u64_index(p, "u64val", 1, &v64), -EOVERFLOW);
    u32 one;
    // Index 1 counts in u32 cells, so this takes bytes 4 to 7 of the 8-byte value, its low half in
    // big-endian order.
    EXPECT_EQ(of_property_read_u32_index(p, "u64val", 1, &one), 0);
    EXPECT_EQ(one, 0x9abcdef0u);
    EXPECT_EQ(of_property_read_u32(p, "absent", &one), -EINVAL);
    // A property that exists but is too short gives -EOVERFLOW, while a missing one gives -EINVAL.
    EXPECT_EQ(of_property_read_u32(p, "empty", &one), -EOVERFLOW);
}

TEST(of_property, strings_and_lists)
{
    loaded_tree t(fixture("tree"));
    of_node *p = of_find_node_by_path("/props");
    const char *s;
    EXPECT_EQ(of_property_read_string(p, "unterminated", &s), -EILSEQ);
    EXPECT_EQ(of_property_read_string(p, "strings", &s), 0);
    EXPECT_STREQ(s, "a");
    EXPECT_EQ(of_property_match_string(p, "strings", "c"), 2);
    EXPECT_EQ(of_property_match_string(p, "strings", "d"), -ENODATA);
    EXPECT_EQ(of_property_match_string(p, "unterminated", "abc"), -EILSEQ);
    EXPECT_EQ(of_property_match_string(p, "absent", "a"), -EINVAL);

    const char *out[2] = {};
    // The last two arguments are the room in out and the strings to skip: skipping 1 stores "b",
    // and skipping 3 leaves nothing to return.
    EXPECT_EQ(of_property_read_string_helper(p, "strings", out, 1, 1), 1);
    EXPECT_STREQ(out[0], "b");
    EXPECT_EQ(of_property_read_string_helper(p, "strings", out, 1, 3), -ENODATA);
    EXPECT_EQ(of_property_count_strings(p, "strings"), 3);
    EXPECT_EQ(of_property_read_string_index(p, "strings", 2, &s), 0);
    EXPECT_STREQ(s, "c");

    of_property *prop = of_find_property(p, "strings", nullptr);
    std::string joined;
    for (const char *c = of_prop_next_string(prop, nullptr); c; c = of_prop_next_string(prop, c))
        joined += c;
    EXPECT_EQ(joined, "abc");
    of_property *six = of_find_property(p, "six", nullptr);
    u32 u;
    const __be32 *cur = of_prop_next_u32(six, nullptr, &u);
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(u, 0x01020304u);
    EXPECT_EQ(of_prop_next_u32(six, cur, &u), nullptr); // only one whole cell
}

// The match against the plain walk (bound each string, then compare) over
// lists a tree may hold: matches first, last and absent; prefixes either way;
// empty strings; unterminated tails before and after the match.
TEST(of_property, match_string_answers_as_the_bounded_walk)
{
    auto walk = [](const std::string &v, const char *want) {
        size_t at = 0;
        for (int i = 0; at < v.size(); i++) {
            size_t nul = v.find('\0', at);
            // Termination is checked before comparing, so in "a\0abc" a search for "a" gives 0 but
            // "abc" gives -EILSEQ.
            if (nul == std::string::npos)
                return -EILSEQ;
            if (v.compare(at, nul - at, want) == 0)
                return i;
            at = nul + 1;
        }
        return -ENODATA;
    };
    // Explicit lengths keep the embedded NULs; construction from the bare literal would stop at
    // the first.
    const std::string lists[] = {
        std::string("mac-address\0six\0bits\0", 21), std::string("ab\0abc\0a\0", 9),
        std::string("\0\0x\0", 4), std::string("abc", 3), std::string("a\0abc", 6),
        std::string("abcd\0ab", 7), std::string("", 0), std::string("\0", 1),
        std::string("six\0mac-address", 15),
    };
    const char *wants[] = {"mac-address", "six", "bits", "ab", "abc", "a", "", "x", "abcd", "zz", "mac"};
    for (const std::string &v : lists) {
        std::string copy = v;
        of_property prop{};
        prop.name = "names";
        // The length leaves out the NUL that std::string keeps after its data, so a matcher
        // reading past it would wrongly accept the 3-byte "abc".
        prop.length = int(copy.size());
        prop.value = copy.data();
        of_node node{};
        node.properties = &prop;
        for (const char *want : wants)
            EXPECT_EQ(of_property_match_string(&node, "names", want), walk(v, want))
                << "list of " << v.size() << " bytes, want \"" << want << "\"";
    }
}

} // namespace
