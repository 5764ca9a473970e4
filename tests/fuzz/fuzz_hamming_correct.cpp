// Hamming correction over random steps and stored codes: the answer is 0,
// 1 or -EBADMSG, at most one data bit changes, and a change makes the data
// match the stored code (bar a 256-byte step's two fixed bits).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/errno.h>
#include <morvu/mtd/nand-ecc-sw-hamming.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const u32 step = (data[0] & 1) ? 512 : 256;
    const bool swapped = data[0] & 2;
    u8 stored[3] = {data[1], data[2], data[3]};
    u8 buf[512] = {}, before[512], calc[3];
    memcpy(buf, data + 4, size - 4 < step ? size - 4 : step);
    memcpy(before, buf, step);
    __nand_calculate_ecc(buf, step, calc, swapped);
    const int r = __nand_correct_data(buf, stored, calc, step, swapped);
    if (r != 0 && r != 1 && r != -EBADMSG)
        abort();
    int changed = 0;
    for (u32 i = 0; i < step; i++)
        changed += __builtin_popcount(buf[i] ^ before[i]);
    if (changed > 1 || (changed && r != 1) || (r != 1 && r != 0 && changed))
        abort();
    if (r == 0 && memcmp(stored, calc, 3))
        abort();
    if (changed) {
        u8 again[3];
        __nand_calculate_ecc(buf, step, again, swapped);
        // A 256-byte step's two fixed bits take no part in correction.
        const u8 fixed = step == 256 ? 0x03 : 0x00;
        if (again[0] != stored[0] || again[1] != stored[1] || ((again[2] ^ stored[2]) & ~fixed))
            abort();
    }
    return 0;
}
