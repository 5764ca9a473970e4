// Address bytes and lengths for local-socket bind and connect through the
// name rules: the result is -EINVAL or a length within the address, a path
// never counts bytes past the given length, and nothing past the address
// and its one byte of room is touched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <net/af_unix.h>
#include <morvu/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the length (0..111 covers every edge), the rest
    // is the address.
    const int len = data[0] % 112;
    struct {
        sockaddr_un a;
        uint8_t room;
        uint8_t guard[15];
    } buf;
    memset(&buf, 0xa5, sizeof buf);
    memcpy(&buf.a, data + 1, size - 1 < sizeof buf.a ? size - 1 : sizeof buf.a);
    sockaddr_un before = buf.a;
    unsigned int hash = 12345;
    const int r = unix_name_check(&buf.a, len, &hash);
    for (uint8_t g : buf.guard)
        if (g != 0xa5)
            abort();
    if (r < 0) {
        if (r != -EINVAL || hash != 0)
            abort();
        if (memcmp(&before, &buf.a, sizeof before))
            abort();
        return 0;
    }
    if (r < 3 || r > UNIX_ADDR_MAX + 1 || len < 3)
        abort();
    if (before.sun_path[0]) {
        // A path: its NUL lies within the given bytes or at the room byte.
        if (hash != 0 || r > len + 1 || reinterpret_cast<const uint8_t *>(&buf)[r - 1] != 0)
            abort();
        for (int i = 0; i < r - 3; i++)
            if (!buf.a.sun_path[i])
                abort();
    } else {
        if (r != len || hash >= UNIX_HASH_SIZE || memcmp(&before, &buf.a, sizeof before))
            abort();
    }
    return 0;
}
