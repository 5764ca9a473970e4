// Arbitrary names through the firmware name check and path builder: an
// accepted name has no ".." or empty component and no leading "/", and a
// built path is whole and inside its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include <morvu/firmware_name.h>
#include <morvu/errno.h>
#include <morvu/string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t bufsize = data[0];
    std::vector<char> name(data + 1, data + size);
    name.push_back(0);
    int r = fw_name_check(name.data());
    if (r && r != -EINVAL)
        abort();
    const char *n = name.data();
    if (!r) {
        if (!*n || *n == '/' || strstr(n, "//") || n[strlen(n) - 1] == '/')
            abort();
        for (const char *p = n; (p = strstr(p, "..")); p++)
            if ((p == n || p[-1] == '/') && (p[2] == 0 || p[2] == '/'))
                abort();
    }
    std::vector<char> buf(bufsize ? bufsize : 1);
    int b = fw_path_build(buf.data(), bufsize, "/lib/firmware", n, ".xz");
    if (r && b != r)
        abort();
    if (!r && b == 0) {
        size_t len = strlen(n);
        if (strlen(buf.data()) != 14 + len + 3 || memcmp(buf.data() + 14, n, len) != 0)
            abort();
    }
    if (!r && b && b != -ENAMETOOLONG)
        abort();
    return 0;
}
