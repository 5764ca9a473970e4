// Fuzzed core patterns and expanded values: the name builder ends in a
// result or an error, keeps inside what it wrote, and an expanded command
// name never brings a "/" into the name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_names.h"
#include <morvu/coredump.h>
#include <morvu/string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The input: a command name up to the first 0 byte, then the pattern.
    const char *text = reinterpret_cast<const char *>(data);
    size_t split = strnlen(text, size);
    std::string comm(text, split < 15 ? split : 15);
    std::string pattern(split < size ? text + split + 1 : "", split < size ? size - split - 1 : 0);
    pattern = pattern.substr(0, strnlen(pattern.c_str(), pattern.size()));
    std::string host = comm + "/h";
    core_name_values v = {};
    v.tgid = 7;
    v.comm = comm.c_str();
    v.hostname = host.c_str();
    v.exe_path = (size & 1) ? "/bin/x" : nullptr;
    core_name_result cn;
    int r = core_name_format(pattern.c_str(), &v, size & 2, &cn);
    if (r < -4095 || r > 1)
        abort();
    if (r >= 0) {
        if (cn.used < 0 || cn.used >= cn.size || cn.text[cn.used] != 0)
            abort();
        if (r == 1 && (cn.argc < 1 || cn.argv_offsets[0] != 0))
            abort();
        for (int i = 0; r == 1 && i < cn.argc; i++)
            if (cn.argv_offsets[i] < 0 || cn.argv_offsets[i] > cn.used)
                abort();
        // With only %e codes and no "/" of its own, the name has none.
        if (r == 0 && pattern.find('/') == std::string::npos) {
            bool only_e = true;
            for (size_t i = 0; i < pattern.size(); i++)
                if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[++i] != 'e')
                    only_e = false;
            if (only_e && memchr(cn.text, '/', (size_t)cn.used))
                abort();
        }
    }
    core_name_free(&cn);
    return 0;
}
