// RPL source-route headers: random lists compressed against a random
// destination and expanded again give every address back, each within the
// scratch sizes receive allocates; random compressed headers expand without
// reading past the bytes their counts name.
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <net/rpl.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 18)
        return 0;
    const unsigned int n = data[0] % RPL_MAX_ADDRS; // 0..254 intermediate addresses
    const bool raw = data[1] & 1;
    in6_addr daddr;
    memcpy(daddr.s6_addr, data + 2, 16);
    data += 18;
    size -= 18;
    const size_t full_len = 8 + 16 * (n + 1);
    if (raw) {
        // A compressed header as the wire gives it: expand reads exactly
        // n * (16 - CmprI) + (16 - CmprE) address bytes.
        if (size < 8)
            return 0;
        const rpl_srh *h = reinterpret_cast<const rpl_srh *>(data);
        const size_t need = rpl_header_size(n, rpl_cmpri(h), rpl_cmpre(h));
        if (size < need)
            return 0;
        std::vector<u8> in(data, data + need); // exact: ASan sees any overread
        std::vector<u8> out(full_len);
        rpl_header_expand(reinterpret_cast<rpl_srh *>(out.data()), reinterpret_cast<const rpl_srh *>(in.data()),
                          &daddr, n);
        // Elided bytes come from the destination, the rest from the wire.
        const unsigned int cmpri = rpl_cmpri(h), cmpre = rpl_cmpre(h);
        const u8 *p = in.data() + 8;
        for (unsigned int i = 0; i <= n; i++) {
            const unsigned int e = i < n ? cmpri : cmpre;
            const u8 *a = out.data() + 8 + 16 * i;
            if (memcmp(a, daddr.s6_addr, e) || memcmp(a + e, p, 16 - e))
                abort();
            p += 16 - e;
        }
        return 0;
    }
    // A list in full (missing bytes are the destination's, so prefixes are
    // shared), compressed and expanded again.
    std::vector<u8> full(full_len, 0);
    full[2] = 3;
    full[3] = (u8)(n + 1);
    for (unsigned int i = 0; i <= n; i++)
        memcpy(&full[8 + 16 * i], daddr.s6_addr, 16);
    memcpy(&full[8], data, size < full_len - 8 ? size : full_len - 8);
    std::vector<u8> packed(8 + 16 * (n + 1) + 7); // the scratch bound
    const unsigned int len =
        rpl_header_compact(reinterpret_cast<rpl_srh *>(packed.data()), reinterpret_cast<const rpl_srh *>(full.data()),
                           &daddr, n);
    const rpl_srh *c = reinterpret_cast<const rpl_srh *>(packed.data());
    if (len % 8 || len > packed.size() || len != rpl_header_size(n, rpl_cmpri(c), rpl_cmpre(c)) + rpl_pad(c))
        abort();
    if (rpl_cmpri(c) > 15 || rpl_cmpre(c) > 15 || (!n && rpl_cmpri(c)))
        abort();
    if (len <= RPL_MAX_HEADER && (c->hdrlen + 1u) * 8 != len)
        abort();
    std::vector<u8> back(full_len);
    rpl_header_expand(reinterpret_cast<rpl_srh *>(back.data()), c, &daddr, n);
    if (memcmp(back.data() + 8, full.data() + 8, 16 * (n + 1)) || back[3] != full[3])
        abort();
    return 0;
}
