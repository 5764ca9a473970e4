// Fuzzed data through every compressor at the capacity the first byte
// chooses: 0 and a round trip, or -EINVAL, never a byte past the capacity.
#include "fuzz_comp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        fuzz_coders_open();
        ready = true;
    }
    if (size < 1)
        return 0;
    unsigned int cap = data[0] * 37u;
    std::vector<u8> src(data + 1, data + size);
    for (fuzz_coder &c : fuzz_coders) {
        std::vector<u8> out(cap + fuzz_guard, 0xa5);
        unsigned int dlen = cap;
        int r = c.run(true, src.data(), (unsigned int)src.size(), out.data(), &dlen);
        if (r != 0 && r != -EINVAL)
            abort();
        if (!fuzz_guard_intact(out, cap))
            abort();
        if (r)
            continue;
        if (dlen > cap)
            abort();
        std::vector<u8> back(src.size() + fuzz_guard, 0xa5);
        unsigned int blen = (unsigned int)src.size();
        if (c.run(false, out.data(), dlen, back.data(), &blen))
            abort();
        if (blen != src.size() || (blen && memcmp(back.data(), src.data(), blen)) || !fuzz_guard_intact(back, blen))
            abort();
    }
    return 0;
}
