// Neighbour-discovery option lists: the walk accepts exactly the lists
// whose options all have a non-zero length inside the message, keeps the
// first option of each known type, and a link-address read never leaves
// the option it reads.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <net/ndisc.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned int addr_len = data[0] % 20;
    // A private copy, exactly as long as the message, so a read past its
    // end is caught.
    std::vector<uint8_t> buf(data + 1, data + size);
    const uint8_t *opt = buf.data();
    const int len = (int)buf.size();
    ndisc_options got;
    const bool ok = ndisc_parse_options(opt, len, &got);

    const uint8_t *first[ND_OPT_MAX] = {};
    bool ref_ok = true;
    for (int off = 0; off < len;) {
        if (len - off < 2 || !opt[off + 1] || opt[off + 1] * 8 > len - off) {
            ref_ok = false;
            break;
        }
        const uint8_t type = opt[off];
        if (type > 0 && type < ND_OPT_MAX && !first[type])
            first[type] = opt + off;
        off += opt[off + 1] * 8;
    }
    if (ok != ref_ok)
        abort();
    if (!ok)
        return 0;
    for (int t = 0; t < ND_OPT_MAX; t++) {
        if (got.opt[t] != first[t])
            abort();
        const uint8_t *a = ndisc_opt_addr_data(got.opt[t], addr_len);
        if (!a)
            continue;
        if (a != got.opt[t] + 2 || 2 + addr_len > (unsigned)got.opt[t][1] * 8)
            abort();
        volatile uint8_t sink = 0;
        for (unsigned int i = 0; i < addr_len; i++)
            sink = (uint8_t)(sink ^ a[i]);
        (void)sink;
    }
    return 0;
}
