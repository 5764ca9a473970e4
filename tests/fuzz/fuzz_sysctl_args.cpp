// Fuzzed command lines through the sysctl boot-argument pass with open and
// write behind a recording seam: every path opened starts "sys/" and holds
// no '.', and nothing is opened for a missing or empty value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "host_names.h"
#include <morvu/string.h>
#include "../../fs/proc/sysctl_registry.h"

namespace {
int opens, writes;
int f_mount() { return 0; }
int f_open(const char *path, sysctl_arg_file **f)
{
    if (strncmp(path, "sys/", 4) || strchr(path, '.'))
        abort();
    opens++;
    *f = reinterpret_cast<sysctl_arg_file *>(8);
    return path[4] == 'x' ? -ENOENT : 0;
}
ssize_t f_write(sysctl_arg_file *, const char *buf, size_t len)
{
    if (!len || strlen(buf) != len)
        abort();
    writes++;
    return (ssize_t)len;
}
int f_close(sysctl_arg_file *) { return 0; }
void f_unmount() {}
const sysctl_arg_ops ops = {f_mount, f_open, f_write, f_close, f_unmount};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    s = s.c_str();
    opens = writes = 0;
    sysctl_args_apply(s.data(), &ops);
    if (writes > opens)
        abort();
    return 0;
}
