// Type information in the image: a blob loaded from a user page gets a
// descriptor and an id, opens again by id, and its id goes with its last
// reference; a full log fails the load.
#include <morvu/ktest.h>
#include <morvu/bpf.h>
#include <morvu/bpf_map.h>
#include <morvu/btf.h>
#include <morvu/btf_show.h>
#include <morvu/mm_util.h>
#include <morvu/sprintf.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/string.h>
#include "ktest_assert.h"
#include "ktest_files.h"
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
    ktest::own_table t;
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
    flush_delayed_fput();
    // The descriptor opened by id still holds it.
    const long fd4 = btf_fd_for_id(id1);
    KT_ASSERT(fd4 >= 0);
    KT_EXPECT_EQ(close_fd((unsigned)fd4), 0);
    flush_delayed_fput();
    KT_EXPECT_EQ(close_fd((unsigned)fd3), 0);
    flush_delayed_fput();
    KT_EXPECT_EQ(btf_fd_for_id(id1), -ENOENT);
    KT_EXPECT_EQ(close_fd((unsigned)fd2), 0);
    flush_delayed_fput();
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

namespace {

struct text {
    char buf[256];
    size_t len;
};

void to_text(btf_show_state *show, const char *fmt, va_list args)
{
    text *t = static_cast<text *>(show->target);
    const int n = vsnprintf(t->buf + t->len, sizeof(t->buf) - t->len, fmt, args);
    if (n > 0)
        t->len = t->len + (size_t)n < sizeof(t->buf) ? t->len + (size_t)n : sizeof(t->buf) - 1;
}

} // namespace

// Values in this machine's byte order: bitfields count from the high bit
// and a 128-bit number keeps its upper half first.
KTEST(btf, values_print_in_machine_order)
{
    // 1 char, 2 char[8], 3 unsigned int, 4 struct {f:3; z}, 5 u128
    static const u32 types[] = {
        1, 1u << 24, 1, 2u << 24 | 8, 0, 3u << 24, 0, 1, 3, 8,
        6, 1u << 24, 4, 32, 19, 1u << 31 | 4u << 24 | 2, 8, 21, 3, 3u << 24, 23, 3, 32,
        25, 1u << 24, 16, 128,
    };
    static const char names[] = "\0char\0unsigned int\0s\0f\0z\0u128";
    u8 *blob = static_cast<u8 *>(kvmalloc(24 + sizeof(types) + sizeof(names), GFP_KERNEL));
    KT_ASSERT(blob);
    const btf_header h = {BTF_MAGIC, 1, 0, 24, 0, sizeof(types), sizeof(types), sizeof(names)};
    memcpy(blob, &h, 24);
    memcpy(blob + 24, types, sizeof(types));
    memcpy(blob + 24 + sizeof(types), names, sizeof(names));
    btf *b = btf_parse(blob, 24 + sizeof(types) + sizeof(names), nullptr);
    KT_ASSERT(!IS_ERR(b));
    constexpr u64 flags = BTF_SHOW_COMPACT | BTF_SHOW_NONAME | BTF_SHOW_ZERO | BTF_SHOW_UNSAFE;
    struct {
        u32 id;
        u8 value[16];
        const char *want;
    } cases[] = {
        {2, {'a', 'b', 0, 'c'}, "['a','b',]"},
        {4, {0xa0, 0, 0, 0, 0, 0, 0, 0}, "{0x5,0,}"},
        {5, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}, "0x1234"},
        {5, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x12, 0x34}, "0x10000000000001234"},
    };
    for (const auto &c : cases) {
        text t = {};
        KT_EXPECT_EQ(btf_value_show(b, c.id, c.value, flags, to_text, &t), 0);
        KT_EXPECT_STREQ(t.buf, c.want);
    }
    btf_ref_put(b);
}

// Maps created with key and value types: the object is held, sizes must
// match, and a spin lock in the value is found.
KTEST(btf, maps_with_key_and_value_types)
{
    ktest::own_table t;
    static const u32 types[] = {
        1, 1u << 24, 4, 1u << 24 | 32,                 // 1 int
        5, 4u << 24 | 1, 4, 19, 1, 0,                  // 2 struct bpf_spin_lock { int val; }
        23, 4u << 24 | 2, 8, 29, 1, 0, 31, 2, 32,      // 3 struct value { int a; lock l; }
    };
    static const char names[] = "\0int\0bpf_spin_lock\0val\0value\0a\0l";
    ktest_user_page m;
    const btf_header h = {BTF_MAGIC, 1, 0, 24, 0, sizeof(types), sizeof(types), sizeof(names)};
    memcpy(m.kernel(0), &h, 24);
    memcpy(m.kernel(24), types, sizeof(types));
    memcpy(m.kernel(24 + sizeof(types)), names, sizeof(names));
    const bpf_cmd_attr la = load_attr(m, 24 + sizeof(types) + sizeof(names), 2048);
    const long fd = btf_load_from_user(&la);
    KT_ASSERT(fd >= 0);
    auto map_attr = [&](u32 type, u32 value_size, u32 key_id, u32 value_id, u32 btf_fd) {
        bpf_cmd_attr a = {};
        bpf_attr_set_u32(&a, 0, type);
        bpf_attr_set_u32(&a, 4, 4);
        bpf_attr_set_u32(&a, 8, value_size);
        bpf_attr_set_u32(&a, 12, 4);
        bpf_attr_set_u32(&a, 48, btf_fd);
        bpf_attr_set_u32(&a, 52, key_id);
        bpf_attr_set_u32(&a, 56, value_id);
        return a;
    };
    const bpf_cmd_attr good = map_attr(2, 8, 1, 3, (u32)fd);
    const long mfd = bpf_map_create_cmd(&good, 64);
    KT_ASSERT(mfd >= 0);
    bpf_map *map = bpf_map_get_by_fd((int)mfd);
    KT_ASSERT(!IS_ERR(map));
    KT_EXPECT_EQ(map->lock_offset, 4);
    KT_EXPECT_EQ(map->key_type_ref, 1u);
    KT_EXPECT_EQ(map->value_type_ref, 3u);
    btf *b = btf_from_fd((int)fd);
    KT_ASSERT(!IS_ERR(b));
    KT_EXPECT(map->type_info == b);
    const u32 id = btf_id_of(b);
    btf_ref_put(b);
    bpf_map_put(map);
    struct {
        bpf_cmd_attr a;
        long err;
    } refused[] = {
        {map_attr(2, 4, 1, 3, (u32)fd), -EINVAL},   // value size differs from its type
        {map_attr(2, 8, 3, 3, (u32)fd), -EINVAL},   // key size differs
        {map_attr(2, 8, 1, 9, (u32)fd), -EINVAL},   // no such value type
        {map_attr(2, 8, 1, 3, (u32)mfd), -EINVAL},  // a map descriptor is not type information
        {map_attr(5, 8, 1, 3, (u32)fd), -ENOTSUPP}, // a lock where the map type takes none
    };
    for (const auto &c : refused)
        KT_EXPECT_EQ(bpf_map_create_cmd(&c.a, 64), c.err);
    // The map holds the object after its descriptor closes.
    KT_EXPECT_EQ(close_fd((unsigned)fd), 0);
    flush_delayed_fput();
    const long again = btf_fd_for_id(id);
    KT_ASSERT(again >= 0);
    KT_EXPECT_EQ(close_fd((unsigned)again), 0);
    flush_delayed_fput();
    KT_EXPECT_EQ(close_fd((unsigned)mfd), 0);
    flush_delayed_fput();
}
