// Fuzzed writes of a driver override: the stored string is the written text
// up to its first newline (cleared when that is empty), never longer than
// 4094 bytes, and a refused write leaves the previous override in place.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/device.h>
#include <morvu/string.h>

namespace {
device *fuzz_device()
{
    static device dev{};
    static bool init;
    if (!init) {
        init = true;
        device_initialize(&dev);
        dev.kobj.name = "fuzz";
    }
    return &dev;
}
const char *override_text;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *buf = reinterpret_cast<const char *>(data);
    static char saved[4096];
    bool had = override_text != nullptr;
    if (had)
        memcpy(saved, override_text, strlen(override_text) + 1);
    int r = driver_set_override(fuzz_device(), &override_text, buf, size);
    if (size >= 4095) {
        if (r != -EINVAL)
            abort();
        if (had != (override_text != nullptr) || (had && strcmp(saved, override_text)))
            abort();
        return 0;
    }
    if (r)
        abort();
    const char *nl = static_cast<const char *>(memchr(buf, '\n', size));
    size_t want = nl ? (size_t)(nl - buf) : size;
    // A NUL inside the text ends the copy too.
    const char *nul = static_cast<const char *>(memchr(buf, '\0', want));
    size_t stored = nul ? (size_t)(nul - buf) : want;
    if (size == 0 || want == 0) {
        if (override_text)
            abort();
        return 0;
    }
    if (!override_text || strlen(override_text) != stored || memcmp(override_text, buf, stored))
        abort();
    return 0;
}
