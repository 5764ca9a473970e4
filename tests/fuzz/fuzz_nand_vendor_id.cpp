// Eight ID bytes, an ID length and an OTP image through every maker's
// detect hook (the JEDEC signature answered or not) and the Hynix
// read-retry parser: no crash, geometry fields only from the makers'
// tables, a parsed record only with counts whose copies fit the image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "../host/drivers/mtd/nand_maker_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 10)
        return 0;
    seam_log_clear();
    static constexpr u8 makers[] = {0x01, 0xc8, 0xad, 0xec, 0x98};
    for (u8 maker : makers) {
        nandtest::id_chip c({maker, data[1], data[2], data[3], data[4], data[5], data[6], data[7]},
                            1 + data[8] % 8);
        c.sim.jedec = data[9] & 1;
        c.detect();
        const nand_mem_layout &m = c.m();
        if (m.page_size && (m.page_size & (m.page_size - 1)))
            abort();
        if (m.page_size > 65536 || m.oob_size > 2048 || c.req().strength > 60)
            abort();
    }
    const u8 *otp = data + 10;
    const u32 len = (u32)(size - 10);
    hynix_read_retry *rr = nullptr;
    u32 modes = 0;
    if (!hynix_parse_read_retry_otp(otp, len, &rr, &modes)) {
        if (!rr || !modes || rr->nregs > 8 || 16 + 16 * modes * rr->nregs > len)
            abort();
        kfree(rr);
    }
    return 0;
}
