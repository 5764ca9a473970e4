// A PCI function's files under /sys/bus/pci/devices as a program sees
// them: identity, resources, masks, controls and the "config" file.
#include "lib/user.h"

namespace {

// Mounts sysfs, compares the text files of one PCI function with fixed strings, and unmounts it at
// the end. The helpers open, transfer and close on each call, so no descriptor stays open to keep
// the unmount from succeeding. The configuration bytes that root reads are kept, and a forked
// child without privileges compares its own shorter read with them.
constexpr int ENOENT_ = 2;
constexpr const char *DIR = "/sys/bus/pci/devices/0000:00:00.0";

// Reads at most size - 1 bytes and adds a terminator, so callers pass one more than they want: 257
// for the 256 configuration bytes, 4 for three. A failed open or read returns the negative error
// and leaves buf unterminated.
long read_at(const char *name, char *buf, unsigned long size, long pos = 0)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", DIR, name);
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    // The zero after the size is padding: this 32-bit ABI passes a 64-bit offset in an aligned
    // register pair, high half first.
    long n = sys(__NR_pread64, fd, buf, size - 1, 0, 0, pos);
    sys_close((int)fd);
    if (n >= 0)
        buf[n] = 0;
    return n;
}

bool text_is(const char *name, const char *want)
{
    char buf[512];
    return read_at(name, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

long write_to(const char *name, const char *text)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", DIR, name);
    return user_write_file(path, text);
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("sysfs mounts on /sys", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    CHECK("vendor", text_is("vendor", "0x1957\n"));
    CHECK("device", text_is("device", "0x0030\n"));
    CHECK("class", text_is("class", "0x0b2000\n"));
    char alias[128];
    long n = read_at("modalias", alias, sizeof(alias));
    // The prefix up to the subsystem ids is 42 characters, the class part 11 and the newline 1, 54
    // in all.
    CHECK_EQ("modalias length", n, 54);
    CHECK("modalias ids", n == 54 && !strncmp(alias, "pci:v00001957d00000030sv", 24));
    CHECK("modalias class", n == 54 && !strcmp(alias + 42, "bc0Bsc20i00\n"));
    CHECK("streaming mask bits", text_is("dma_mask_bits", "32\n"));
    CHECK("coherent mask bits", text_is("consistent_dma_mask_bits", "32\n"));
    CHECK("local_cpulist", text_is("local_cpulist", "0\n"));
    CHECK("no override prints the null text", text_is("driver_override", "(null)\n"));
    CHECK_EQ("an override is set", write_to("driver_override", "kt-drv\n"), 7);
    CHECK("and read back without its newline", text_is("driver_override", "kt-drv\n"));
    CHECK_EQ("a bare newline clears it", write_to("driver_override", "\n"), 1);
    CHECK("cleared", text_is("driver_override", "(null)\n"));
    CHECK_EQ("broken_parity_status refuses text", write_to("broken_parity_status", "x"), -22);
    char buf[2048];
    // Three numbers of 18 characters, two spaces and a newline make 57 per line.
    CHECK_EQ("the host's hidden BARs: 7 lines of zeros", read_at("resource", buf, sizeof(buf)), 7 * 57);
    CHECK("first line", !strncmp(buf, "0x0000000000000000 0x0000000000000000 0x0000000000000000\n", 57));
    CHECK_EQ("a function has no bus numbers", read_at("secondary_bus_number", buf, sizeof(buf)), -ENOENT_);

    unsigned char cfg[257];
    CHECK_EQ("root reads the whole config", read_at("config", (char *)cfg, sizeof(cfg)), 256);
    CHECK_EQ("in configuration byte order", cfg[0] | cfg[1] << 8 | cfg[2] << 16 | cfg[3] << 24, 0x00301957);
    CHECK_EQ("three bytes at offset 1", read_at("config", buf, 4, 1), 3);
    CHECK("match", !memcmp(buf, cfg + 1, 3));
    long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_setresuid, 65534, 65534, 65534))
            sys_exit(2);
        char b[64];
        // Offset 60 lies 4 bytes before the 64-byte limit for other users, so the larger request
        // is cut to 4.
        long n = read_at("config", b, sizeof(b), 60);
        sys_exit(n == 4 && !memcmp(b, cfg + 60, 4) ? 0 : 1);
    }
    int status = -1;
    CHECK_EQ("an unprivileged reader", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK_EQ("gets 4 bytes of 16 at offset 60", status, 0);
    CHECK_EQ("sysfs unmounts", sys(__NR_umount2, "/sys", 0), 0);
    return 0;
}
