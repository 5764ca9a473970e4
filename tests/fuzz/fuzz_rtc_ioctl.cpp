// A command and a record from the fuzzer into the clock's device-node
// ioctl over the soft clock, with and without the right to set the time:
// the driver only ever sees valid times inside its range (its calls abort
// otherwise), the record sits at the very end of its buffer so that a read
// past it is caught, and a refused command leaves the clock's time alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fuzz_rtc.h"
#include "seam_sched.h"
#include <morvu/fs.h>

using namespace fuzz_rtc;

namespace {

constexpr unsigned int commands[] = {
    0x20007001, 0x20007002, 0x20007003, 0x20007004, 0x20007005, 0x20007006, 0x80247007, 0x40247008,
    0x40247009, 0x8024700a, 0x4004700b, 0x8004700c, 0x8004700e, 0x8028700f, 0x40287010, 0x40047011,
};

// The record size a command carries, from its encoding.
size_t record_size(unsigned int cmd) { return (cmd >> 16) & 0x1fff; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 2 || size > 60)
        return 0;
    unsigned int cmd = commands[data[0] % (sizeof commands / sizeof commands[0])];
    seam_capable = data[1] & 1;
    if (data[1] & 2)
        clock_now += (s64)(data[1] >> 2) * 3607;
    if (clock_now > 4000000000)
        clock_now = 1767323045;
    const uint8_t *rec = data + 2;
    size_t rec_len = size - 2;

    size_t want = record_size(cmd);
    unsigned long arg;
    uint8_t *buf = nullptr;
    if (want) {
        // Exactly the record's bytes, short ones padded with zeros.
        buf = static_cast<uint8_t *>(malloc(want));
        memset(buf, 0, want);
        memcpy(buf, rec, rec_len < want ? rec_len : want);
        arg = (unsigned long)buf;
    } else {
        arg = 0;
        for (size_t i = 0; i < rec_len && i < sizeof arg; i++)
            arg = arg << 8 | rec[i];
    }

    file f = {};
    f.private_data = rtc;
    s64 before = clock_now;
    long ret = rtc->chardev.ops->ioctl_op(&f, cmd, arg);
    if (ret == -EACCES && clock_now != before)
        abort();
    if (cmd == 0x8024700a && !seam_capable && ret != -EACCES)
        abort();
    // Periodic and update events off again for the next input.
    (void)rtc_update_irq_enable(rtc, 0);
    (void)rtc_periodic_enable(rtc, 0);
    seam_capable = true;
    (void)seam_workqueue_run();
    free(buf);
    return 0;
}
