// Guest instructions of the map operations programs reach through the map
// helpers: a hash lookup of a present 4-byte key (and the hash alone), an
// update of an existing key, an array lookup, a /32 lookup among 1,000
// IPv4 prefixes and a queue push and pop, each less the measuring loop.
#include <morvu/ktest.h>
#include <morvu/bpf_maps.h>
#include <morvu/err.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/rhashtable.h>
#include <morvu/string.h>
#include "ktest_assert.h"
#include "ktest_threads.h"

namespace {

bpf_map *new_map(u32 type, u32 key, u32 value, u32 max, u32 flags = 0)
{
    bpf_cmd_attr a = {};
    using namespace bpf_attr_off;
    bpf_attr_set_u32(&a, map_type, type);
    bpf_attr_set_u32(&a, key_size, key);
    bpf_attr_set_u32(&a, value_size, value);
    bpf_attr_set_u32(&a, max_entries, max);
    bpf_attr_set_u32(&a, map_flags, flags);
    int of = 0;
    bpf_map *m = bpf_map_new(&a, &of);
    return IS_ERR(m) ? nullptr : m;
}

} // namespace

KTEST(bpf_map_bench, map_operations)
{
    bpf_map *hash = new_map(1, 4, 8, 64), *arr = new_map(2, 4, 8, 64);
    bpf_map *trie = new_map(11, 8, 4, 1024, BPF_F_NO_PREALLOC), *queue = new_map(22, 0, 8, 16);
    KT_ASSERT(hash && arr && trie && queue);
    u64 v = 1;
    for (u32 k = 0; k < 32; k++)
        KT_ASSERT_EQ(hash->ops->map_update(hash, &k, &v, 0), 0);
    // 1,000 prefixes: /24s of 10.0.0.0/14 and some /16s and /32s over them.
    u8 key[8] = {};
    u32 stored = 0;
    for (u32 i = 0; i < 1000; i++) {
        const u32 plen = i % 10 == 0 ? 16 : i % 10 == 1 ? 32 : 24;
        key[3] = (u8)plen;
        key[4] = 10;
        key[5] = (u8)(i >> 8);
        key[6] = (u8)i;
        key[7] = plen == 32 ? (u8)(i * 7) : 0;
        if (plen == 16)
            key[6] = 0, key[5] = (u8)i;
        const u32 val = i;
        stored += trie->ops->map_update(trie, key, &val, 0) == 0;
    }
    KT_EXPECT(stored >= 900);
    u8 probe[8] = {0, 0, 0, 32, 10, 1, 0x2a, 0x33};

    const u32 present = 17;
    int misses = 0;
    // The loop and the miss count, taken off every figure.
    volatile const void *sink = nullptr;
    const unsigned long loop = ktest::smallest_per_op(5, 200, [&] { misses += sink != nullptr; });
    auto less_loop = [loop](unsigned long n) { return n > loop ? n - loop : 0; };
    rcu_read_lock();
    const unsigned long lookup = ktest::smallest_per_op(5, 200, [&] { misses += !hash->ops->map_lookup(hash, &present); });
    const unsigned long hashing = ktest::smallest_per_op(5, 200, [&] {
        misses += rht_default_hash(&present, 4, reinterpret_cast<bpf_htab *>(hash)->hashrnd) == 0x5a5a5a5a;
    });
    const unsigned long array = ktest::smallest_per_op(5, 200, [&] { misses += !arr->ops->map_lookup(arr, &present); });
    const unsigned long lpm = ktest::smallest_per_op(5, 100, [&] { misses += !trie->ops->map_lookup(trie, probe); });
    rcu_read_unlock();
    const unsigned long update =
        ktest::smallest_per_op(5, 200, [&] { misses += hash->ops->map_update(hash, &present, &v, 0) != 0; });
    const unsigned long push_pop = ktest::smallest_per_op(5, 200, [&] {
        u64 out;
        misses += queue->ops->map_push(queue, &v, 0) != 0;
        misses += queue->ops->map_pop(queue, &out) != 0;
    });
    KT_EXPECT_EQ(misses, 0);
    printk("bench: bpf_map hash lookup of a present 4-byte key %lu, hash %lu\n", less_loop(lookup), less_loop(hashing));
    printk("bench: bpf_map hash update of an existing key %lu\n", less_loop(update));
    printk("bench: bpf_map array lookup %lu\n", less_loop(array));
    printk("bench: bpf_map lpm lookup of a /32 among 1000 prefixes %lu\n", less_loop(lpm));
    printk("bench: bpf_map queue push+pop %lu\n", less_loop(push_pop));
    bpf_map *const maps[] = {hash, arr, trie, queue};
    for (bpf_map *m : maps)
        bpf_map_put_user_ref(m);
}
