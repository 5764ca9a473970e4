// The rules for local-socket names: the length and family limits, paths
// ending at their first NUL whatever follows, and abstract names counting
// and hashing every byte.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include <net/af_unix.h>
#include <morvu/errno.h>

namespace {

// An address with room behind it, as the socket calls copy one.
struct addr_buf {
    sockaddr_un a;
    char room[2];
};

int check(addr_buf *b, const char *bytes, int n, unsigned int *hash, int len = -1)
{
    memset(b, 'z', sizeof *b);
    b->a.sun_family = AF_UNIX;
    memcpy(b->a.sun_path, bytes, (size_t)n);
    return unix_name_check(&b->a, len < 0 ? n + 2 : len, hash);
}

TEST(UnixName, lengths_and_families_outside_the_rules_are_refused)
{
    addr_buf b;
    unsigned int h = 99;
    struct row {
        int len;
        u16 family;
    } rows[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 1}, {111, 1}, {200, 1}, {5, 2}, {5, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.len);
        memset(&b, 'p', sizeof b);
        b.a.sun_family = r.family;
        h = 99;
        EXPECT_EQ(unix_name_check(&b.a, r.len, &h), -EINVAL);
        EXPECT_EQ(h, 0u);
    }
    EXPECT_EQ(unix_name_check(nullptr, 5, &h), -EINVAL);
}

TEST(UnixName, a_path_counts_up_to_its_first_nul_plus_three)
{
    addr_buf b;
    unsigned int h = 7;
    EXPECT_EQ(check(&b, "/tmp/s\0trailing", 15, &h), 6 + 3);
    EXPECT_EQ(h, 0u);
    // A path filling the whole address is terminated behind it.
    char full[108];
    memset(full, 'a', sizeof full);
    EXPECT_EQ(check(&b, full, 108, &h), 108 + 3);
    EXPECT_EQ(b.room[0], 0);
    // A length that cuts the path short cuts the name.
    EXPECT_EQ(check(&b, "/tmp/long", 9, &h, 2 + 4), 4 + 3);
    EXPECT_EQ(std::string(b.a.sun_path), "/tmp");
}

TEST(UnixName, abstract_names_keep_every_byte_and_trailing_nuls_make_another_name)
{
    addr_buf b;
    unsigned int h1, h2;
    EXPECT_EQ(check(&b, "\0abc", 4, &h1), 6);
    const unsigned int again = unix_abstract_hash(&b.a, 6);
    EXPECT_EQ(h1, again);
    EXPECT_LT(h1, UNIX_HASH_SIZE);
    EXPECT_EQ(check(&b, "\0abc\0", 5, &h2), 7);
    EXPECT_LT(h2, UNIX_HASH_SIZE);
    // The folded complement of the one's-complement sum, its two bytes
    // XORed (so either byte order gives the same bucket): the words of
    // "\0abc" behind family 1 are 0x0001, 0x0061, 0x6263.
    const unsigned char name[6] = {0, 1, 0, 'a', 'b', 'c'};
    EXPECT_EQ(unix_abstract_hash(name, 6), 0x9Du ^ 0x3Au);
    const unsigned char odd[5] = {0, 1, 0, 'a', 'b'};
    // An odd length pads the last byte with zero: 0x0001 + 0x0061 + 0x6200.
    EXPECT_EQ(unix_abstract_hash(odd, 5), 0x9Du ^ 0x9Du);
}

} // namespace
