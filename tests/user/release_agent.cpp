// The release agent of the v1 tests: appends its argument (the emptied
// group's path) and a newline to /tmp/release_agent.log.
#include "lib/user.h"

int main(int argc, char **argv, char **)
{
    if (argc < 2)
        return 1;
    constexpr int O_CREAT = 0100, O_APPEND = 02000;
    long fd = sys_open("/tmp/release_agent.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return 2;
    sys_write((int)fd, argv[1], strlen(argv[1]));
    sys_write((int)fd, "\n", 1);
    sys_close((int)fd);
    return 0;
}
