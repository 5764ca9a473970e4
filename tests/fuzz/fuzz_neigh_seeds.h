// A small fixed seed set for a fuzz target: every seed runs once before the
// first fuzzer input, and now and then a mutation starts from a seed instead
// of the current input, so the damaged cases stay in reach without a corpus
// directory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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
