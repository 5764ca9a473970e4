// Swap files on the test file systems: ktd1 carries ktfs-blk's file with a
// hole, which swapon refuses; ktd0 carries ktfs-ext's 12 MiB file, which
// becomes a "file" area, its old data discarded. Anonymous memory and a tmpfs file larger than the
// free RAM go out to it and come back intact, a hole punched in the tmpfs
// file gives its slots back, and swapoff brings the rest home. Without the two disks the program passes as skipped.
#include "lib/user.h"

namespace {

constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;
constexpr long swapfile_pages = 3072; // ktfs-ext's "f" with "swapfile"
constexpr int O_CREAT = 0100, O_DIRECT = 0400000;
constexpr long SWAP_FLAG_DISCARD = 0x10000;

long proc_value(const char *path, const char *name)
{
    static char text[8192];
    if (user_read_file(path, text, sizeof(text)) <= 0)
        return -1;
    const unsigned long n = strlen(name);
    for (const char *line = text; *line;) {
        if (!strncmp(line, name, n) && (line[n] == ' ' || line[n] == ':')) {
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

alignas(4096) char buf[4096];

// A header as mkswap writes it: version 1, the last slot, no bad pages.
bool write_header(const char *path, u32 last_page)
{
    memset(buf, 0, sizeof(buf));
    const u32 version = 1;
    memcpy(buf + 1024, &version, 4);
    memcpy(buf + 1028, &last_page, 4);
    memcpy(buf + 4086, "SWAPSPACE2", 10);
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const long n = sys_write((int)fd, buf, sizeof(buf));
    sys_close((int)fd);
    return n == 4096;
}

u32 pattern(unsigned long page_no, unsigned word) { return (u32)(page_no * 2654435761u) ^ (word << 20) ^ 0x3c3c0000u; }

bool page_holds(const u32 *w, unsigned long i)
{
    return w[0] == pattern(i, 0) && w[511] == pattern(i, 511) && w[1023] == pattern(i, 1023);
}

const char empty_swaps[] = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";

bool mount_disk(const char *dev, const char *sysdev, const char *dir, const char *type)
{
    const long d = user_dev_of(sysdev);
    if (d < 0 || (sys(__NR_mknod, dev, 060600, d) && !path_exists(dev)))
        return false;
    sys(__NR_mkdir, dir, 0755);
    return sys(__NR_mount, dev, dir, type, 0, "swapfile") == 0;
}

// Anonymous pages beyond what memory holds go out to the file and come
// back with their pattern.
int anon_child()
{
    const unsigned long room = (unsigned long)proc_value("/proc/meminfo", "MemAvailable") / 4 + 512;
    long p = sys(__NR_mmap, 0, room * 4096, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    if (sys_failed(p))
        return 1;
    u32 *base = reinterpret_cast<u32 *>(p);
    // Until 1 MB of our own is out: the root tmpfs's cold pages go first.
    const long out0 = proc_value("/proc/self/status", "VmSwap");
    unsigned long n = 0;
    while (n < room) {
        base[n * 1024] = pattern(n, 0);
        base[n * 1024 + 511] = pattern(n, 511);
        base[n * 1024 + 1023] = pattern(n, 1023);
        n++;
        if (!(n & 15) && (proc_value("/proc/self/status", "VmSwap") - out0 >= 1024 ||
                          proc_value("/proc/meminfo", "SwapFree") < 1024))
            break;
    }
    for (unsigned long i = 0; i < n; i++)
        if (!page_holds(base + i * 1024, i)) {
            const u32 *w = base + i * 1024;
            printf("swapfile: page %lu of %lu reads %08x %08x %08x, want %08x\n", i, n, w[0], w[511], w[1023],
                   pattern(i, 0));
            return 2;
        }
    return 0;
}

// Waits (at most a second) until no page has gone out for 60 ms.
void settle()
{
    struct {
        long sec, nsec;
    } tick = {0, 20000000};
    long last = proc_value("/proc/vmstat", "pswpout");
    for (int quiet = 0, n = 0; quiet < 3 && n < 50; n++) {
        sys(__NR_nanosleep, &tick, 0);
        const long now = proc_value("/proc/vmstat", "pswpout");
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

// Writes pages of the pattern to a new file; the pages written.
long write_big(const char *path, unsigned long pages)
{
    long fd = sys_open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return fd;
    u32 *w = reinterpret_cast<u32 *>(buf);
    unsigned long i = 0;
    for (; i < pages; i++) {
        for (unsigned k = 0; k < 1024; k++)
            w[k] = pattern(i, k);
        if (sys_write((int)fd, buf, 4096) != 4096)
            break;
    }
    sys_close((int)fd);
    return (long)i;
}

// Appends pages [from, from + n) of the pattern; the pages written.
long append_big(long fd, unsigned long from, unsigned long n)
{
    u32 *w = reinterpret_cast<u32 *>(buf);
    unsigned long i = 0;
    for (; i < n; i++) {
        for (unsigned k = 0; k < 1024; k++)
            w[k] = pattern(from + i, k);
        if (sys(__NR_pwrite64, fd, buf, 4096, 0, 0, (from + i) * 4096) != 4096)
            break;
    }
    return (long)i;
}

// Pages of [from, to) of the file that are not in its page cache (out to
// swap, or in the swap cache), by mincore over a shared mapping; -1 on an
// error.
long pages_out(const char *path, unsigned long from, unsigned long to)
{
    static unsigned char vec[65536];
    if (to - from > sizeof(vec))
        return -1;
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    const long p = sys(__NR_mmap, 0, (to - from) * 4096, 1, 1, fd, from * 4096);
    sys_close((int)fd);
    if (sys_failed(p))
        return -1;
    long out = -1;
    if (!sys(__NR_mincore, p, (to - from) * 4096, vec)) {
        out = 0;
        for (unsigned long i = 0; i < to - from; i++)
            out += !(vec[i] & 1);
    }
    sys(__NR_munmap, p, (to - from) * 4096);
    return out;
}

// The first page of [from, to) of the file whose words are wrong, or -1.
long first_bad(const char *path, unsigned long from, unsigned long to)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0 || sys(__NR_lseek, fd, from * 4096, 0) != (long)(from * 4096))
        return 0;
    long bad = -1;
    for (unsigned long i = from; i < to && bad < 0; i++)
        if (sys_read((int)fd, buf, 4096) != 4096 || !page_holds(reinterpret_cast<u32 *>(buf), i))
            bad = (long)i;
    sys_close((int)fd);
    return bad;
}

} // namespace

int main(int, char **, char **)
{
    const bool mounted = !sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    const bool have = path_exists("/sys/block/ktd0/dev") && path_exists("/sys/block/ktd1/dev");
    if (!have) {
        if (mounted)
            sys(__NR_umount2, "/sys", 0);
        printf("swapfile: skipped, no test disks\n");
        return 0;
    }
    char text[512];

    // A file with an unmapped block is refused, and nothing stays behind.
    CHECK("ktfs-blk mounts with its swap file", mount_disk("/dev/ktd1", "/sys/block/ktd1/dev", "/kb", "ktfs-blk"));
    CHECK("a header on the file with a hole", write_header("/kb/f", 255));
    CHECK_EQ("swapon of a file with a hole", sys(__NR_swapon, "/kb/f", 0), -EINVAL);
    user_read_file("/proc/swaps", text, sizeof(text));
    CHECK("no area listed after the refusal", !strcmp(text, empty_swaps));
    CHECK_EQ("SwapTotal after the refusal", proc_value("/proc/meminfo", "SwapTotal"), 0);
    CHECK_EQ("ktfs-blk unmounts: the refused file is not held", sys(__NR_umount2, "/kb", 0), 0);

    CHECK("ktfs-ext mounts with its swap file", mount_disk("/dev/ktd0", "/sys/block/ktd0/dev", "/ke", "ktfs-ext"));
    if (mounted)
        sys(__NR_umount2, "/sys", 0);
    CHECK("a header on the swap file", write_header("/ke/f", swapfile_pages - 1));
    // Old data in the slots, which the discard at swapon gives back (the
    // disk then reads zeros there); swapon writes it out first.
    long fd = sys_open("/ke/f", O_WRONLY);
    memset(buf, 0xa5, sizeof(buf));
    CHECK_EQ("old data in the first slot", sys(__NR_pwrite64, fd, buf, 4096, 0, 0, 4096), 4096);
    sys_close((int)fd);
    CHECK_EQ("swapon -p 3 of the file, with discards", sys(__NR_swapon, "/ke/f", 0x8000 | 3 | SWAP_FLAG_DISCARD), 0);
    // The file's bytes lie on the disk from 64 KiB on.
    fd = sys_open("/dev/ktd0", O_RDONLY | O_DIRECT);
    memset(buf, 0x5a, sizeof(buf));
    CHECK_EQ("the first slot reads from the disk", sys(__NR_pread64, fd, buf, 4096, 0, 0, 65536 + 4096), 4096);
    CHECK("the discard zeroed it", buf[0] == 0 && buf[4095] == 0);
    CHECK_EQ("the header stays", sys(__NR_pread64, fd, buf, 4096, 0, 0, 65536), 4096);
    CHECK("the header keeps its signature", !memcmp(buf + 4086, "SWAPSPACE2", 10));
    sys_close((int)fd);
    CHECK_EQ("swapon of the same file again", sys(__NR_swapon, "/ke/f", 0), -EBUSY);
    const long area_kb = (swapfile_pages - 1) * 4;
    char want[256];
    snprintf(want, sizeof(want), "%s/ke/f%*s%s\t%ld\t\t%d\t\t3\n", empty_swaps, 35, " ", "file\t", area_kb, 0);
    user_read_file("/proc/swaps", text, sizeof(text));
    CHECK("/proc/swaps lists the file", !strcmp(text, want));
    if (strcmp(text, want))
        printf("swapfile: /proc/swaps reads [%s]\n", text);
    CHECK_EQ("SwapTotal", proc_value("/proc/meminfo", "SwapTotal"), area_kb);

    long out0 = proc_value("/proc/vmstat", "pswpout"), in0 = proc_value("/proc/vmstat", "pswpin");
    CHECK_EQ("anonymous memory survives the swap file", run_in_child(anon_child), 0);
    long out1 = proc_value("/proc/vmstat", "pswpout"), in1 = proc_value("/proc/vmstat", "pswpin");
    printf("swapfile: anonymous: pswpout %ld -> %ld, pswpin %ld -> %ld\n", out0, out1, in0, in1);
    // Read back from the swap cache or from the file: the tmpfs pages
    // below show the reads from the file.
    CHECK("anonymous pages went out", out1 > out0);

    // A tmpfs file 1 MB larger than the free memory: the root tmpfs's
    // pages share the area with it.
    sys(__NR_mkdir, "/t", 0755);
    CHECK_EQ("tmpfs mounts", sys(__NR_mount, "tmpfs", "/t", "tmpfs", 0, "size=128m"), 0);
    unsigned long pages = (unsigned long)proc_value("/proc/meminfo", "MemAvailable") / 4 + 256;
    out0 = proc_value("/proc/vmstat", "pswpout");
    in0 = proc_value("/proc/vmstat", "pswpin");
    CHECK_EQ("the tmpfs file is written whole", write_big("/t/big", pages), (long)pages);
    out1 = proc_value("/proc/vmstat", "pswpout");
    const long free_written = proc_value("/proc/meminfo", "SwapFree");
    printf("swapfile: tmpfs: %lu pages written, pswpout %ld -> %ld, SwapFree %ld kB\n", pages, out0, out1,
           free_written);
    CHECK("tmpfs pages went out", out1 > out0 && free_written < area_kb);

    // The first pages written are the coldest, out in swap: a hole over
    // the first 1 MB gives their slots back, once background reclaim has
    // stopped taking slots. Freed slots gather in a cache of 64 before
    // SwapFree counts them, and reclaim chooses what goes out: the file
    // grows until three such batches of its first 1 MB are out.
    long fd_big = sys_open("/t/big", O_RDWR);
    settle();
    unsigned long pre_grown = 0;
    long first_out = pages_out("/t/big", 0, 256);
    while (first_out >= 0 && first_out < 192 && pre_grown < 2048 && append_big(fd_big, pages, 64) == 64) {
        pages += 64;
        pre_grown += 64;
        settle();
        first_out = pages_out("/t/big", 0, 256);
    }
    printf("swapfile: %ld of the first 256 pages out, %lu pages added\n", first_out, pre_grown);
    CHECK("the first 1 MB is out in swap", first_out >= 192);
    const long free_before = proc_value("/proc/meminfo", "SwapFree");
    CHECK_EQ("a hole over the first 1 MB", sys(__NR_fallocate, fd_big, 3, 0, 0, 0, 256 * 4096), 0);
    const long free_punched = proc_value("/proc/meminfo", "SwapFree");
    printf("swapfile: SwapFree %ld kB -> %ld kB by the hole\n", free_before, free_punched);
    CHECK("the hole gives slots back", free_punched > free_before);

    // Which pages went out was reclaim's choice: the root tmpfs's or the
    // first 1 MB may have taken all of it, and a page written out may still
    // be in the swap cache, which reads back without the disk. Until more
    // of the rest is out of the file than the swap cache holds, the file
    // grows; then reading it back must read from the disk.
    unsigned long grown = 0;
    long out_of_file = 0, cached = 0;
    for (;;) {
        out_of_file = pages_out("/t/big", 256, pages);
        cached = proc_value("/proc/meminfo", "SwapCached") / 4;
        if (out_of_file > cached || grown >= 2048 || out_of_file < 0)
            break;
        if (append_big(fd_big, pages, 64) != 64)
            break;
        pages += 64;
        grown += 64;
        settle();
    }
    printf("swapfile: %ld pages past the hole out of the file, %ld in the swap cache, %lu pages added\n",
           out_of_file, cached, grown);
    CHECK("more of the file is out than the swap cache holds", out_of_file > cached);
    in0 = proc_value("/proc/vmstat", "pswpin");
    CHECK_EQ("the tmpfs file reads back intact", first_bad("/t/big", 256, pages), -1);
    in1 = proc_value("/proc/vmstat", "pswpin");
    CHECK("tmpfs pages came back", in1 > in0);
    CHECK_EQ("a second pass reads back intact", first_bad("/t/big", 256, pages), -1);

    // With the first half gone the rest and the root tmpfs's pages fit in
    // memory, and swapoff brings them home.
    const unsigned long half = pages / 2;
    CHECK_EQ("a hole over the first half", sys(__NR_fallocate, fd_big, 3, 0, 0, 0, half * 4096), 0);
    sys_close((int)fd_big);
    CHECK("pages are out before swapoff", proc_value("/proc/meminfo", "SwapFree") < area_kb);
    CHECK_EQ("swapoff with tmpfs pages out", sys(115, "/ke/f"), 0);
    CHECK_EQ("SwapTotal after swapoff", proc_value("/proc/meminfo", "SwapTotal"), 0);
    user_read_file("/proc/swaps", text, sizeof(text));
    CHECK("no area listed after swapoff", !strcmp(text, empty_swaps));
    CHECK_EQ("the rest of the tmpfs file is intact after swapoff", first_bad("/t/big", half, pages), -1);
    CHECK_EQ("the tmpfs file goes", sys(__NR_unlink, "/t/big"), 0);
    CHECK_EQ("tmpfs unmounts", sys(__NR_umount2, "/t", 0), 0);
    CHECK_EQ("ktfs-ext unmounts once swapoff let go", sys(__NR_umount2, "/ke", 0), 0);
    return check_failures ? 1 : 0;
}
