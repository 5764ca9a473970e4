// Bad-block lists: a sorted array of at most 512 packed ranges in one page.
// Readers run without the lock under the sequence count (check may run in
// interrupt context); writers take the lock with interrupts masked.
#pragma once
#include <morvu/types.h>
#include <morvu/vfs_seqlock.h>

struct device;

// Entry: bit 63 acknowledged, bits 62..9 offset in blocks, bits 8..0 length - 1.
inline constexpr int BB_MAX_LEN = 512;
inline constexpr int MAX_BADBLOCKS = 512;
inline constexpr u64 BB_OFFSET_LIMIT = 1ull << 54;

constexpr u64 BB_OFFSET(u64 x) { return (x & 0x7FFFFFFFFFFFFE00ull) >> 9; }
constexpr int BB_LEN(u64 x) { return (int)(x & 0x1FF) + 1; }
constexpr int BB_ACK(u64 x) { return (int)(x >> 63); }
constexpr u64 BB_MAKE(u64 a, int l, int ack) { return (a << 9) | (u64)(l - 1) | ((u64)(!!ack) << 63); }

static_assert(BB_OFFSET(BB_MAKE(BB_OFFSET_LIMIT - 1, 1, 0)) == BB_OFFSET_LIMIT - 1);
static_assert(BB_LEN(BB_MAKE(7, BB_MAX_LEN, 0)) == BB_MAX_LEN && BB_LEN(BB_MAKE(7, 1, 1)) == 1);
static_assert(BB_ACK(BB_MAKE(0, 1, 1)) == 1 && BB_ACK(BB_MAKE(BB_OFFSET_LIMIT - 1, BB_MAX_LEN, 0)) == 0);
static_assert(MAX_BADBLOCKS * sizeof(u64) == 4096);

struct badblocks {
    device *dev;
    int count;
    int unacked_exist;
    int shift;
    u64 *page;
    int changed;
    seqlock_t lock;
};

[[nodiscard]] int badblocks_init(badblocks *bb, int enable);
[[nodiscard]] int devm_init_badblocks(device *dev, badblocks *bb);
void badblocks_exit(badblocks *bb);
int badblocks_check(badblocks *bb, u64 s, int sectors, u64 *first_bad, int *bad_sectors);
int badblocks_set(badblocks *bb, u64 s, int sectors, int acknowledged);
int badblocks_clear(badblocks *bb, u64 s, int sectors);
void ack_all_badblocks(badblocks *bb);
ssize_t badblocks_show(badblocks *bb, char *page, int unack);
ssize_t badblocks_store(badblocks *bb, const char *page, size_t len, int unack);
