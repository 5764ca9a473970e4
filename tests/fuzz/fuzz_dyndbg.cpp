// Fuzzed query lists against a small site table: parsing must stay inside
// its buffer and a query may change only the flag bits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <morvu/dynamic_debug.h>

namespace {
const char mod_a[] = "alpha";
dyndbg_site sites[] = {
    {mod_a, "a_init", "drivers/a/a.c", "init %d\n", dyndbg_line_flags(12, 0), 0},
    {mod_a, "a_probe", "drivers/a/a.c", "link up\n", dyndbg_line_flags(200, 0), 0},
    {mod_a, "a_irq", "a_irq.c", "\"q\"\t\n", dyndbg_line_flags(262143, 0), 0},
};
bool registered;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!registered) {
        if (dynamic_debug_add_module(sites, 3, mod_a))
            abort();
        registered = true;
    }
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const int rc = dynamic_debug_exec_queries(text.data(), size & 1 ? mod_a : nullptr);
    // Every query takes a character and a separator and matches at most the
    // three sites.
    if (rc > 3 * (int)(size / 2 + 1) || (rc < 0 && rc != -22))
        abort();
    const unsigned int lines[] = {12, 200, 262143};
    for (int i = 0; i < 3; i++)
        if (dyndbg_site_line(&sites[i]) != lines[i] || (sites[i].line_flags & 0x3f) || sites[i].pad)
            abort();
    return 0;
}
