// The 72-byte test-run record with arbitrary sizes and addresses (inside
// the input, null or faulting): every step ends in 0 or a listed error,
// copied-in blocks hold the caller's bytes behind zeroed room, and the
// copy-back never writes past the room the caller gave.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam_uaccess.h"
#include <net/bpf_test_run.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>

namespace {
u8 input[4096];
u8 faulting[256];
u8 out[4096 + 16];

u64 pick(u64 raw)
{
    switch (raw & 3) {
    case 0:
        return 0;
    case 1:
        return (u64)(unsigned long)input;
    case 2:
        return (u64)(unsigned long)faulting;
    default:
        return (u64)(unsigned long)(input + ((raw >> 2) % 64));
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(test_request))
        return 0;
    test_request req;
    memcpy(&req, data, sizeof req);
    memset(input, 0, sizeof input);
    memcpy(input, data + sizeof req, size - sizeof req < sizeof input ? size - sizeof req : sizeof input);
    // A null data address faults on the machine; the fault window plays it.
    req.data_in = pick(req.data_in) ?: (u64)(unsigned long)faulting;
    req.ctx_in = pick(req.ctx_in);
    req.ctx_out = req.ctx_out & 1 ? (u64)(unsigned long)out : 0;
    req.data_out = req.data_out & 1 ? (u64)(unsigned long)out : 0;
    seam_set_user_fault_range(faulting, sizeof faulting);

    // Data: the packet runner's room, sizes up to a little past the page.
    const u32 dsize = req.data_size_in % 4200;
    void *d = test_data_copy_in(&req, dsize, PACKET_TEST_HEADROOM, PACKET_TEST_TAILROOM);
    if (IS_ERR(d)) {
        const long e = PTR_ERR(d);
        if (e != -EINVAL && e != -EMSGSIZE && e != -EFAULT && e != -ENOMEM)
            abort();
    } else {
        const u8 *b = static_cast<const u8 *>(d);
        for (u32 i = 0; i < PACKET_TEST_HEADROOM; i++)
            if (b[i])
                abort();
        if (req.data_size_in && memcmp(b + PACKET_TEST_HEADROOM, (const void *)(unsigned long)req.data_in,
                                       req.data_size_in))
            abort();
        kfree(d);
    }

    // Context: copied in, checked as a packet context and as a lookup one.
    req.ctx_size_in %= 400;
    void *c = test_context_copy_in(&req, PACKET_CONTEXT_SIZE);
    if (IS_ERR(c)) {
        const long e = PTR_ERR(c);
        if (e != -E2BIG && e != -EFAULT && e != -ENOMEM)
            abort();
        c = nullptr;
    }
    if (c) {
        int e = test_packet_context_check(static_cast<u8 *>(c), dsize);
        if (e && e != -EINVAL)
            abort();
        e = test_sk_lookup_context_check(static_cast<u8 *>(c));
        if (e && e != -EINVAL && e != -ERANGE && e != -EAFNOSUPPORT)
            abort();
    }

    // Copy-back: room beyond the given size stays untouched.
    memset(out, 0xa5, sizeof out);
    const u32 rsize = req.retval % 4096;
    const u32 room = req.data_size_out;
    test_request user = req;
    int e = test_result_copy_out(&req, &user, input, rsize, 1, 2);
    if (e && e != -ENOSPC)
        abort();
    const u32 written = req.data_out ? (room && room < rsize ? room : rsize) : 0;
    for (u32 i = written; i < sizeof out; i++)
        if (out[i] != 0xa5)
            abort();
    if (user.data_size_out != rsize || (e == -ENOSPC) != (room && room < rsize))
        abort();
    if (c) {
        e = test_context_copy_out(&req, &user, c, PACKET_CONTEXT_SIZE);
        if (e && e != -ENOSPC)
            abort();
        kfree(c);
    }
    seam_set_user_fault_range(nullptr, 0);
    return 0;
}
