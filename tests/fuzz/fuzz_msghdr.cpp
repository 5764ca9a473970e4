// User message headers, their vectors, addresses and socketcall argument
// blocks through the copy-in rules: every result is 0 or a listed error, a
// copied header never carries a name past 128 bytes or more than 1024
// vectors, socketcall copies exactly its call's byte count, and the address
// copy-out writes no byte past the smaller of the two lengths.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <net/socket.h>
#include <morvu/uio.h>
#include <morvu/slab.h>
#include <morvu/errno.h>

namespace {

uint32_t word(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Header fields come from the input; its name points into the input's own
// bytes or nowhere, its vector into them (user pointers are real memory
// on the host, so none may point elsewhere).
void header_case(const uint8_t *data, size_t size)
{
    if (size < 8)
        return;
    // Room for the largest vector the header lets through.
    static uint8_t area[MSG_MAXIOV * sizeof(iovec)];
    size_t n = size - 8 > sizeof area ? sizeof area : size - 8;
    memset(area, 0, sizeof area);
    memcpy(area, data + 8, n);
    const uint8_t sel = data[0];
    user_msghdr um;
    um.msg_name = (sel & 1) ? area + (data[1] % 256) : nullptr;
    um.msg_namelen = (int)(int16_t)(data[2] << 8 | data[3]);
    um.msg_iov = reinterpret_cast<iovec *>(area);
    um.msg_iovlen = (sel & 4) ? (uint32_t)(data[4] << 8 | data[5]) : (uint32_t)(data[4] % 8);
    um.msg_control = area;
    um.msg_controllen = data[6];
    um.msg_flags = data[7];
    // Vector entries point back into the area with lengths it holds.
    iovec *v = reinterpret_cast<iovec *>(area);
    for (size_t i = 0; i < MSG_MAXIOV; i++)
        v[i].base = area + (v[i].len % 256), v[i].len %= 256;

    msg_header km{};
    sockaddr_store st;
    memset(&st, 0xa5, sizeof st);
    iovec __user *uiov = nullptr;
    size_t nsegs = 0;
    void __user *saved = nullptr;
    int err = msghdr_copy_from_user(&km, &um, &st, (sel & 8) ? &saved : nullptr, &uiov, &nsegs);
    if (err && err != -EINVAL && err != -EMSGSIZE && err != -EFAULT)
        abort();
    if (err)
        return;
    if (km.msg_namelen < 0 || km.msg_namelen > SOCKADDR_STORAGE_LEN || nsegs > MSG_MAXIOV)
        abort();
    if (!(sel & 8) && km.msg_name && km.msg_name != &st)
        abort();
    if (!um.msg_name && km.msg_namelen)
        abort();
    if (!km.msg_control_is_user || km.msg_controllen != um.msg_controllen)
        abort();
    // The importer takes what the header left.
    iovec fast[8];
    iovec *iov = fast;
    iov_iter it;
    ssize_t got = import_iovec(ITER_SOURCE, uiov, (unsigned int)nsegs, 8, &iov, &it);
    if (got < 0 && got != -EFAULT && got != -EINVAL)
        abort();
    kfree(iov);
}

void socketcall_case(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    const int call = (int)(int8_t)data[0];
    uint32_t args[6] = {};
    for (size_t i = 0; i < 6 && 1 + 4 * i + 4 <= size; i++)
        args[i] = word(data + 1 + 4 * i);
    uint32_t words[8];
    memset(words, 0xcc, sizeof words);
    int n = socketcall_args_copy(call, args, words);
    if (call < 1 || call > SOCKETCALL_MAX) {
        if (n != -EINVAL)
            abort();
        return;
    }
    if (n != socketcall_arg_bytes[call] || n > 24)
        abort();
    for (int i = 0; i < 8; i++) {
        const bool copied = i < n / 4;
        if (copied ? words[i] != args[i] : words[i] != 0xccccccccu)
            abort();
    }
}

void address_case(const uint8_t *data, size_t size)
{
    if (size < 4)
        return;
    const int klen = (int)(int16_t)(data[0] << 8 | data[1]);
    int ulen = (int)(int16_t)(data[2] << 8 | data[3]);
    if (klen < 0 || klen > SOCKADDR_STORAGE_LEN)
        return; // the families never produce such a length
    uint8_t kaddr[SOCKADDR_STORAGE_LEN];
    for (int i = 0; i < SOCKADDR_STORAGE_LEN; i++)
        kaddr[i] = (uint8_t)(i + 1);
    uint8_t out[SOCKADDR_STORAGE_LEN + 16];
    memset(out, 0, sizeof out);
    const int asked = ulen;
    int err = sockaddr_copy_to_user(kaddr, klen, out, &ulen);
    if (err && err != -EINVAL)
        abort();
    const int limit = err ? 0 : (asked < klen ? asked : klen);
    for (int i = 0; i < (int)sizeof out; i++)
        if ((i < limit) != (out[i] != 0))
            abort();
    if (!err && ulen != klen)
        abort();

    sockaddr_store st;
    err = sockaddr_copy_from_user(data + 4, asked > (int)size - 4 ? (int)size - 4 : asked, &st);
    if (err && err != -EINVAL)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    switch (data[0] % 3) {
    case 0:
        header_case(data + 1, size - 1);
        break;
    case 1:
        socketcall_case(data + 1, size - 1);
        break;
    default:
        address_case(data + 1, size - 1);
        break;
    }
    return 0;
}
