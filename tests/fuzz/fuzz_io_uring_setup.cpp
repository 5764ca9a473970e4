// Random set-up parameter records (an entry count, then the 120-byte
// record) through the record check, the ring sizing and the offsets: only
// -EINVAL comes back; accepted sizes are powers of two within the limits,
// the CQ at least the SQ, and every offset lies inside the ring block the
// sizes describe.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/errno.h>
#include <morvu/io_uring.h>

namespace {

bool pow2(u32 v) { return v && !(v & (v - 1)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4 + sizeof(io_uring_params))
        return 0;
    u32 entries;
    memcpy(&entries, data, 4);
    io_uring_params p;
    memcpy(&p, data + 4, sizeof p);
    const io_uring_params in = p;
    int err = io_uring_params_check(&p);
    if (err && err != -EINVAL)
        abort();
    bool resv_set = false;
    for (u32 r : in.resv)
        resv_set |= r != 0;
    if ((resv_set || (in.flags & ~IORING_SETUP_ALL)) != (err != 0))
        abort();
    if (err)
        return 0;
    err = io_uring_size_rings(entries, &p);
    if (err && err != -EINVAL)
        abort();
    if (err)
        return 0;
    if (!pow2(p.sq_entries) || !pow2(p.cq_entries) || p.sq_entries > IORING_MAX_ENTRIES ||
        p.cq_entries > IORING_MAX_CQ_ENTRIES || p.cq_entries < p.sq_entries)
        abort();
    if (entries <= IORING_MAX_ENTRIES ? p.sq_entries < entries || p.sq_entries >= 2 * entries
                                      : p.sq_entries != IORING_MAX_ENTRIES)
        abort();
    if (!(in.flags & IORING_SETUP_CQSIZE) && p.cq_entries != 2 * p.sq_entries)
        abort();
    io_uring_fill_offsets(&p);
    size_t ring;
    if (io_uring_ring_bytes(p.sq_entries, p.cq_entries, &ring))
        abort();
    if (p.sq_off.array != IORING_RB_CQES + 16 * p.cq_entries || p.sq_off.array + 4 * p.sq_entries > ring)
        abort();
    const u32 offs[] = {p.sq_off.head, p.sq_off.tail, p.sq_off.ring_mask, p.sq_off.ring_entries, p.sq_off.flags,
                        p.sq_off.dropped, p.cq_off.head, p.cq_off.tail, p.cq_off.ring_mask, p.cq_off.ring_entries,
                        p.cq_off.overflow, p.cq_off.flags};
    for (u32 o : offs)
        if (o + 4 > IORING_RB_CQES || o % 4)
            abort();
    if (p.cq_off.cqes != IORING_RB_CQES)
        abort();
    size_t sqes;
    if (io_uring_sqes_bytes(p.sq_entries, &sqes) || sqes != 64u * p.sq_entries)
        abort();
    return 0;
}
