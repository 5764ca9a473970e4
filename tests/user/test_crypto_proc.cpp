// /proc/crypto as a program reads it: one block per built-in algorithm,
// most recent first, each ending in an empty line, with the common lines and
// each kind's own; and the crypto manager's parameters under /sys/module.
// Started as process 1 (rdinit=/test/crypto_proc) it mounts /proc and /sys
// itself, says whether it passed and restarts the machine.
#include "lib/user.h"

namespace {

// Holds the whole /proc/crypto listing as one string. check_listing fills it once, and block_of
// and count search it with strstr, so both depend on the terminating zero that read_all writes.
char text[32768];

// Collects the file over as many reads as it takes and returns the length, or the negative error
// from the open, in which case out is left untouched. One byte of size is kept back for the final
// zero. A full buffer turns the next request into a read of 0 bytes, which ends the loop, so a
// longer file is cut off without an error.
long read_all(const char *path, char *out, unsigned long size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0;
    for (;;) {
        long n = sys_read((int)fd, out + len, size - 1 - (unsigned long)len);
        if (n <= 0)
            break;
        len += n;
    }
    sys_close((int)fd);
    out[len] = 0;
    return len;
}

// The block whose driver line names driver, copied out; empty if none.
const char *block_of(const char *driver)
{
    // The result lives in a static buffer and lasts only until the next call. The key is anchored
    // at both ends: the "driver" prefix keeps deflate-scomp from matching inside
    // zlib-deflate-scomp, and the newline rejects longer names.
    static char key[160], out[1024];
    snprintf(key, sizeof(key), "driver       : %s\n", driver);
    out[0] = 0;
    const char *at = strstr(text, key);
    if (!at)
        return out;
    const char *start = at;
    // The driver line is not the first of its block, so this walks back until the two characters
    // before start are both newlines, or to the beginning of text for the first block.
    while (start > text && !(start[-1] == '\n' && (start - 1 == text || start[-2] == '\n')))
        start--;
    const char *end = strstr(at, "\n\n");
    // Both newlines of the empty line are kept, so callers can compare against strings ending in
    // "\n\n" and so prove that no further line follows.
    unsigned long len = end ? (unsigned long)(end + 2 - start) : strlen(start);
    if (len >= sizeof(out))
        len = sizeof(out) - 1;
    memcpy(out, start, len);
    out[len] = 0;
    return out;
}

// Steps on by one character after each match, so overlapping matches count too: three newlines in
// a row hold "\n\n" twice. A stray empty line therefore upsets the comparison with the number of
// name lines.
int count(const char *needle)
{
    int n = 0;
    for (const char *p = text; (p = strstr(p, needle)); p++)
        n++;
    return n;
}

// The order is the one expected in the listing, and the length, 20 here, is the expected number of
// blocks. A new algorithm has to be entered at its right place.
constexpr const char *drivers[] = {
    "zstd-scomp",          "zstd-generic",        "ghash-generic",       "lzo-rle-scomp",
    "lzo-rle-generic",     "lzo-scomp",           "lzo-generic",         "zlib-deflate-scomp",
    "deflate-scomp",       "deflate-generic",     "aes-generic",         "blake2s-256-generic",
    "blake2s-224-generic", "blake2s-160-generic", "blake2s-128-generic", "ecb-cipher_null",
    "digest_null-generic", "compress_null-generic", "cipher_null-generic", "rsa-generic",
};

void check_listing()
{
    long len = read_all("/proc/crypto", text, sizeof(text));
    CHECK("/proc/crypto reads", len > 0);
    if (len <= 0)
        return;
    // The length test comes first because a one-byte listing would make the second index negative.
    CHECK("it ends in an empty line", len >= 2 && text[len - 1] == '\n' && text[len - 2] == '\n');
    CHECK_EQ("one block per algorithm", count("name         : "), (long)(sizeof(drivers) / sizeof(drivers[0])));
    CHECK_EQ("every block ends in an empty line", count("\n\n"), count("name         : "));
    // Most recent first: start-up registers them in the reverse of this list.
    const char *prev = text;
    // Each driver must stand no earlier than the last one found. A missing driver leaves prev
    // alone, so the order of those after it is still judged.
    for (const char *d : drivers) {
        char key[160];
        snprintf(key, sizeof(key), "driver       : %s\n", d);
        const char *at = strstr(text, key);
        CHECK(d, at && at >= prev);
        if (at)
            prev = at;
        CHECK("tested", strstr(block_of(d), "selftest     : passed\n") != nullptr);
        CHECK("built in", strstr(block_of(d), "module       : kernel\n") != nullptr);
        // UBIFS holds a transform of each compressor it uses from start-up.
        bool held = !strcmp(d, "lzo-generic") || !strcmp(d, "deflate-generic") || !strcmp(d, "zstd-generic");
        CHECK(held ? "two references" : "one reference",
              strstr(block_of(d), held ? "refcnt       : 2\n" : "refcnt       : 1\n") != nullptr);
    }
    // This block is compared whole, which fixes the order of its lines and their padding; the
    // checks below look only for the part that is particular to each kind.
    CHECK("deflate-scomp's block", !strcmp(block_of("deflate-scomp"),
                                           "name         : deflate\ndriver       : deflate-scomp\n"
                                           "module       : kernel\npriority     : 0\nrefcnt       : 1\n"
                                           "selftest     : passed\ninternal     : no\ntype         : scomp\n\n"));
    CHECK("deflate-generic is a compressor",
          strstr(block_of("deflate-generic"), "internal     : no\ntype         : compression\n\n") != nullptr);
    CHECK("blake2s-256 is an shash",
          strstr(block_of("blake2s-256-generic"),
                 "priority     : 100\nrefcnt       : 1\nselftest     : passed\ninternal     : no\n"
                 "type         : shash\nblocksize    : 64\ndigestsize   : 32\n\n") != nullptr);
    CHECK("aes is a single-block cipher",
          strstr(block_of("aes-generic"), "type         : cipher\nblocksize    : 16\nmin keysize  : 16\n"
                                          "max keysize  : 32\n") != nullptr);
    CHECK("ecb(cipher_null) has the skcipher lines",
          strstr(block_of("ecb-cipher_null"),
                 "type         : skcipher\nasync        : no\nblocksize    : 1\nmin keysize  : 0\n"
                 "max keysize  : 0\nivsize       : 0\nchunksize    : 1\nwalksize     : 1\n\n") != nullptr);
    CHECK("no larval after start-up", !strstr(text, "type         : larval"));
}

void check_parameters()
{
    static char value[16];
    // The expected length of 2 is the letter and its newline.
    CHECK_EQ("notests reads", read_all("/sys/module/cryptomgr/parameters/notests", value, sizeof(value)), 2);
    CHECK("notests is N", !strcmp(value, "N\n"));
    CHECK_EQ("panic_on_fail reads", read_all("/sys/module/cryptomgr/parameters/panic_on_fail", value, sizeof(value)),
             2);
    CHECK("panic_on_fail is N", !strcmp(value, "N\n"));
    long fd = sys_open("/sys/module/cryptomgr/parameters/panic_on_fail", O_WRONLY);
    CHECK_EQ("panic_on_fail is read-only", fd, -EACCES);
    if (fd >= 0)
        sys_close((int)fd);
}

} // namespace

int main(int, char **, char **)
{
    // As process 1 nothing has been mounted yet, and /proc must be there before check_listing
    // opens its file.
    const bool init = sys_getpid() == 1;
    if (init)
        sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
    // The test init mounts /proc only; /sys goes again after the checks,
    // as later programs mount it themselves.
    long m = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    // -EBUSY means that sysfs is already mounted there. m is then non-zero, so the unmount below
    // is skipped and only a mount made here is taken away.
    CHECK("sysfs mounts", m == 0 || m == -EBUSY);
    check_listing();
    check_parameters();
    if (!m)
        CHECK_EQ("sysfs unmounts", sys(__NR_umount2, "/sys", 0), 0);
    if (!init)
        return check_failures ? 1 : 0;
    // Process 1 has no parent to read an exit status, so the result goes out as a line of text
    // before the restart.
    printf("user: %s /test/crypto_proc\n", check_failures ? "FAIL" : "PASS");
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    // Process 1 must not return from main, since the kernel panics when init exits.
    for (;;)
        sys(__NR_sched_yield);
}
