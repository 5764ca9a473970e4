// In-place heap sort of arrays (not stable, no memory, O(n log n) worst
// case) and binary search.
#pragma once
#include <morvu/types.h>

using cmp_func_t = int (*)(const void *a, const void *b);
using cmp_r_func_t = int (*)(const void *a, const void *b, const void *priv);
using swap_func_t = void (*)(void *a, void *b, int size);

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp, swap_func_t swap, const void *priv);
void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap);
void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);

// Typed front ends: the compare function sees T, never void. It is called
// as what it is (a call through a pointer of another function type is
// undefined), from a trampoline that gets it as the private argument.
template <typename T> int sort_items_call(const void *a, const void *b, const void *priv)
{
    auto cmp = *static_cast<int (*const *)(const T *, const T *)>(priv);
    return cmp(static_cast<const T *>(a), static_cast<const T *>(b));
}
template <typename T>
inline void sort_items(T *base, size_t num, int (*cmp)(const T *a, const T *b))
{
    sort_r(base, num, sizeof(T), sort_items_call<T>, nullptr, &cmp);
}
// The search of bsearch() over T, the same halving.
template <typename T, typename K>
inline T *bsearch_item(const K *key, T *base, size_t num, int (*cmp)(const K *key, const T *elt))
{
    while (num > 0) {
        T *pivot = base + (num >> 1);
        int result = cmp(key, pivot);
        if (result == 0)
            return pivot;
        if (result > 0) {
            base = pivot + 1;
            num--;
        }
        num >>= 1;
    }
    return nullptr;
}
