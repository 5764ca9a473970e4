// Configuration BPDU bodies of every length through the decoder: a body
// shorter than 32 bytes is refused, a longer one is read without going
// past its end, and re-encoding a decoded one gives back its fixed fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <net/br_private.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input's length, so reads past it are caught.
    u8 *body = static_cast<u8 *>(malloc(size ? size : 1));
    memcpy(body, data, size);
    config_bpdu_info info;
    bool ok = br_bpdu_decode_config(body, size, &info);
    if (ok != (size >= 32))
        abort();
    if (ok) {
        u8 out[BPDU_CONFIG_LEN];
        br_bpdu_encode_config(out, &info);
        // Identifiers, cost, port and flags survive; times are rounded.
        if (memcmp(out + 5, body + 2, 22) || (out[4] != (body[1] & 0x81)))
            abort();
        // 25600 jiffies and more do not fit 16 bits of 1/256 s.
        if (info.max_age < 25600 && br_get_ticks(br_set_ticks(info.max_age)) != info.max_age)
            abort();
    }
    free(body);
    return 0;
}
