// Random request-block arrays through the submit checks, and random ring
// heads, tails and sizes through the copy-out arithmetic: the checks accept
// only blocks whose reserved field is clear and whose buffer and count fit,
// and the runs cover exactly the waiting events without crossing a page.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/aio.h>
#include <morvu/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= 12) {
        u32 w[3];
        memcpy(w, data, sizeof(w));
        const unsigned nr = 1 + w[2] % 2048;
        const unsigned head = w[0], tail = w[1] % nr;
        const unsigned avail = aio_ring_avail(head, tail, nr);
        if (avail >= nr)
            abort();
        unsigned h = head % nr, seen = 0;
        while (unsigned run = aio_ring_next_run(h, tail, nr, ~0ul)) {
            unsigned pg0, i0, pg1, i1;
            aio_ring_slot(h, &pg0, &i0);
            aio_ring_slot(h + run - 1, &pg1, &i1);
            if (pg0 != pg1 || h + run > nr)
                abort();
            seen += run;
            h = (h + run) % nr;
            if (seen > avail)
                abort();
        }
        if (seen != avail || h != tail)
            abort();
        if (aio_ring_next_run(head % nr, tail, nr, 1) > 1)
            abort();
        data += 12;
        size -= 12;
    }
    for (; size >= sizeof(iocb_record); data += sizeof(iocb_record), size -= sizeof(iocb_record)) {
        iocb_record r;
        memcpy(&r, data, sizeof(r));
        const int got = aio_iocb_check(&r);
        const bool fits = r.aio_buf <= 0xffffffffull && r.aio_nbytes <= 0x7fffffffull;
        const int want = (!r.aio_reserved2 && fits) ? 0 : -EINVAL;
        if (got != want)
            abort();
    }
    return 0;
}
