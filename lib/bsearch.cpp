// Binary search over a sorted array.
#include <morvu/sort.h>

// Halves the range around a pivot, passing the key to cmp first; among equal elements it returns
// whichever it meets first, and null when none matches.
void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
{
    const char *pivot;
    while (num > 0) {
        pivot = static_cast<const char *>(base) + (num >> 1) * size;
        int result = cmp(key, pivot);
        if (result == 0)
            return const_cast<char *>(pivot);
        if (result > 0) {
            base = pivot + size;
            // Drops the pivot before halving: 4 elements leave 1 on the right, 5 leave 2.
            num--;
        }
        num >>= 1;
    }
    return nullptr;
}
