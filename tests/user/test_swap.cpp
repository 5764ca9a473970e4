// Swap on the test disk: ktd0 holds an 8 MB area made by mkswap on the
// host. swapon with priority 5 shows it in /proc/swaps and /proc/meminfo, a
// second swapon of the same device is refused, anonymous memory beyond the
// free RAM goes out and comes back intact, and swapoff with pages out brings
// them back. The disk is told of every slot that is free again, and zeroes
// it: after swapoff the area reads zero past its header. With writes to
// the area failing, paged-out pages stay in the swap cache and read back
// intact; once writes work again the next page-out writes them. Without a
// swap image on ktd0 the program passes as skipped.
#include "lib/user.h"

namespace {

constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x22, MAP_SHARED_ANON = 0x21;
constexpr int O_DIRECT = 0x20000;
constexpr int MADV_PAGEOUT = 21;
constexpr const char *slot_frees_path = "/sys/kernel/debug/ktd/ktd0/slot_frees";
constexpr const char *fail_path = "/sys/kernel/debug/ktd/ktd0/fail";
// Usable slots of the area on ktd0, from its header: every slot but the
// header and the bad pages listed.
long area_pages;

// The number after "name" in a /proc file of "name value" lines, or -1.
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

alignas(4) char header[4096];

bool read_header()
{
    long fd = sys_open("/dev/ktd0", O_RDONLY);
    if (fd < 0)
        return false;
    const long n = sys_read((int)fd, header, sizeof(header));
    sys_close((int)fd);
    return n == 4096;
}

// A header word in whichever byte order mkswap wrote it.
u32 header_word(unsigned off)
{
    u32 v, version;
    memcpy(&v, header + off, 4);
    memcpy(&version, header + 1024, 4);
    return version == 1 ? v : __builtin_bswap32(v);
}

u32 pattern(unsigned long page_no, unsigned word) { return (u32)(page_no * 2654435761u) ^ (word << 20) ^ 0x5a5a0000u; }

void fill(u32 *base, unsigned long pages)
{
    for (unsigned long i = 0; i < pages; i++) {
        base[i * 1024] = pattern(i, 0);
        base[i * 1024 + 511] = pattern(i, 511);
        base[i * 1024 + 1023] = pattern(i, 1023);
    }
}

// The first page whose words are wrong, or -1.
long first_bad(const u32 *base, unsigned long from, unsigned long to)
{
    for (unsigned long i = from; i < to; i++)
        if (base[i * 1024] != pattern(i, 0) || base[i * 1024 + 511] != pattern(i, 511) ||
            base[i * 1024 + 1023] != pattern(i, 1023))
            return (long)i;
    return -1;
}

// Fills pages of a region as large as memory can give plus 4 MB, one at a
// time, until reclaim has written out_pages of them to swap: just beyond
// what memory holds, whatever the kernel keeps for itself. (Reclaim takes
// the root tmpfs's cold pages too, so swap-outs of anyone's do not show
// that ours went.) Returns the pages filled, 0 when mapping fails.
unsigned long fill_past_memory(u32 **basep, long out_pages)
{
    // 4 MB past what is available: with the 8 MB area, room is left for
    // the swap cache's copies of pages whose writes are still in flight.
    const unsigned long room = (unsigned long)proc_value("/proc/meminfo", "MemAvailable") / 4 + 1024;
    long p = sys(__NR_mmap, 0, room * 4096, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    if (p < 0 && p > -4096)
        return 0;
    u32 *base = reinterpret_cast<u32 *>(p);
    auto out = [] { return proc_value("/proc/self/status", "VmSwap") / 4; };
    const long out0 = out();
    unsigned long n = 0;
    while (n < room) {
        base[n * 1024] = pattern(n, 0);
        base[n * 1024 + 511] = pattern(n, 511);
        base[n * 1024 + 1023] = pattern(n, 1023);
        n++;
        // With 3 MB of swap left the area is as full as it gets (the root
        // tmpfs's pages share it, and writes still in flight hold their
        // pages): stop before the out-of-memory killer would. Looked at after
        // every page: reclaim can take a batch of slots at once.
        if (out() - out0 >= out_pages || proc_value("/proc/meminfo", "SwapFree") < 3072)
            break;
    }
    *basep = base;
    return n;
}

// The most of its pages the pattern child had out at once, for the parent.
long *child_peak_out;

int pattern_child()
{
    u32 *base;
    // 1 MB of our own: the root tmpfs's cold pages take much of the area.
    const unsigned long pages = fill_past_memory(&base, 256);
    if (!pages)
        return 1;
    *child_peak_out = proc_value("/proc/self/status", "VmSwap") / 4;
    // Pages whose slots' copies are still in the swap cache come back
    // without a read: the last pages filled, still in memory, are paged
    // out on purpose, so that some reads meet the disk (whose writes end
    // at once).
    if (pages > 64)
        sys(__NR_madvise, base + (pages - 64) * 1024, 64 * 4096, MADV_PAGEOUT);
    if (first_bad(base, 0, pages) >= 0)
        return 2;
    // Twice, so that pages come back from swap after being pushed out again.
    if (first_bad(base, 0, pages) >= 0)
        return 3;
    return 0;
}

void check_swaps_line(const char *when, long used_kb)
{
    char text[512];
    CHECK(when, user_read_file("/proc/swaps", text, sizeof(text)) > 0);
    char want[256];
    snprintf(want, sizeof(want), "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n/dev/ktd0%*s%s\t%ld\t\t%ld\t\t5\n", 31,
             " ", "partition", area_pages * 4, used_kb);
    CHECK(when, !strcmp(text, want));
    if (strcmp(text, want))
        printf("swap: /proc/swaps reads [%s]\n", text);
}

// A child fills 4 MB, pages its first 1 MB out itself and waits; swapoff
// then brings those pages back, and the child finds its pattern intact.
// The child's own advice, not pressure from another process, puts them out:
// after the pressure case the root tmpfs's cold files (about 4.8 MB) hold
// most of the 8 MB area, and what is left lies around the 3 MB that
// pressure must leave free, so pressure might put none of them out.
// Answers the pages of the child that were out.
long swapoff_brings_pages_back()
{
    int to_child[2], to_parent[2];
    CHECK_EQ("pipes", sys(__NR_pipe2, to_child, 0) | sys(__NR_pipe2, to_parent, 0), 0);
    constexpr unsigned long pages = 1024, paged_out = 256;
    long pid = sys_fork();
    if (pid == 0) {
        long p = sys(__NR_mmap, 0, pages * 4096, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
        u32 *base = reinterpret_cast<u32 *>(p);
        fill(base, pages);
        int status = sys(__NR_madvise, base, paged_out * 4096, MADV_PAGEOUT) ? 4 : 0;
        char c = 'r';
        sys_write(to_parent[1], &c, 1);
        sys_read(to_child[0], &c, 1);
        if (first_bad(base, 0, pages) >= 0)
            status = 2;
        sys(__NR_exit, status);
    }
    char c;
    CHECK_EQ("the child has filled its memory", sys_read(to_parent[0], &c, 1), 1);
    char status_path[32];
    snprintf(status_path, sizeof(status_path), "/proc/%ld/status", pid);
    const long out_kb = proc_value(status_path, "VmSwap");
    printf("swap: %ld kB of the child out before swapoff\n", out_kb);
    CHECK("the child's paged-out megabyte is in swap before swapoff", out_kb >= (long)paged_out * 4);
    CHECK_EQ("swapoff with pages out", sys(115, "/dev/ktd0"), 0);
    CHECK_EQ("the child's pages are all back", proc_value(status_path, "VmSwap"), 0);
    CHECK_EQ("SwapTotal after swapoff", proc_value("/proc/meminfo", "SwapTotal"), 0);
    char text[512];
    user_read_file("/proc/swaps", text, sizeof(text));
    CHECK("no area listed after swapoff", !strcmp(text, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"));
    sys_write(to_child[1], &c, 1);
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the pattern holds after swapoff", status, 0);
    CHECK_EQ("swapoff of an area not in use", sys(115, "/dev/ktd0"), -EINVAL);
    return out_kb / 4;
}

// Pages out 256 pages of its own and reads them back in address order.
int readback_child()
{
    constexpr unsigned long pages = 256;
    long p = sys(__NR_mmap, 0, pages * 4096, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    if (p < 0 && p > -4096)
        return 1;
    u32 *base = reinterpret_cast<u32 *>(p);
    fill(base, pages);
    if (sys(__NR_madvise, base, pages * 4096, MADV_PAGEOUT) || proc_value("/proc/self/status", "VmSwap") < 512)
        return 2;
    return first_bad(base, 0, pages) >= 0 ? 3 : 0;
}

bool read_is(const char *path, const char *want)
{
    char text[32] = {};
    return user_read_file(path, text, sizeof(text)) > 0 && !strcmp(text, want);
}

// The read-ahead switch, and, with the disk taken as non-rotating, swap-in
// that reads ahead by address within the region: the neighbours of each
// fault come in with it, later faults find them, and every page is intact.
void region_readahead()
{
    constexpr const char *ra = "/sys/kernel/mm/swap/vma_ra_enabled", *rot = "/sys/block/ktd0/queue/rotational";
    const bool mounted = !sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    CHECK("vma_ra_enabled starts on", read_is(ra, "true\n"));
    CHECK_EQ("vma_ra_enabled refuses yes", user_write_file(ra, "yes"), -EINVAL);
    CHECK("a refused word leaves it on", read_is(ra, "true\n"));
    CHECK_EQ("vma_ra_enabled takes false", user_write_file(ra, "false\n"), 6);
    CHECK("vma_ra_enabled off", read_is(ra, "false\n"));
    CHECK_EQ("vma_ra_enabled takes 1", user_write_file(ra, "1\n"), 2);
    CHECK("vma_ra_enabled on again", read_is(ra, "true\n"));

    CHECK_EQ("the disk taken as non-rotating", user_write_file(rot, "0"), 1);
    CHECK_EQ("swapon of the non-rotating disk", sys(__NR_swapon, "/dev/ktd0", 0x8000 | 5), 0);
    const long ra0 = proc_value("/proc/vmstat", "swap_ra"), hit0 = proc_value("/proc/vmstat", "swap_ra_hit");
    CHECK_EQ("paged-out pages read back in order", run_in_child(readback_child), 0);
    const long ra1 = proc_value("/proc/vmstat", "swap_ra"), hit1 = proc_value("/proc/vmstat", "swap_ra_hit");
    printf("swap: region read-ahead swap_ra %ld -> %ld, swap_ra_hit %ld -> %ld\n", ra0, ra1, hit0, hit1);
    // Read-ahead by window of up to 8: at least one page in two of the 256
    // comes in ahead of its fault.
    CHECK("read-ahead brought neighbours in", ra1 - ra0 >= 128);
    CHECK("later faults found them", hit1 - hit0 >= 128);
    CHECK_EQ("swapoff of the non-rotating disk", sys(115, "/dev/ktd0"), 0);
    CHECK_EQ("the disk rotating again", user_write_file(rot, "1"), 1);
    if (mounted)
        sys(__NR_umount2, "/sys", 0);
}

// sysfs and debugfs, for the disk's switches; undone at the end of scope
// when this mounted them.
struct debug_mounts {
    bool sysfs = false, debugfs = false;
    debug_mounts()
    {
        sysfs = !sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
        debugfs = !sys(__NR_mount, "debugfs", "/sys/kernel/debug", "debugfs", 0, 0);
    }
    ~debug_mounts()
    {
        if (debugfs)
            sys(__NR_umount2, "/sys/kernel/debug", 0);
        if (sysfs)
            sys(__NR_umount2, "/sys", 0);
    }
};

long slot_frees()
{
    debug_mounts m;
    char text[32] = {};
    if (user_read_file(slot_frees_path, text, sizeof(text)) <= 0)
        return -1;
    long v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

long disk_sectors()
{
    debug_mounts m;
    char text[32] = {};
    if (user_read_file("/sys/block/ktd0/size", text, sizeof(text)) <= 0)
        return -1;
    long v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

bool set_fail(long start, long end)
{
    debug_mounts m;
    char text[48];
    snprintf(text, sizeof(text), "%ld %ld\n", start, end);
    return user_write_file(fail_path, text) == (long)strlen(text);
}

alignas(4096) char direct_buf[64 * 1024];

// Every slot freed was zeroed by the disk: past the header the area reads
// zero, read around the page cache.
bool area_reads_zero_past_header()
{
    long fd = sys_open("/dev/ktd0", O_RDONLY | O_DIRECT);
    if (fd < 0)
        return false;
    const long total = disk_sectors() * 512;
    bool zero = total > 4096;
    for (long off = 4096; zero && off < total; off += (long)sizeof(direct_buf)) {
        const long want = total - off < (long)sizeof(direct_buf) ? total - off : (long)sizeof(direct_buf);
        if (sys(__NR_pread64, (int)fd, direct_buf, want, 0, 0, off) != want) {
            zero = false;
            break;
        }
        for (long i = 0; i < want; i++)
            if (direct_buf[i]) {
                printf("swap: byte %ld of the area is %d\n", off + i, direct_buf[i]);
                zero = false;
                break;
            }
    }
    sys_close((int)fd);
    return zero;
}

// Writes to everything past the header fail: the pages paged out stay in
// the swap cache (each write error reported), come back without a read,
// and once writes work the next page-out writes them and they come back
// from the disk.
int write_error_child()
{
    constexpr unsigned long pages = 32;
    long p = sys(__NR_mmap, 0, pages * 4096, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    if (p < 0 && p > -4096)
        return 1;
    u32 *base = reinterpret_cast<u32 *>(p);
    fill(base, pages);
    const long in0 = proc_value("/proc/vmstat", "pswpin");
    if (!set_fail(8, disk_sectors()))
        return 2;
    sys(__NR_madvise, base, pages * 4096, MADV_PAGEOUT);
    // The page-out unmapped them; their writes failed and they stay.
    if (proc_value("/proc/self/status", "VmSwap") < (long)pages * 4)
        return 3;
    if (proc_value("/proc/meminfo", "SwapCached") < (long)pages * 4)
        return 4;
    if (first_bad(base, 0, pages) >= 0)
        return 5;
    if (proc_value("/proc/vmstat", "pswpin") != in0)
        return 6;
    if (!set_fail(0, 0))
        return 7;
    const long out1 = proc_value("/proc/vmstat", "pswpout");
    sys(__NR_madvise, base, pages * 4096, MADV_PAGEOUT);
    if (proc_value("/proc/vmstat", "pswpout") - out1 < (long)pages)
        return 8;
    const long in1 = proc_value("/proc/vmstat", "pswpin");
    if (first_bad(base, 0, pages) >= 0)
        return 9;
    if (proc_value("/proc/vmstat", "pswpin") - in1 < (long)pages)
        return 10;
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    // Only to find the disk's number: the programs after this one mount
    // sysfs themselves.
    const bool mounted = !sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    const long dev = user_dev_of("/sys/block/ktd0/dev");
    if (mounted)
        sys(__NR_umount2, "/sys", 0);
    if (dev < 0 || (sys(__NR_mknod, "/dev/ktd0", 060600, dev) && !path_exists("/dev/ktd0")) || !read_header()) {
        printf("swap: skipped, no test disk\n");
        return 0;
    }
    if (!memcmp(header + 4086, "SWAP-SPACE", 10)) {
        // The old form: refused, and nothing is left in use.
        CHECK_EQ("swapon of an old-form area", sys(__NR_swapon, "/dev/ktd0", 0), -EINVAL);
        char text[256];
        user_read_file("/proc/swaps", text, sizeof(text));
        CHECK("no area listed after a refused swapon", !strcmp(text, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"));
        // Released and not marked: a second try meets the header again, not -EBUSY.
        CHECK_EQ("a second swapon of the old form", sys(__NR_swapon, "/dev/ktd0", 0), -EINVAL);
        return check_failures ? 1 : 0;
    }
    if (memcmp(header + 4086, "SWAPSPACE2", 10)) {
        printf("swap: skipped, no swap area on ktd0\n");
        return 0;
    }
    area_pages = (long)header_word(1028) - (long)header_word(1032);
    printf("swap: area of %ld pages\n", area_pages);
    CHECK_EQ("SwapTotal before swapon", proc_value("/proc/meminfo", "SwapTotal"), 0);
    CHECK_EQ("swapon with a bad flag", sys(__NR_swapon, "/dev/ktd0", 0x80000), -EINVAL);
    CHECK_EQ("swapon -p 5", sys(__NR_swapon, "/dev/ktd0", 0x8000 | 5), 0);
    CHECK_EQ("swapon of the same device again", sys(__NR_swapon, "/dev/ktd0", 0), -EBUSY);
    check_swaps_line("/proc/swaps lists the area", 0);
    CHECK_EQ("SwapTotal", proc_value("/proc/meminfo", "SwapTotal"), area_pages * 4);
    CHECK_EQ("SwapFree", proc_value("/proc/meminfo", "SwapFree"), area_pages * 4);

    const long out0 = proc_value("/proc/vmstat", "pswpout"), in0 = proc_value("/proc/vmstat", "pswpin");
    const long shmem0 = proc_value("/proc/meminfo", "Shmem");
    const long frees0 = slot_frees();
    CHECK("the disk counts freed slots", frees0 >= 0);
    child_peak_out = reinterpret_cast<long *>(sys(__NR_mmap, 0, 4096, PROT_RW, MAP_SHARED_ANON, -1, 0));
    CHECK_EQ("the pattern survives swap", run_in_child(pattern_child), 0);
    const long out1 = proc_value("/proc/vmstat", "pswpout"), in1 = proc_value("/proc/vmstat", "pswpin");
    printf("swap: pswpout %ld -> %ld, pswpin %ld -> %ld\n", out0, out1, in0, in1);
    CHECK("pages went out", out1 > out0);
    CHECK("pages came back", in1 > in0);
    // Slots still held are those of clean swap-cache pages, which reclaim
    // or a full area takes back, those of our own and init's pages that
    // the pressure pushed out too, and those of the root tmpfs's files.
    // tmpfs pages out in swap are those that left memory: no file was
    // made or removed meanwhile. The holders are read first: this
    // program's own pages coming back from swap between the reads only
    // raise SwapFree.
    const long shmem_out = shmem0 - proc_value("/proc/meminfo", "Shmem");
    const long held = proc_value("/proc/meminfo", "SwapCached") + proc_value("/proc/self/status", "VmSwap") +
                      proc_value("/proc/1/status", "VmSwap") + (shmem_out > 0 ? shmem_out : 0);
    const long free_after = proc_value("/proc/meminfo", "SwapFree");
    printf("swap: %ld kB free, %ld kB held after the child\n", free_after, held);
    // (A swap-cache page may also be named by a process: held can count a
    // slot twice, never miss one.) The slot cache may keep a batch of 64
    // slots taken from the area and one of 64 freed but not yet returned.
    constexpr long slot_cache_kb = 2 * 64 * 4;
    CHECK("SwapFree recovers when the child exits: no slot is left without a holder",
          free_after >= 0 && area_pages * 4 - free_after <= held + slot_cache_kb);
    check_swaps_line("/proc/swaps after the child", area_pages * 4 - proc_value("/proc/meminfo", "SwapFree"));

    const long child_out = swapoff_brings_pages_back();
    // Every slot the children had came back to the area, and the disk heard
    // of each. (The pressure may put none of the pattern child's own pages
    // out: the root tmpfs's cold files fill the area first.)
    const long frees1 = slot_frees();
    printf("swap: slot_frees %ld -> %ld, the children had %ld and %ld pages out\n", frees0, frees1,
           *child_peak_out, child_out);
    CHECK("the disk was told of the children's slots", frees1 - frees0 >= *child_peak_out + child_out && child_out > 0);
    CHECK("the area reads zero past its header", area_reads_zero_past_header());
    region_readahead();

    CHECK_EQ("swapon for the write errors", sys(__NR_swapon, "/dev/ktd0", 0x8000 | 5), 0);
    CHECK_EQ("failed writes keep the pages", run_in_child(write_error_child), 0);
    (void)set_fail(0, 0);
    CHECK_EQ("swapoff after the write errors", sys(115, "/dev/ktd0"), 0);
    return check_failures ? 1 : 0;
}
