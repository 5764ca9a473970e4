// Heap sort with a bottom-up sift-down: no memory, no recursion, and about
// half the compares of the two-compares-per-level form.
#include <morvu/sort.h>

namespace {

void swap_words_32(void *a, void *b, size_t n)
{
    do {
        u32 t, u;
        n -= 4;
        __builtin_memcpy(&t, static_cast<char *>(a) + n, 4);
        __builtin_memcpy(&u, static_cast<char *>(b) + n, 4);
        __builtin_memcpy(static_cast<char *>(a) + n, &u, 4);
        __builtin_memcpy(static_cast<char *>(b) + n, &t, 4);
    } while (n);
}

// Two 32-bit words per step.
void swap_words_64(void *a, void *b, size_t n)
{
    do {
        u32 t0, t1, u0, u1;
        n -= 8;
        char *pa = static_cast<char *>(a) + n, *pb = static_cast<char *>(b) + n;
        __builtin_memcpy(&t0, pa, 4);
        __builtin_memcpy(&t1, pa + 4, 4);
        __builtin_memcpy(&u0, pb, 4);
        __builtin_memcpy(&u1, pb + 4, 4);
        __builtin_memcpy(pa, &u0, 4);
        __builtin_memcpy(pa + 4, &u1, 4);
        __builtin_memcpy(pb, &t0, 4);
        __builtin_memcpy(pb + 4, &t1, 4);
    } while (n);
}

void swap_bytes(void *a, void *b, size_t n)
{
    do {
        char t = static_cast<char *>(a)[--n];
        static_cast<char *>(a)[n] = static_cast<char *>(b)[n];
        static_cast<char *>(b)[n] = t;
    } while (n);
}

enum builtin_swap { SWAP_WORDS_64, SWAP_WORDS_32, SWAP_BYTES, SWAP_CALLER };

inline void do_swap(void *a, void *b, size_t size, builtin_swap kind, swap_func_t swap)
{
    switch (kind) {
    case SWAP_WORDS_64: swap_words_64(a, b, size); break;
    case SWAP_WORDS_32: swap_words_32(a, b, size); break;
    case SWAP_BYTES: swap_bytes(a, b, size); break;
    default: swap(a, b, static_cast<int>(size)); break;
    }
}

// Parent of the element at byte offset i, without dividing by the size.
inline size_t parent(size_t i, unsigned int lsbit, size_t size)
{
    i -= size;
    i -= size & -(i & lsbit);
    return i / 2;
}

struct cmp_wrapper {
    cmp_func_t cmp;
};

int call_plain(const void *a, const void *b, const void *priv)
{
    return static_cast<const cmp_wrapper *>(priv)->cmp(a, b);
}

} // namespace

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp, swap_func_t swap, const void *priv)
{
    // Byte offsets: a is the element being sifted, n the heap's end.
    size_t n = num * size, a = (num / 2) * size;
    const unsigned int lsbit = static_cast<unsigned int>(size & -size);
    char *const b0 = static_cast<char *>(base);

    if (num < 2 || size == 0)
        return;

    builtin_swap kind = SWAP_CALLER;
    if (!swap) {
        if (size % 8 == 0)
            kind = SWAP_WORDS_64;
        else if (size % 4 == 0)
            kind = SWAP_WORDS_32;
        else
            kind = SWAP_BYTES;
    }

    // Heap building sifts elements num/2 - 1 .. 0; then each pass moves the
    // top to the end and sifts the new top down.
    for (;;) {
        size_t b, c, d;
        if (a) {
            a -= size;
        } else if (n -= size) {
            do_swap(b0, b0 + n, size, kind, swap);
        } else {
            break;
        }
        // Down to a leaf, one compare per level.
        for (b = a; c = 2 * b + size, (d = c + size) < n;)
            b = cmp(b0 + c, b0 + d, priv) >= 0 ? c : d;
        if (d == n)
            b = c;
        // Back up to where a belongs.
        while (b != a && cmp(b0 + a, b0 + b, priv) >= 0)
            b = parent(b, lsbit, size);
        c = b;
        while (b != a) {
            b = parent(b, lsbit, size);
            do_swap(b0 + b, b0 + c, size, kind, swap);
        }
    }
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap)
{
    cmp_wrapper w = {cmp};
    sort_r(base, num, size, call_plain, swap, &w);
}
