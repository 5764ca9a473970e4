// SMBus transactions of any size, direction, command, count and flags
// emulated over an adapter that answers with the fuzzer's bytes: only the
// documented errors come back, and no count or PEC byte reaches outside the
// message buffers (the sanitizers watch the stack and the bounce buffers).
#include <cstdint>
#include <cstdlib>
#include "fuzz_i2c.h"
#include <morvu/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    i2c_adapter *adap = fuzz_i2c::start();
    if (size < 5)
        return 0;
    int xfer_size = data[0] % 10;
    char rw = data[1] & 1 ? I2C_SMBUS_READ : I2C_SMBUS_WRITE;
    unsigned short flags = data[1] & 2 ? I2C_CLIENT_PEC : 0;
    fuzz_i2c::short_by = data[1] & 4 ? 1 : 0;
    u8 command = data[2];
    smbus_payload payload;
    memset(&payload, 0xa5, sizeof(payload));
    payload.word = (u16)(data[3] | data[4] << 8);
    payload.block[0] = data[3];
    fuzz_i2c::reply = data + 5;
    fuzz_i2c::reply_left = size - 5;

    int r = i2c_smbus_xfer(adap, 0x2a, flags, rw, command, xfer_size, &payload);
    switch (r) {
    case 0:
        // A block that came back fits its record.
        if (rw == I2C_SMBUS_READ && (xfer_size == 5 || xfer_size == 7) &&
            payload.block[0] > I2C_SMBUS_BLOCK_MAX)
            abort();
        break;
    case -EOPNOTSUPP:
    case -EINVAL:
    case -EIO:
    case -EPROTO:
    case -EBADMSG:
        break;
    default:
        abort();
    }
    return 0;
}
