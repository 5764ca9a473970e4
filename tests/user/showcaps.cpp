// Writes its capability sets to the file named by its argument: the two
// capget words of effective, permitted and inheritable, then the bounding
// bit of CAP_NET_RAW and the ambient bit of CAP_NET_RAW.
#include "lib/user.h"

int main(int argc, char **argv, char **)
{
    if (argc < 2)
        return 2;
    struct {
        u32 version;
        int pid;
    } h = {0x20080522, 0};
    u32 d[8] = {};
    if (sys(__NR_capget, &h, d))
        return 3;
    d[6] = (u32)sys(__NR_prctl, 23, 13, 0, 0, 0);
    d[7] = (u32)sys(__NR_prctl, 47, 1, 13, 0, 0);
    long fd = sys_open(argv[1], 01 | 01000);
    if (fd < 0)
        return 4;
    const bool ok = sys_write((int)fd, d, sizeof(d)) == (long)sizeof(d);
    sys_close((int)fd);
    return ok ? 0 : 5;
}
