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

// Typed front ends: the compare function sees T, never void.
template <typename T>
inline void sort_items(T *base, size_t num, int (*cmp)(const T *a, const T *b))
{
    sort(base, num, sizeof(T), reinterpret_cast<cmp_func_t>(cmp), nullptr);
}
template <typename T, typename K>
inline T *bsearch_item(const K *key, T *base, size_t num, int (*cmp)(const K *key, const T *elt))
{
    return static_cast<T *>(bsearch(key, base, num, sizeof(T), reinterpret_cast<cmp_func_t>(cmp)));
}
