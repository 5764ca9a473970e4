// The module loader the kernel starts for module requests (/sbin/modprobe of
// the test archive): appends its arguments to /run/modprobe.log and loads
// /lib/modules/test/NAME.ko when there is one. Exit 1: no such module.
// "fs-hold" sleeps 8 seconds first, so that a test can keep loaders in
// flight.
#include "lib/user.h"

namespace {
constexpr int open_append = 01 | 0100 | 02000; // write-only, create, append
}

int main(int argc, char **argv, char **)
{
    (void)sys(__NR_mkdir, "/run", 0755);
    char line[512];
    size_t len = 0;
    for (int i = 1; i < argc && len < sizeof line - 1; i++)
        len += snprintf(line + len, sizeof line - len, "%s%s", i > 1 ? " " : "", argv[i]);
    if (len > sizeof line - 2)
        len = sizeof line - 2;
    line[len++] = '\n';
    long fd = sys_open("/run/modprobe.log", open_append, 0644);
    if (fd >= 0) {
        sys_write((int)fd, line, len);
        sys_close((int)fd);
    }
    if (argc < 2)
        return 1;
    if (!strcmp(argv[argc - 1], "fs-hold")) {
        const long hold[2] = {8, 0};
        (void)sys(__NR_nanosleep, hold, 0);
    }
    char path[128];
    snprintf(path, sizeof path, "/lib/modules/test/%s.ko", argv[argc - 1]);
    long ko = sys_open(path, O_RDONLY);
    if (ko < 0)
        return 1;
    long r = sys(__NR_finit_module, ko, "", 0);
    sys_close((int)ko);
    return r == 0 || r == -EEXIST ? 0 : 1;
}
