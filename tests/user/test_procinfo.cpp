// The system-wide /proc information files as a program sees them: each is
// printed after a "file: <path>" line (the emulator case checks the texts
// of the board) and must open, read whole and end with a newline.
#include "lib/user.h"

namespace {

char buf[32768];

long read_all(const char *path, char *out, unsigned long size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0;
    for (;;) {
        long n = sys_read((int)fd, out + len, size - 1 - (unsigned long)len);
        if (n <= 0) {
            if (n < 0)
                len = n;
            break;
        }
        len += n;
    }
    sys_close((int)fd);
    if (len >= 0)
        out[len] = 0;
    return len;
}

// One line per write, so the console never splits a line of the file.
void print_lines(const char *text)
{
    static char line[512];
    while (*text) {
        const char *nl = strchr(text, '\n');
        unsigned long n = nl ? (unsigned long)(nl - text) : strlen(text);
        unsigned long keep = n < sizeof line - 1 ? n : sizeof line - 1;
        memcpy(line, text, keep);
        line[keep] = 0;
        printf("%s\n", line);
        text += n + (nl ? 1 : 0);
    }
}

struct info_file {
    const char *path;
    const char *first; // what the text starts with
};

constexpr info_file files[] = {
    {"/proc/cpuinfo", "processor\t: 0\n"},
    {"/proc/version", "Morvu version "},
    {"/proc/cmdline", ""},
    {"/proc/interrupts", "           CPU0       \n"},
    {"/proc/meminfo", "MemTotal:       "},
    {"/proc/loadavg", ""},
    {"/proc/stat", "cpu  "},
    {"/proc/uptime", ""},
    {"/proc/softirqs", "                    CPU0       \n"},
    {"/proc/devices", "Character devices:\n"},
    {"/proc/tty/drivers", "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"},
    {"/proc/vmallocinfo", ""},
    {"/proc/iomem", ""},
};

} // namespace

int main(int, char **, char **)
{
    for (const info_file &f : files) {
        printf("file: %s\n", f.path);
        long n = read_all(f.path, buf, sizeof buf);
        if (n > 0)
            print_lines(buf);
        CHECK(f.path, n > 0 && n < (long)sizeof buf - 1 && buf[n - 1] == '\n' &&
                          !strncmp(buf, f.first, strlen(f.first)));
    }
    return check_failures ? 1 : 0;
}
