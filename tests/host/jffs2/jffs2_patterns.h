// Write patterns for the remount tests on the host and in the guest: runs
// of appends of one size, mixed sizes, a log written line by line,
// overwrites inside a page, writes across page boundaries and truncation
// followed by growth. Freestanding: the in-kernel suite includes it too.
#pragma once
#include <morvu/types.h>

namespace jffs2_pattern {

enum kind : u8 { END, APPEND, MIXED, LINES, WRITE, TRUNC };

// APPEND: `count` pieces of `size` bytes at the end; MIXED: `count`
// pieces cycling through `mixed_sizes`; LINES: `count` text lines; WRITE:
// `size` bytes at `at`; TRUNC: the size becomes `size`.
struct step {
    kind k;
    u32 size;
    u32 count;
    u32 at;
};

struct pattern {
    const char *name;
    step steps[6];
};

constexpr u32 mixed_sizes[] = {1, 100, 700, 1000, 4095, 4096, 4097};

constexpr pattern patterns[] = {
    {"appends of 1", {{APPEND, 1, 400, 0}}},
    {"appends of 100", {{APPEND, 100, 400, 0}}},
    {"appends of 700", {{APPEND, 700, 400, 0}}},
    {"appends of 1000", {{APPEND, 1000, 300, 0}}},
    {"appends of 4095", {{APPEND, 4095, 60, 0}}},
    {"appends of 4096", {{APPEND, 4096, 60, 0}}},
    {"appends of 4097", {{APPEND, 4097, 60, 0}}},
    {"mixed appends", {{MIXED, 0, 63, 0}}},
    {"a log line by line", {{LINES, 0, 1200, 0}}},
    {"overwrites inside a page",
     {{APPEND, 4096, 3, 0}, {WRITE, 100, 1, 100}, {WRITE, 1, 1, 5000}, {WRITE, 700, 1, 8192 + 1001},
      {WRITE, 3, 1, 4093}, {WRITE, 2, 1, 10}}},
    {"writes across pages",
     {{APPEND, 1000, 10, 0}, {WRITE, 200, 1, 4000}, {WRITE, 9000, 1, 3001}, {WRITE, 4097, 1, 4095},
      {WRITE, 5000, 1, 16000}}},
    {"truncation then growth",
     {{APPEND, 700, 30, 0}, {TRUNC, 5001, 0, 0}, {APPEND, 1000, 5, 0}, {TRUNC, 100, 0, 0}, {WRITE, 700, 1, 9000},
      {TRUNC, 30000, 0, 0}}},
};
static_assert(sizeof(patterns) / sizeof(patterns[0]) == 12);

// The bytes of piece `n` of a pattern's step `s`: noise that differs from
// piece to piece, or for LINES the line itself; returns the length.
inline u32 piece(const step &st, u32 s, u32 n, u8 *buf)
{
    if (st.k == LINES) {
        // "round R I\n" with R and I in decimal.
        const char head[] = "round ";
        u32 len = 0;
        for (const char *p = head; *p; p++)
            buf[len++] = (u8)*p;
        u32 vals[2] = {n / 100, n % 100};
        for (int v = 0; v < 2; v++) {
            char digits[10];
            int d = 0;
            u32 x = vals[v];
            do {
                digits[d++] = (char)('0' + x % 10);
                x /= 10;
            } while (x);
            while (d)
                buf[len++] = (u8)digits[--d];
            buf[len++] = v ? '\n' : ' ';
        }
        return len;
    }
    u32 len = st.k == MIXED ? mixed_sizes[n % (sizeof(mixed_sizes) / sizeof(mixed_sizes[0]))] : st.size;
    u32 x = (s + 1) * 2654435761u ^ (n + 1) * 40503u;
    for (u32 i = 0; i < len; i++) {
        x = x * 1103515245u + 12345u;
        buf[i] = (u8)(x >> 23);
    }
    return len;
}

// The longest piece: a write buffer's size.
constexpr u32 PIECE_MAX = 9000;
constexpr bool pieces_fit()
{
    for (const pattern &p : patterns)
        for (const step &st : p.steps)
            if (st.k != TRUNC && st.size > PIECE_MAX)
                return false;
    return true;
}
static_assert(pieces_fit() && mixed_sizes[6] <= PIECE_MAX);

// Calls write(pos, buf, len) for every write and truncate(size) for every
// size change of p in order, starting on a file of `size` bytes; stops at
// the first non-zero result and returns it.
template <class Write, class Truncate>
int run(const pattern &p, u32 size, u8 *buf, Write write, Truncate truncate)
{
    for (u32 s = 0; s < 6 && p.steps[s].k != END; s++) {
        const step &st = p.steps[s];
        if (st.k == TRUNC) {
            if (int ret = truncate(st.size))
                return ret;
            size = st.size;
            continue;
        }
        for (u32 n = 0; n < st.count; n++) {
            u32 len = piece(st, s, n, buf);
            u32 pos = st.k == WRITE ? st.at : size;
            if (int ret = write(pos, buf, len))
                return ret;
            if (pos + len > size)
                size = pos + len;
        }
    }
    return 0;
}

} // namespace jffs2_pattern
