// Arbitrary key blobs through the encrypt-then-MAC key split: a blob is
// refused with -EINVAL or split into two keys that lie inside it, back to
// back after the 8-byte header and filling the rest.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>
#include "host_names.h"
#include <morvu/crypto/authenc.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<u8> blob(data, data + size);
    authenc_key_parts k{};
    const int err = crypto_authenc_extractkeys(&k, blob.data(), (unsigned int)size);
    if (err == -EINVAL)
        return 0;
    if (err)
        abort();
    const u8 *lo = blob.data(), *hi = lo + size;
    if (size < 8 || k.authkey != lo + 8 || k.authkeylen > size || k.enckeylen > size ||
        k.authkey + k.authkeylen != k.enckey || k.enckey + k.enckeylen != hi)
        abort();
    return 0;
}
