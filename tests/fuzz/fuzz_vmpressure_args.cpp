// Arbitrary text through the pressure-level listener's argument parser.
// Only the first 19 characters count: a level word up to the first comma,
// then optionally a mode word; anything else is -EINVAL and leaves the
// outputs alone. The oracle below splits the text independently.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/vmpressure.h>

namespace {

int index_of(const char *word, const char *const (&names)[3])
{
    for (int i = 0; i < 3; i++)
        if (!strcmp(word, names[i]))
            return i;
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char text[64];
    const size_t n = size < sizeof(text) - 1 ? size : sizeof(text) - 1;
    memcpy(text, data, n);
    text[n] = 0;

    // The oracle: cut at 19 characters (or the first NUL), split at the
    // first comma.
    char seen[20];
    strncpy(seen, text, 19);
    seen[19] = 0;
    char *comma = strchr(seen, ',');
    if (comma)
        *comma = 0;
    static const char *const levels[3] = {"low", "medium", "critical"};
    static const char *const modes[3] = {"default", "hierarchy", "local"};
    const int want_level = index_of(seen, levels);
    const int want_mode = comma ? index_of(comma + 1, modes) : 0;
    const bool want_ok = want_level >= 0 && want_mode >= 0;

    auto level = static_cast<vmpressure_level>(77);
    auto mode = static_cast<vmpressure_mode>(88);
    const int err = vmpressure_args_parse(text, &level, &mode);
    if (want_ok) {
        if (err || level != want_level || mode != want_mode)
            abort();
    } else if (err != -EINVAL || level != 77 || mode != 88) {
        abort();
    }
    return 0;
}
