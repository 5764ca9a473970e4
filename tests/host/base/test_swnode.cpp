// Property entries: lookup, the provider reads and deep copies.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/property.h>
#include <morvu/err.h>

namespace {

property_entry inline_u8(const char *name, std::initializer_list<u8> bytes)
{
    property_entry e = {name, (u32)bytes.size(), true, DEV_PROP_U8, {}};
    size_t i = 0;
    for (u8 b : bytes)
        e.value.u8_data[i++] = b;
    return e;
}

property_entry out_of_line(const char *name, dev_prop_type type, const void *p, u32 len)
{
    property_entry e = {name, len, false, type, {}};
    e.value.pointer = p;
    return e;
}

TEST(property_entry, integer_reads_copy_memory_order_without_a_kind_check)
{
    static const u32 cells[3] = {1, 2, 3};
    property_entry props[] = {inline_u8("bytes", {0x12, 0x34, 0x56, 0x78}),
                              out_of_line("cells", DEV_PROP_U32, cells, sizeof(cells)),
                              out_of_line("empty", DEV_PROP_U32, cells, 0), {}};
    u32 v[2] = {};
    ASSERT_EQ(property_entry_read_int_array(props, "bytes", 4, v, 1), 0);
    const u8 *b = reinterpret_cast<const u8 *>(&v[0]);
    EXPECT_EQ(b[0], 0x12); // on the big-endian target the word reads 0x12345678
    EXPECT_EQ(b[3], 0x78);
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
        EXPECT_EQ(v[0], 0x12345678u);
    }
    EXPECT_EQ(property_entry_read_int_array(props, "bytes", 4, v, 2), -EOVERFLOW);
    EXPECT_EQ(property_entry_read_int_array(props, "bytes", 3, v, 1), -ENXIO);
    EXPECT_EQ(property_entry_read_int_array(props, "bytes", 1, nullptr, 0), 4);
    EXPECT_EQ(property_entry_read_int_array(props, "cells", 4, nullptr, 0), 3);
    EXPECT_EQ(property_entry_read_int_array(props, "cells", 8, nullptr, 0), 1);
    EXPECT_EQ(property_entry_read_int_array(props, "cells", 4, v, 2), 0);
    EXPECT_EQ(v[1], 2u);
    EXPECT_EQ(property_entry_read_int_array(props, "empty", 4, v, 1), -ENODATA);
    EXPECT_EQ(property_entry_read_int_array(props, "none", 4, v, 1), -EINVAL);
    EXPECT_EQ(property_entry_read_int_array(nullptr, "none", 4, v, 1), -EINVAL);
    EXPECT_TRUE(property_entry_present(props, "empty"));
    EXPECT_FALSE(property_entry_present(props, "none"));
}

TEST(property_entry, string_reads_stop_at_what_is_there)
{
    static const char *const names[3] = {"a", "b", "c"};
    property_entry props[] = {out_of_line("names", DEV_PROP_STRING, names, sizeof(names)), {}};
    const char *out[4] = {};
    EXPECT_EQ(property_entry_read_string_array(props, "names", nullptr, 0), 3);
    EXPECT_EQ(property_entry_read_string_array(props, "names", out, 4), 3);
    EXPECT_STREQ(out[2], "c");
    EXPECT_EQ(out[3], nullptr);
    EXPECT_EQ(property_entry_read_string_array(props, "names", out, 1), 1);
    EXPECT_EQ(property_entry_read_string_array(props, "other", out, 1), -EINVAL);
}

TEST(property_entry, dup_copies_deeply_and_keeps_small_values_inline)
{
    static const char *const two[2] = {"first", "second"};
    static const char *const three[3] = {"x", "y", "z"};
    static const u32 cells[3] = {7, 8, 9};
    property_entry props[] = {out_of_line("two", DEV_PROP_STRING, two, sizeof(two)),
                              out_of_line("three", DEV_PROP_STRING, three, sizeof(three)),
                              out_of_line("cells", DEV_PROP_U32, cells, sizeof(cells)),
                              inline_u8("mac", {2, 0, 0, 0, 0, 1}),
                              {}};
    long before = seam_live_objects();
    property_entry *copy = property_entries_dup(props);
    ASSERT_FALSE(IS_ERR_OR_NULL(copy));
    // Two string pointers fit the 8 inline bytes on the 32-bit target.
    EXPECT_EQ(copy[0].is_inline, sizeof(two) <= 8);
    EXPECT_FALSE(copy[1].is_inline);
    EXPECT_FALSE(copy[2].is_inline);
    EXPECT_TRUE(copy[3].is_inline);
    EXPECT_EQ(copy[4].name, nullptr);
    EXPECT_NE(copy[0].name, props[0].name);
    EXPECT_STREQ(copy[0].name, "two");

    const char *s[3];
    ASSERT_EQ(property_entry_read_string_array(copy, "three", s, 3), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_NE(s[i], three[i]);
        EXPECT_STREQ(s[i], three[i]);
    }
    ASSERT_EQ(property_entry_read_string_array(copy, "two", s, 2), 2);
    EXPECT_STREQ(s[1], "second");
    EXPECT_NE(s[1], two[1]);
    u32 c[3];
    ASSERT_EQ(property_entry_read_int_array(copy, "cells", 4, c, 3), 0);
    EXPECT_EQ(c[2], 9u);
    EXPECT_NE(copy[2].value.pointer, cells);
    u8 mac[6];
    ASSERT_EQ(property_entry_read_int_array(copy, "mac", 1, mac, 6), 0);
    EXPECT_EQ(mac[5], 1);

    property_entries_free(copy);
    property_entries_free(nullptr);
    EXPECT_EQ(seam_live_objects(), before);
    EXPECT_EQ(property_entries_dup(nullptr), nullptr);
}

TEST(property_entry, dup_refuses_bad_entries_and_frees_what_it_copied)
{
    static const u32 cells[3] = {7, 8, 9};
    static const char *const three[3] = {"x", "y", "z"};
    static const software_node_ref_args ref = {nullptr, 0, {}};
    struct {
        property_entry bad;
        int expect;
    } cases[] = {
        {out_of_line("empty", DEV_PROP_U32, cells, 0), -ENODATA},
        {{"ref", sizeof(ref), true, DEV_PROP_REF, {}}, -EINVAL},
    };
    long before = seam_live_objects();
    for (auto &c : cases) {
        property_entry props[] = {out_of_line("three", DEV_PROP_STRING, three, sizeof(three)),
                                  out_of_line("cells", DEV_PROP_U32, cells, sizeof(cells)), c.bad, {}};
        EXPECT_EQ(PTR_ERR(property_entries_dup(props)), c.expect) << c.bad.name;
        EXPECT_EQ(seam_live_objects(), before);
    }

    // Running out of memory at any step gives -ENOMEM and leaks nothing.
    property_entry props[] = {out_of_line("three", DEV_PROP_STRING, three, sizeof(three)),
                              out_of_line("cells", DEV_PROP_U32, cells, sizeof(cells)),
                              out_of_line("ref", DEV_PROP_REF, &ref, sizeof(ref)), {}};
    for (long n = 0;; n++) {
        seam_fail_allocations_after(n);
        property_entry *copy = property_entries_dup(props);
        seam_fail_allocations_after(-1);
        if (!IS_ERR(copy)) {
            EXPECT_GT(n, 5);
            property_entries_free(copy);
            break;
        }
        EXPECT_EQ(PTR_ERR(copy), -ENOMEM);
        EXPECT_EQ(seam_live_objects(), before) << n;
    }
    EXPECT_EQ(seam_live_objects(), before);
}

} // namespace
