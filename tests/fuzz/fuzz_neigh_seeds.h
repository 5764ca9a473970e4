// A small fixed seed set for a fuzz target: every seed runs once before the
// first fuzzer input, and now and then a mutation starts from a seed instead
// of the current input, so the damaged cases stay in reach without a corpus
// directory. Also the kernel log lines a single input printed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include "host_names.h"
#include <morvu/printk.h>
#include <morvu/log_ring.h>

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

template <size_t N>
inline void fuzz_run_seeds_once(const std::string_view (&seeds)[N], int (*one)(const uint8_t *, size_t))
{
    static bool ran;
    if (ran)
        return;
    ran = true;
    for (const std::string_view &s : seeds)
        (void)one(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

template <size_t N>
inline size_t fuzz_mutate_from_seeds(const std::string_view (&seeds)[N], uint8_t *data, size_t size,
                                     size_t max_size, unsigned int seed)
{
    if (seed % 8 == 0) {
        const std::string_view &s = seeds[(seed / 8) % N];
        size = s.size() < max_size ? s.size() : max_size;
        memcpy(data, s.data(), size);
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

// The log lines stored since the previous call, one text. It keeps its own
// place in the ring: finding the ring's end afresh walks every record, which
// would cost more than the input itself.
inline const char *fuzz_log_since_last()
{
    static u64 next;
    static bool placed;
    if (!placed) {
        placed = true;
        next = log_ring_next_seq(log_ring_current);
    }
    pr_cont("\n"); // close an open line so that it can be read
    static char out[1 << 14];
    static char text[LOG_LINE_MAX];
    size_t len = 0;
    log_record_info info;
    log_record_buf r;
    for (;;) {
        log_record_buf_init(&r, &info, text, sizeof(text));
        if (!log_ring_read_valid(log_ring_current, next, &r))
            break;
        next = info.seq + 1;
        if (info.text_len == 0 && (info.flags & LOG_CONT))
            continue;
        size_t n = log_format_text(&r, false, false);
        if (n > sizeof(out) - 1 - len)
            n = sizeof(out) - 1 - len;
        memcpy(out + len, text, n);
        len += n;
    }
    out[len] = 0;
    return out;
}
