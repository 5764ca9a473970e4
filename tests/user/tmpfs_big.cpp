// A tmpfs file larger than memory, run by the larger-than-memory boot's
// script with swap on: 60 MB of pages, each naming its number, written to
// a tmpfs of 64 MB. They go out to swap while the file grows, come back
// with their pattern when read, and deleting the file gives their slots
// back: what stays used beyond the processes' own swapped pages is at most
// the slot cache's two batches (64 slots taken ahead, 64 waiting to go back).
#include "lib/user.h"

namespace {

constexpr int O_CREAT = 0100;
constexpr unsigned long file_pages = 60 * 256;
constexpr long slot_batch = 64;

// The number after "NAME:" (meminfo, status) or "NAME " (vmstat) at the
// start of a line of the file, or -1.
long file_value(const char *path, const char *name, char sep)
{
    static char text[8192];
    if (user_read_file(path, text, sizeof(text)) <= 0)
        return -1;
    const unsigned long n = strlen(name);
    for (const char *line = text; *line;) {
        if (!strncmp(line, name, n) && line[n] == sep) {
            const char *p = line + n + 1;
            while (*p == ' ' || *p == '\t')
                p++;
            long v = 0;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            return v;
        }
        const char *end = strchr(line, '\n');
        if (!end)
            break;
        line = end + 1;
    }
    return -1;
}

long proc_value(const char *path, const char *name) { return file_value(path, name, ':'); }
long vmstat(const char *name) { return file_value("/proc/vmstat", name, ' '); }

u32 pattern(unsigned long page_no, unsigned word) { return (u32)(page_no * 2654435761u) ^ (word * 0x9e37u) ^ 0x5a000000u; }

alignas(4096) u32 buf[1024];

void fill(unsigned long page_no)
{
    for (unsigned k = 0; k < 1024; k++)
        buf[k] = pattern(page_no, k);
}

long write_file(const char *path)
{
    long fd = sys_open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return fd;
    unsigned long i = 0;
    for (; i < file_pages; i++) {
        fill(i);
        if (sys_write((int)fd, buf, 4096) != 4096)
            break;
    }
    sys_close((int)fd);
    return (long)i;
}

// The first page whose words are not its pattern, or -1.
long first_bad(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    long bad = -1;
    for (unsigned long i = 0; i < file_pages && bad < 0; i++) {
        if (sys_read((int)fd, buf, 4096) != 4096) {
            bad = (long)i;
            break;
        }
        for (unsigned k = 0; k < 1024; k++)
            if (buf[k] != pattern(i, k)) {
                printf("tmpfs_big: page %lu word %u reads %08x, want %08x\n", i, k, buf[k], pattern(i, k));
                bad = (long)i;
                break;
            }
    }
    sys_close((int)fd);
    return bad;
}

// Waits (at most two seconds) until SwapFree has not moved for 60 ms:
// reclaim and the slot frees of the truncation are then done.
long settled_swap_free()
{
    struct {
        long sec, nsec;
    } tick = {0, 20000000};
    long last = proc_value("/proc/meminfo", "SwapFree");
    for (int quiet = 0, n = 0; quiet < 3 && n < 100; n++) {
        sys(__NR_nanosleep, &tick, 0);
        const long now = proc_value("/proc/meminfo", "SwapFree");
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    return last;
}

} // namespace

int main(int, char **, char **)
{
    const long total_kb = proc_value("/proc/meminfo", "SwapTotal");
    const long mem_kb = proc_value("/proc/meminfo", "MemTotal");
    printf("swap_total_kb %ld\nmem_total_kb %ld\n", total_kb, mem_kb);
    CHECK("swap is on", total_kb > 0);
    CHECK("the file is larger than memory", (long)(file_pages * 4) > mem_kb);

    sys(__NR_mkdir, "/big", 0755);
    CHECK_EQ("tmpfs mounts with size=64m", sys(__NR_mount, "tmpfs", "/big", "tmpfs", 0, "size=64m"), 0);
    const long out0 = vmstat("pswpout");
    CHECK_EQ("the 60 MB file is written whole", write_file("/big/f"), (long)file_pages);
    const long out1 = vmstat("pswpout"), free_written = proc_value("/proc/meminfo", "SwapFree");
    printf("pswpout_written %ld\nswap_free_written_kb %ld\n", out1 - out0, free_written);
    CHECK("its pages went out to swap", out1 > out0 && free_written < total_kb);

    const long in0 = vmstat("pswpin");
    CHECK_EQ("every page reads back its pattern", first_bad("/big/f"), -1);
    const long in1 = vmstat("pswpin");
    printf("pswpin_read %ld\n", in1 - in0);
    // Memory cannot hold the file: what was not in it came from the disk.
    CHECK("pages came back from swap", in1 > in0);

    CHECK_EQ("the file is deleted", sys(__NR_unlink, "/big/f"), 0);
    const long free_after = settled_swap_free();
    // Our own and process 1's anonymous pages may be out too: they are
    // not the file's.
    const long own = proc_value("/proc/self/status", "VmSwap"), init = proc_value("/proc/1/status", "VmSwap");
    const long left = total_kb - free_after - own - init;
    printf("swap_free_after_kb %ld\nvmswap_self_kb %ld\nvmswap_init_kb %ld\nleft_kb %ld\n", free_after, own, init,
           left);
    CHECK("SwapFree recovers within two slot-cache batches", own >= 0 && init >= 0 && left <= 2 * slot_batch * 4);
    CHECK_EQ("the tmpfs unmounts", sys(__NR_umount2, "/big", 0), 0);
    printf("tmpfs_big: %s\n", check_failures ? "FAILED" : "PASSED");
    return check_failures ? 1 : 0;
}
