// Bounded print buffer: fitting rules and the overflow mark.
#include <gtest/gtest.h>
#include <string>
#include <cerrno>
#include "seam/host_names.h"
#include <morvu/seq_buf.h>
#include "seam/seam_pools.h"

#ifndef __clang__ // a group of GCC's own
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

namespace {
// Checks a print buffer of fixed size: which pieces fit, what marks it as overflowed and how its
// text is copied out in parts. An eight-byte array tied to a seq_buf lets a few letters reach each
// limit. Appends advance len up to the size, and a failed one sets it to size + 1, which is the
// overflow mark. Copying out keeps a read position of its own, so successive calls continue where
// the last one stopped.
struct buf8 {
    char mem[8];
    seq_buf s;
    // s keeps the address of mem, so a copied buf8 would still write into the array of the first
    // one.
    buf8() : mem() { seq_buf_init(&s, mem, sizeof(mem)); }
};
} // namespace

TEST(seq_buf, printf_needs_room_for_terminator)
{
    buf8 a;
    // Eight letters and the terminator need nine bytes; seven letters fit, though len leaves the
    // terminator out.
    EXPECT_EQ(seq_buf_printf(&a.s, "%s", "abcdefgh"), -1);
    EXPECT_TRUE(seq_buf_has_overflowed(&a.s));
    buf8 b;
    EXPECT_EQ(seq_buf_printf(&b.s, "%s", "abcdefg"), 0);
    EXPECT_EQ(b.s.len, 7u);
    buf8 c;
    EXPECT_EQ(seq_buf_printf(&c.s, "%s", "abcdef"), 0);
    EXPECT_EQ(c.s.len, 6u);
    EXPECT_EQ(seq_buf_append_char(&c.s, 'x'), 0);
    EXPECT_EQ(c.s.len, 7u);
    // A single character needs no room for a terminator, so it may take the last byte: len 8 is
    // full but not overflowed.
    EXPECT_EQ(seq_buf_append_char(&c.s, 'y'), 0);
    EXPECT_EQ(c.s.len, 8u);
    EXPECT_EQ(seq_buf_append_char(&c.s, 'z'), -1);
    EXPECT_EQ(c.s.len, 9u);
    EXPECT_EQ(std::string(c.mem, 8), "abcdefxy");
    // len is 9 by now, but the used count is capped at the size.
    EXPECT_EQ(seq_buf_used(&c.s), 8u);
    EXPECT_EQ(seq_buf_printf(&c.s, "q"), -1) << "stays overflowed";
}

TEST(seq_buf, string_memory_and_hex_appends)
{
    buf8 a;
    EXPECT_EQ(seq_buf_append_str(&a.s, "abcdefg"), 0);
    EXPECT_EQ(a.s.len, 7u);
    EXPECT_EQ(a.mem[7], '\0');
    buf8 b;
    EXPECT_EQ(seq_buf_append_str(&b.s, "abcdefgh"), -1);
    EXPECT_EQ(b.mem[0], 0) << "a piece that does not fit writes nothing";
    // No terminator is stored with raw memory, so x takes the byte that held the zero and fills
    // the buffer.
    EXPECT_EQ(seq_buf_append_mem(&a.s, "x", 1), 0);
    EXPECT_EQ(seq_buf_append_mem(&a.s, "y", 1), -1);

    char mem[64];
    seq_buf s;
    seq_buf_init(&s, mem, sizeof(mem));
    const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(seq_buf_append_hex(&s, bytes, sizeof(bytes)), 0);
    // Bytes go out in groups of eight with a space after each group: 16 + 1 + 4 + 1 = 22
    // characters.
    EXPECT_EQ(std::string(mem, s.len), "0102030405060708 090a ");
    seq_buf small;
    char m10[10];
    seq_buf_init(&small, m10, sizeof(m10));
    // The first group alone needs 17 characters.
    EXPECT_EQ(seq_buf_append_hex(&small, bytes, sizeof(bytes)), -1);
}

TEST(seq_buf, copy_to_user_reads_on_from_the_last_position)
{
    buf8 b;
    EXPECT_EQ(seq_buf_append_str(&b.s, "abcdef"), 0);
    char user[16] = {};
    EXPECT_EQ(seq_buf_copy_to_user(&b.s, user, 4), 4);
    EXPECT_EQ(std::string(user, 4), "abcd");
    EXPECT_EQ(seq_buf_copy_to_user(&b.s, user, 10), 2) << "only what is left";
    EXPECT_EQ(std::string(user, 2), "ef");
    // All six characters have been handed out, which is an error and not a zero count.
    EXPECT_EQ(seq_buf_copy_to_user(&b.s, user, 10), -EBUSY);
    seq_buf_set_overflow(&b.s);
    EXPECT_EQ(seq_buf_copy_to_user(&b.s, user, 0), 0) << "count 0 even when overflowed";

    buf8 c;
    EXPECT_EQ(seq_buf_append_str(&c.s, "xyz"), 0);
    seam_set_user_fault(user + 1);
    // The very first byte faults, so nothing is copied and the read position stays at x for the
    // next call.
    EXPECT_EQ(seq_buf_copy_to_user(&c.s, user + 1, 3), -EFAULT);
    EXPECT_EQ(seq_buf_copy_to_user(&c.s, user, 3), 1) << "a partial copy";
    seam_set_user_fault(nullptr);
    EXPECT_EQ(seq_buf_copy_to_user(&c.s, user, 3), 2);
    EXPECT_EQ(std::string(user, 2), "yz");
}
