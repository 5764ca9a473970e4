// Arbitrary texts written to a clock's "wakealarm" and "max_user_freq"
// files over a soft clock: the driver is only ever handed valid alarm
// times inside its range, a refused "max_user_freq" write keeps the old
// value and an accepted one lies in 1..4095.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fuzz_rtc.h"

using namespace fuzz_rtc;

namespace {

dev_attribute *attr(const char *name)
{
    for (const attribute_group **g = rtc_sysfs_groups; *g; g++)
        for (attribute **a = (*g)->attrs; *a; a++)
            if (!strcmp((*a)->name, name))
                return container_of(*a, dev_attribute, attr);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 1 || size > 100)
        return 0;
    bool freq = data[0] & 1;
    // Now and then the clock moves, so that earlier alarms fall behind it.
    if (data[0] & 2)
        clock_now += (s64)(data[0] >> 2) * 97;
    if (clock_now > 4000000000)
        clock_now = 1767323045;
    size_t len = size - 1;
    char *text = static_cast<char *>(malloc(len + 1));
    memcpy(text, data + 1, len);
    text[len] = 0;

    dev_attribute *da = attr(freq ? "max_user_freq" : "wakealarm");
    int before = rtc->max_user_freq;
    ssize_t n = da->store(&rtc->dev, da, text, len);
    if (n >= 0 && n != (ssize_t)len)
        abort();
    if (freq) {
        if (n < 0 && rtc->max_user_freq != before)
            abort();
        if (rtc->max_user_freq < 1 || rtc->max_user_freq > 4095)
            abort();
    }
    (void)seam_workqueue_run();
    free(text);
    return 0;
}
