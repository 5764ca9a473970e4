// Lookup and insert costs of the kernel containers beside the standard
// library's, in one run. Not a test: prints a table of ns per operation.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#undef EDEADLOCK
#include <morvu/rbtree.h>
#include <morvu/xarray.h>
#include <morvu/radix-tree.h>
#include <morvu/rhashtable.h>
#include "seam/seam_workqueue.h"

extern "C" void count_begin();
extern "C" void count_end();

namespace {

struct rb_item {
    rb_node node;
    u32 key;
};

struct rh_item {
    u32 key;
    rhash_link link;
};

using clk = std::chrono::steady_clock;
double ns_per(clk::time_point a, clk::time_point b, size_t n)
{
    return std::chrono::duration<double, std::nano>(b - a).count() / (double)n;
}

unsigned long sink_acc;
void sink(unsigned long v) { sink_acc += v; }

// The configuration as a constant, passed to the fast paths as users of a
// fixed-size key do.
constexpr rhashtable_params rh_params = [] {
    rhashtable_params c{};
    c.key_len = sizeof(u32);
    c.key_offset = offsetof(rh_item, key);
    c.head_offset = offsetof(rh_item, link);
    return c;
}();

// The resize work runs every 1024 insertions and at the end, so that
// lookups see one table. Both loops in line, as the standard map's are.
[[gnu::always_inline]] inline void rh_insert_all(rhashtable *ht, rh_item *items, const u32 *keys, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        items[i].key = keys[i];
        if (rhashtable_insert_fast(ht, &items[i].link, rh_params))
            std::printf("insert failed\n");
        if ((i & 1023) == 1023)
            seam_workqueue_run();
    }
    while (seam_workqueue_run())
        ;
}

[[gnu::always_inline]] inline void rh_lookup_all(rhashtable *ht, const u32 *probes, size_t n)
{
    for (size_t i = 0; i < n; i++)
        sink(reinterpret_cast<unsigned long>(rhashtable_lookup_fast(ht, &probes[i], rh_params)));
}

struct figures {
    double xa_ins, xa_look, rb_ins, rb_look, rh_ins, rh_look, map_ins, map_look, um_ins, um_look;
};

figures run(size_t n)
{
    std::mt19937 rng(42);
    std::vector<u32> keys(n);
    for (size_t i = 0; i < n; i++)
        keys[i] = (u32)i;
    std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<u32> probes = keys;
    std::shuffle(probes.begin(), probes.end(), rng);

    // XArray
    DEFINE_XARRAY(xa);
    auto t0 = clk::now();
    for (u32 k : keys)
        xa_store(&xa, k, reinterpret_cast<void *>((unsigned long)(k + 1) << 2), GFP_KERNEL);
    auto t1 = clk::now();
    for (u32 k : probes)
        sink(reinterpret_cast<unsigned long>(xa_load(&xa, k)));
    auto t2 = clk::now();
    double xa_ins = ns_per(t0, t1, n), xa_look = ns_per(t1, t2, n);
    xa_destroy(&xa);
    seam_rcu_quiescent();

    // red-black tree
    std::vector<rb_item> items(n);
    rb_root root = RB_ROOT;
    auto cmp_node = [](const rb_node *a, const rb_node *b) {
        u32 x = rb_entry(a, rb_item, node)->key, y = rb_entry(b, rb_item, node)->key;
        return x < y ? -1 : x > y;
    };
    t0 = clk::now();
    for (size_t i = 0; i < n; i++) {
        items[i].key = keys[i];
        rb_find_add(&items[i].node, &root, cmp_node);
    }
    t1 = clk::now();
    for (u32 k : probes)
        sink(reinterpret_cast<unsigned long>(rb_find(k, &root, [](u32 key, const rb_node *b) {
            u32 y = rb_entry(b, rb_item, node)->key;
            return key < y ? -1 : key > y; })));
    t2 = clk::now();
    double rb_ins = ns_per(t0, t1, n), rb_look = ns_per(t1, t2, n);

    // rhashtable
    std::vector<rh_item> hitems(n);
    rhashtable ht;
    if (rhashtable_init(&ht, &rh_params))
        return {};
    t0 = clk::now();
    rh_insert_all(&ht, hitems.data(), keys.data(), n);
    t1 = clk::now();
    rh_lookup_all(&ht, probes.data(), n);
    t2 = clk::now();
    double rh_ins = ns_per(t0, t1, n), rh_look = ns_per(t1, t2, n);
    rhashtable_destroy(&ht);
    seam_rcu_quiescent();

    std::map<u32, void *> m;
    t0 = clk::now();
    for (u32 k : keys)
        m[k] = reinterpret_cast<void *>((unsigned long)k);
    t1 = clk::now();
    for (u32 k : probes)
        sink(reinterpret_cast<unsigned long>(m.find(k)->second));
    t2 = clk::now();
    double map_ins = ns_per(t0, t1, n), map_look = ns_per(t1, t2, n);

    std::unordered_map<u32, void *> um;
    t0 = clk::now();
    for (u32 k : keys)
        um[k] = reinterpret_cast<void *>((unsigned long)k);
    t1 = clk::now();
    for (u32 k : probes)
        sink(reinterpret_cast<unsigned long>(um.find(k)->second));
    t2 = clk::now();
    double um_ins = ns_per(t0, t1, n), um_look = ns_per(t1, t2, n);

    return {xa_ins, xa_look, rb_ins, rb_look, rh_ins, rh_look, map_ins, map_look, um_ins, um_look};
}

// The smallest of several runs of each figure: the machine may be busy.
void report(size_t n)
{
    constexpr int RUNS = 5;
    figures f = run(n);
    for (int i = 1; i < RUNS; i++) {
        figures g = run(n);
        double *a = &f.xa_ins, *b = &g.xa_ins;
        for (size_t k = 0; k < sizeof(figures) / sizeof(double); k++)
            a[k] = std::min(a[k], b[k]);
    }
    std::printf("n=%zu (ns/op insert, lookup; smallest of %d runs)\n", n, RUNS);
    std::printf("  xarray      %8.1f %8.1f   vs std::map x%.2f x%.2f\n", f.xa_ins, f.xa_look, f.xa_ins / f.map_ins,
                f.xa_look / f.map_look);
    std::printf("  rbtree      %8.1f %8.1f   vs std::map x%.2f x%.2f\n", f.rb_ins, f.rb_look, f.rb_ins / f.map_ins,
                f.rb_look / f.map_look);
    std::printf("  rhashtable  %8.1f %8.1f   vs unordered_map x%.2f x%.2f\n", f.rh_ins, f.rh_look,
                f.rh_ins / f.um_ins, f.rh_look / f.um_look);
    std::printf("  std::map    %8.1f %8.1f\n", f.map_ins, f.map_look);
    std::printf("  unordered   %8.1f %8.1f\n", f.um_ins, f.um_look);
}

// The hash tables' insert and lookup loops alone, for an instruction count:
// the big-endian build runs under the user-mode emulator with its exec log,
// and each loop runs between a call of count_begin and one of count_end,
// the windows the log is cut at (rhashtable insert, lookup, unordered_map
// insert, lookup, the rhashtable hash alone, an empty loop).
rh_item count_items[100000];
u32 count_keys[100000], count_probes[100000];

void count_hash_tables()
{
    constexpr size_t n = sizeof(count_keys) / sizeof(count_keys[0]);
    std::mt19937 rng(42);
    for (size_t i = 0; i < n; i++)
        count_keys[i] = (u32)i;
    std::shuffle(count_keys, count_keys + n, rng);
    std::copy(count_keys, count_keys + n, count_probes);
    std::shuffle(count_probes, count_probes + n, rng);

    rhashtable ht;
    if (rhashtable_init(&ht, &rh_params))
        return;
    count_begin();
    rh_insert_all(&ht, count_items, count_keys, n);
    count_end();
    count_begin();
    rh_lookup_all(&ht, count_probes, n);
    count_end();
    rhashtable_destroy(&ht);
    seam_rcu_quiescent();

    std::unordered_map<u32, void *> um;
    count_begin();
    for (u32 k : count_keys)
        um[k] = reinterpret_cast<void *>((unsigned long)k);
    count_end();
    count_begin();
    for (u32 k : count_probes)
        sink(reinterpret_cast<unsigned long>(um.find(k)->second));
    count_end();

    // What the table's lookup spends on its specified hash (lookup3 of the
    // key word with the table's seed): the loop with the hash alone, and
    // the loop with nothing, whose difference is the hash.
    if (rhashtable_init(&ht, &rh_params))
        return;
    // The seed is opaque to each turn, as the lookup reads it per call:
    // the hash's first additions are not hoisted out of the loop.
    const u32 seed = ht.tbl->hash_rnd;
    count_begin();
#pragma GCC unroll 1
    for (u32 k : count_probes) {
        u32 s = seed;
        asm volatile("" : "+r"(s));
        sink(rht_key_hash(&ht, rh_params, &k, s));
    }
    count_end();
    count_begin();
#pragma GCC unroll 1
    for (u32 k : count_probes) {
        u32 s = seed;
        asm volatile("" : "+r"(s));
        sink(k ^ s);
    }
    count_end();
    rhashtable_destroy(&ht);
    std::printf("counted %zu keys (checksum %lu)\n", n, sink_acc);
}

} // namespace

extern "C" noinline void count_begin() { asm volatile("" ::: "memory"); }
extern "C" noinline void count_end() { asm volatile("" ::: "memory"); }

int main(int argc, char **argv)
{
    radix_tree_cache_init();
    if (argc > 1 && std::string_view(argv[1]) == "count") {
        count_hash_tables();
        return 0;
    }
    for (size_t n : { 1000UL, 100000UL, 1000000UL })
        report(n);
    std::printf("(checksum %lu)\n", sink_acc);
    return 0;
}
