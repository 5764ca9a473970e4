// Type information in the image: a blob loaded from a user page gets a
// descriptor and an id, opens again by id, and its id goes with its last
// reference; a full log fails the load.
#include <morvu/ktest.h>
#include <morvu/bpf.h>
#include <morvu/btf.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/string.h>
#include "ktest_assert.h"
#include "ktest_mmu.h"

namespace {

// int, a pointer to it, and their names.
constexpr u32 TYPE_WORDS = 7;
constexpr char NAMES[] = "\0int";

u32 write_blob(u8 *to)
{
    const u32 types[TYPE_WORDS] = {1, 1u << 24, 4, 1u << 24 | 32, 0, 2u << 24, 1};
    const btf_header h = {BTF_MAGIC, 1, 0, 24, 0, sizeof(types), sizeof(types), sizeof(NAMES)};
    memcpy(to, &h, 24);
    memcpy(to + 24, types, sizeof(types));
    memcpy(to + 24 + sizeof(types), NAMES, sizeof(NAMES));
    return 24 + sizeof(types) + sizeof(NAMES);
}

bpf_cmd_attr load_attr(const ktest_user_page &m, u32 size, u32 log_size)
{
    bpf_cmd_attr a = {};
    bpf_attr_set_u32(&a, 4, (u32)(unsigned long)m.user(0));
    bpf_attr_set_u32(&a, 12, (u32)(unsigned long)m.user(1024));
    bpf_attr_set_u32(&a, 16, size);
    bpf_attr_set_u32(&a, 20, log_size);
    bpf_attr_set_u32(&a, 24, 1);
    return a;
}

} // namespace

KTEST(btf, load_open_by_id_and_release)
{
    ktest_user_page m;
    const u32 size = write_blob(m.kernel(0));
    const bpf_cmd_attr a = load_attr(m, size, 2048);
    const long fd1 = btf_load_from_user(&a);
    KT_ASSERT(fd1 >= 0);
    KT_EXPECT(strstr(reinterpret_cast<const char *>(m.kernel(1024)),
                     "[1] INT int size=4 bits_offset=0 nr_bits=32 encoding=SIGNED\n[2] PTR (anon) type_id=1\n"));
    const long fd2 = btf_load_from_user(&a);
    KT_ASSERT(fd2 >= 0);
    btf *b1 = btf_from_fd((int)fd1), *b2 = btf_from_fd((int)fd2);
    KT_ASSERT(!IS_ERR(b1) && !IS_ERR(b2));
    const u32 id1 = btf_id_of(b1), id2 = btf_id_of(b2);
    KT_EXPECT(id1 && id2 && id1 != id2);
    KT_EXPECT_EQ(b1->nr_types, 2u);
    const long fd3 = btf_fd_for_id(id1);
    KT_ASSERT(fd3 >= 0);
    btf *b3 = btf_from_fd((int)fd3);
    KT_EXPECT(b3 == b1);
    btf_ref_put(b3);
    btf_ref_put(b1);
    btf_ref_put(b2);
    KT_EXPECT_EQ(PTR_ERR(btf_from_fd(1000)), -EBADF);
    KT_EXPECT_EQ(close_fd((unsigned)fd1), 0);
    // The descriptor opened by id still holds it.
    const long fd4 = btf_fd_for_id(id1);
    KT_ASSERT(fd4 >= 0);
    KT_EXPECT_EQ(close_fd((unsigned)fd4), 0);
    KT_EXPECT_EQ(close_fd((unsigned)fd3), 0);
    KT_EXPECT_EQ(btf_fd_for_id(id1), -ENOENT);
    KT_EXPECT_EQ(close_fd((unsigned)fd2), 0);
    KT_EXPECT_EQ(btf_fd_for_id(id2), -ENOENT);
}

KTEST(btf, a_small_log_fails_a_good_load)
{
    ktest_user_page m;
    const u32 size = write_blob(m.kernel(0));
    const bpf_cmd_attr a = load_attr(m, size, 128);
    KT_EXPECT_EQ(btf_load_from_user(&a), -ENOSPC);
    KT_EXPECT_EQ(strlen(reinterpret_cast<const char *>(m.kernel(1024))), 127u);
}
