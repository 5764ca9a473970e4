// Heap sort and binary search.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>
#include <cmath>
#include "seam/host_names.h"
#include <morvu/sort.h>

namespace {
// Runs the sort and search routines of morvu/sort.h over ints, byte records and typed callbacks,
// and checks order, content and comparison counts. cmp_int adds to the shared counter on each
// comparison, so a test that reads the count sets it to zero first. The address of that counter
// also serves as the private pointer that sort_r must hand to its comparator.
int calls;
int cmp_int(const void *a, const void *b)
{
    calls++;
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    // Comparing instead of subtracting keeps the result right for ints far apart, where x - y
    // would overflow.
    return x < y ? -1 : x > y;
}

// Records of a given size keyed by their first byte, the rest a checksum
// of it, so a swap that mixes records up is caught.
template <size_t N>
struct rec {
    unsigned char key;
    unsigned char fill[N - 1];
};
template <size_t N>
int cmp_rec(const void *a, const void *b)
{
    return static_cast<const rec<N> *>(a)->key - static_cast<const rec<N> *>(b)->key;
}

template <size_t N>
void sort_records_at_offset(size_t offset)
{
    // The seed mixes size and offset, so each combination gets its own data and a failure repeats
    // exactly.
    std::mt19937 rng(N * 31 + offset);
    const size_t count = 97;
    std::vector<unsigned char> raw(count * N + 16);
    rec<N> *base = reinterpret_cast<rec<N> *>(raw.data() + offset);
    std::vector<rec<N>> items(count);
    for (auto &r : items) {
        r.key = (unsigned char)rng();
        for (size_t k = 0; k < N - 1; k++)
            r.fill[k] = (unsigned char)(r.key * 7 + k);
    }
    memcpy(base, items.data(), count * N);
    sort(base, count, N, cmp_rec<N>, nullptr);
    for (size_t i = 0; i < count; i++) {
        rec<N> r;
        memcpy(&r, (char *)base + i * N, N);
        if (i) {
            rec<N> prev;
            memcpy(&prev, (char *)base + (i - 1) * N, N);
            ASSERT_LE(prev.key, r.key) << "size " << N << " offset " << offset;
        }
        // With N == 1 a record is only its key, so this loop does nothing and just the order is
        // checked.
        for (size_t k = 0; k < N - 1; k++)
            ASSERT_EQ(r.fill[k], (unsigned char)(r.key * 7 + k)) << "record torn, size " << N;
    }
}

int cmp_r_desc(const void *a, const void *b, const void *priv)
{
    EXPECT_EQ(priv, (const void *)&calls);
    return -cmp_int(a, b);
}
} // namespace

TEST(sort, tiny_inputs_call_nothing)
{
    int v[2] = {2, 1};
    calls = 0;
    sort(v, 0, sizeof(int), cmp_int, nullptr);
    sort(v, 1, sizeof(int), cmp_int, nullptr);
    // An element size of 0 also returns before the first comparison, so v stays {2, 1}.
    sort(v, 2, 0, cmp_int, nullptr);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(v[0], 2);
}

TEST(sort, sorts_random_arrays_with_bounded_compares)
{
    std::mt19937 rng(1);
    for (size_t n : {2u, 3u, 10u, 100u, 1000u, 4096u}) {
        std::vector<int> v(n);
        // Only 50 distinct values, so the larger arrays are full of duplicates.
        for (auto &x : v)
            x = (int)(rng() % 50);
        std::vector<int> want = v;
        // Equal ints can't be told apart, so a stable reference gives the one right answer even
        // for an unstable sort.
        std::stable_sort(want.begin(), want.end());
        calls = 0;
        sort(v.data(), n, sizeof(int), cmp_int, nullptr);
        EXPECT_EQ(v, want);
        // n log2 n with slack: the heap sort's worst case.
        double bound = 2.0 * n * (std::log2((double)n) + 1);
        // For n = 1000 the bound is 2 * 1000 * (9.97 + 1), about 21900 comparisons.
        EXPECT_LT(calls, bound) << n;
    }
}

TEST(sort, builtin_swaps_keep_records_whole_at_any_alignment)
{
    // Sizes 16 and 24 are multiples of 8, 12 only of 4, and 6 and 1 of neither.
    for (size_t off : {0u, 1u, 2u, 3u, 5u}) {
        sort_records_at_offset<12>(off);
        sort_records_at_offset<16>(off);
        sort_records_at_offset<6>(off);
        sort_records_at_offset<1>(off);
        sort_records_at_offset<24>(off);
    }
}

TEST(sort, caller_swap_and_private_pointer)
{
    std::vector<int> v = {3, 1, 2, 5, 4};
    // A static can be updated without a capture, and only a captureless lambda converts to a plain
    // function pointer.
    static int swaps;
    swaps = 0;
    sort_r(v.data(), v.size(), sizeof(int), cmp_r_desc,
           [](void *a, void *b, int size) {
               EXPECT_EQ(size, (int)sizeof(int));
               std::swap(*(int *)a, *(int *)b);
               swaps++;
           },
           &calls);
    EXPECT_EQ(v, (std::vector<int>{5, 4, 3, 2, 1}));
    EXPECT_GT(swaps, 0);
}

TEST(sort, typed_front_end)
{
    int v[] = {9, -1, 4};
    sort_items<int>(v, 3, [](const int *a, const int *b) { return *a - *b; });
    EXPECT_EQ(v[0], -1);
    EXPECT_EQ(v[2], 9);
    int key = 4;
    int *found = bsearch_item<int, int>(&key, v, 3, [](const int *k, const int *e) { return *k - *e; });
    EXPECT_EQ(found, &v[1]);
}

TEST(sort, bsearch_finds_members_only)
{
    std::vector<int> v;
    for (int i = 0; i < 101; i++)
        v.push_back(i * 2);
    // The array holds 0, 2, ... 200, so these keys miss below, between and above the elements.
    for (int key = -3; key < 205; key++) {
        int *p = (int *)bsearch(&key, v.data(), v.size(), sizeof(int), cmp_int);
        if (key >= 0 && key <= 200 && key % 2 == 0) {
            ASSERT_NE(p, nullptr) << key;
            EXPECT_EQ(*p, key);
        } else {
            EXPECT_EQ(p, nullptr) << key;
        }
    }
    calls = 0;
    int key = 1;
    EXPECT_EQ(bsearch(&key, v.data(), 0, sizeof(int), cmp_int), nullptr);
    EXPECT_EQ(calls, 0);
}
