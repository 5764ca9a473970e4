// Fuzzed streams through every decompressor, the first byte choosing the
// algorithm and the capacity: 0 with at most the capacity written, or
// -EINVAL; the system's libz agreeing on what the two deflate forms decode;
// and a valid stream decoding right after on the same context.
#include "fuzz_comp.h"
#include "support/zlib_ref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    static std::vector<u8> valid[fuzz_ncoders];
    static const u8 text[] = "a valid stream after a failed one: a valid stream after a failed one";
    if (!ready) {
        fuzz_coders_open();
        for (unsigned int i = 0; i < fuzz_ncoders; i++) {
            std::vector<u8> out(4096);
            unsigned int n = (unsigned int)out.size();
            if (fuzz_coders[i].run(true, text, sizeof(text), out.data(), &n))
                abort();
            out.resize(n);
            valid[i] = out;
        }
        ready = true;
    }
    if (size < 1)
        return 0;
    unsigned int which = data[0] % fuzz_ncoders;
    unsigned int cap = (data[0] / fuzz_ncoders) * 1024u + data[0] % 7;
    fuzz_coder &c = fuzz_coders[which];
    std::vector<u8> src(data + 1, data + size); // exact size: reads past it are caught
    std::vector<u8> out(cap + fuzz_guard, 0xa5);
    unsigned int dlen = cap;
    int r = c.run(false, src.data(), (unsigned int)src.size(), out.data(), &dlen);
    if (r != 0 && r != -EINVAL)
        abort();
    if (!fuzz_guard_intact(out, cap))
        abort();
    if (!r && dlen > cap)
        abort();
#if MORVU_HOST_ORACLES
    bool raw = !strcmp(c.name, "deflate"), zlib = !strcmp(c.name, "zlib-deflate");
    if (!r && (raw || zlib)) {
        // What we decode, libz decodes alike (a raw stream that lacks its
        // end code only with the zero byte added).
        std::vector<u8> ref(cap + 1), in = src;
        long n = zlib_ref_inflate(raw ? -11 : 15, in.data(), in.size(), ref.data(), ref.size());
        if (n < 0 && raw) {
            in.push_back(0);
            n = zlib_ref_inflate(-11, in.data(), in.size(), ref.data(), ref.size());
        }
        if (n != (long)dlen || memcmp(ref.data(), out.data(), dlen))
            abort();
    }
#endif
    std::vector<u8> back(sizeof(text));
    dlen = (unsigned int)back.size();
    if (c.run(false, valid[which].data(), (unsigned int)valid[which].size(), back.data(), &dlen) ||
        dlen != sizeof(text) || memcmp(back.data(), text, sizeof(text)))
        abort();
    return 0;
}
