// The firmware sysfs fallback as its user-space agent sees it: a module
// asks at load for firmware no file holds; the program writes 1, the bytes
// and 0 through /sys/class/firmware/NAME/{loading,data} and the module gets
// them; a data write after the end is -ENODEV; -1 gives the driver -ENOENT.
#include "lib/user.h"

namespace {

constexpr int O_NONBLOCK_FLAG = 04000;
u8 image[5000];

long write_text(const char *path, const char *s)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = sys_write((int)fd, s, strlen(s));
    sys_close((int)fd);
    return n;
}

// Loads mod_fw in a child asking for file; its exit status is -result.
long start_load(const char *file)
{
    long pid = sys_fork();
    if (pid == 0) {
        char args[64];
        snprintf(args, sizeof args, "file=%s", file);
        long fd = sys_open("/lib/modules/test/mod_fw.ko", O_RDONLY);
        long r = fd < 0 ? fd : sys(__NR_finit_module, fd, args, 0);
        sys_exit((int)-r);
    }
    return pid;
}

long load_result(long pid)
{
    int status = 0;
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid || (status & 0x7f))
        return 1;
    return -(long)((status >> 8) & 0xff);
}

long seconds_now()
{
    long ts[2] = {};
    (void)sys(__NR_clock_gettime, 1, ts); // monotonic
    return ts[0];
}

// Waits up to ten seconds for the request's device.
bool wait_for(const char *path)
{
    for (long end = seconds_now() + 10; seconds_now() < end;) {
        if (path_exists(path))
            return true;
        const long tick[2] = {0, 20000000};
        (void)sys(__NR_nanosleep, tick, 0);
    }
    return false;
}

const char *klog()
{
    static char log[8192];
    long n = sys(__NR_syslog, 3, log, sizeof log - 1);
    log[n > 0 ? n : 0] = 0;
    return log;
}

void load_through_the_fallback()
{
    for (unsigned i = 0; i < sizeof image; i++)
        image[i] = (u8)(i * 13 + 1);
    sys(__NR_syslog, 5, 0, 0);
    long pid = start_load("fb_test.bin");
    CHECK("the request's device appears", wait_for("/sys/class/firmware/fb_test.bin/loading"));
    long data = sys_open("/sys/class/firmware/fb_test.bin/data", O_WRONLY);
    CHECK("data opens", data >= 0);
    CHECK_EQ("loading 1", write_text("/sys/class/firmware/fb_test.bin/loading", "1"), 1);
    // Two writes, the second across a page boundary.
    CHECK_EQ("first part", sys_write((int)data, image, 3000), 3000);
    CHECK_EQ("second part", sys_write((int)data, image + 3000, 2000), 2000);
    CHECK_EQ("loading 0", write_text("/sys/class/firmware/fb_test.bin/loading", "0"), 1);
    CHECK_EQ("the driver got the bytes", load_result(pid), 0);
    CHECK("and said so", strstr(klog(), "mod_fw: fb_test.bin 5000 bytes\n") != nullptr);
    CHECK("the direct path was tried first",
          strstr(klog(), "Direct firmware load for fb_test.bin failed with error -2") != nullptr);
    CHECK_EQ("a data write after the end", sys_write((int)data, image, 1), -ENODEV);
    sys_close((int)data);
    CHECK("the device went with the request", !path_exists("/sys/class/firmware/fb_test.bin"));
    CHECK_EQ("unload", sys(__NR_delete_module, "mod_fw", O_NONBLOCK_FLAG), 0);
}

void abort_gives_enoent()
{
    long pid = start_load("fb_abort.bin");
    CHECK("the second request's device", wait_for("/sys/class/firmware/fb_abort.bin/loading"));
    CHECK_EQ("loading 1", write_text("/sys/class/firmware/fb_abort.bin/loading", "1"), 1);
    CHECK_EQ("loading -1", write_text("/sys/class/firmware/fb_abort.bin/loading", "-1"), 2);
    CHECK_EQ("the driver gets -ENOENT", load_result(pid), -ENOENT);
    CHECK("nothing of the module stays", !path_exists("/sys/module/mod_fw"));
}

} // namespace

int main(int, char **, char **)
{
    // The programs after this one find /sys as it was.
    const bool mounted = !path_exists("/sys/class");
    if (mounted)
        CHECK_EQ("sysfs mounts on /sys", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    load_through_the_fallback();
    abort_gives_enoent();
    if (mounted)
        CHECK_EQ("sysfs unmounts", sys(__NR_umount2, "/sys", 0), 0);
    return check_failures;
}
