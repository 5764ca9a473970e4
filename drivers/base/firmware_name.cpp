// Firmware file names: the checks that keep a driver-supplied name below
// the search directories, and the path built from a directory and a name.
#include <morvu/firmware_name.h>
#include <morvu/errno.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

int fw_name_check(const char *name)
{
    if (!name || !*name || *name == '/')
        return -EINVAL;
    const char *p = name;
    for (;;) {
        const char *slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        if (len == 0 || (len == 2 && p[0] == '.' && p[1] == '.'))
            return -EINVAL;
        if (!slash)
            return 0;
        p = slash + 1;
    }
}

int fw_path_build(char *buf, size_t size, const char *dir, const char *name, const char *suffix)
{
    if (int err = fw_name_check(name))
        return err;
    int n = snprintf(buf, size, "%s/%s%s", dir, name, suffix ? suffix : "");
    if (n < 0 || (size_t)n >= size)
        return -ENAMETOOLONG;
    return 0;
}
