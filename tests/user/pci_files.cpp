// Process 1 of the boot with edu at 00:11.0 and the PCI test device at
// 00:12.0 (not run by the test init): the configuration calls on both
// functions, the test device's BARs through its "resource%d" files (ports
// read and written, memory mapped), its expansion ROM through "rom" and the
// bus's legacy port file, and what each of them refuses.
#include "lib/user.h"

namespace {

constexpr int EPERM_ = 1, EIO_ = 5, EACCES_ = 13, ENODEV_ = 19, EINVAL_ = 22;
// A devfn holds the slot in its upper five bits and the function in the low three, so slot 0x11
// function 0 is 0x88 and slot 0x12 is 0x90.
constexpr unsigned long EDU = 0x11 << 3, TESTDEV = 0x12 << 3;
constexpr const char *DEV = "/sys/bus/pci/devices/0000:00:12.0";
constexpr const char *BUS = "/sys/class/pci_bus/0000:00";

long cfg_read(unsigned long bus, unsigned long dfn, unsigned long off, unsigned long len, void *buf)
{
    return sys(__NR_pciconfig_read, bus, dfn, off, len, buf);
}

long cfg_write(unsigned long bus, unsigned long dfn, unsigned long off, unsigned long len, void *buf)
{
    return sys(__NR_pciconfig_write, bus, dfn, off, len, buf);
}

// On 32-bit PowerPC a 64-bit argument starts at an aligned register pair: the first 0 fills the
// register skipped for that, the second is the offset's high half and pos its low half. Leaving
// out either would shift the offset.
long pread(long fd, void *buf, unsigned long n, long pos) { return sys(__NR_pread64, fd, buf, n, 0, 0, pos); }
long pwrite(long fd, const void *buf, unsigned long n, long pos) { return sys(__NR_pwrite64, fd, buf, n, 0, 0, pos); }

long open_in(const char *dir, const char *name, int flags)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    return sys_open(path, flags);
}

// At most 63 bytes are read into a zeroed buffer, so the text stays terminated. A failed open or
// read counts as a mismatch, even against an empty string.
bool text_is(const char *dir, const char *name, const char *want)
{
    char buf[64] = {};
    long fd = open_in(dir, name, O_RDONLY);
    long n = fd >= 0 ? sys_read((int)fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0)
        sys_close((int)fd);
    return n >= 0 && !strcmp(buf, want);
}

// The start of a BAR from the device's "resource" listing.
unsigned long bar_start(int bar)
{
    // Each line of the listing has a fixed width: three numbers of 18 characters ("0x" and 16
    // digits), two spaces and a newline, 57 in all. BAR 1's start therefore has its digits from 57
    // + 2 = 59 on, and at least 114 bytes must have been read. 0 stands for a listing that is
    // missing or too short.
    char text[1024] = {};
    long fd = open_in(DEV, "resource", O_RDONLY);
    long n = fd >= 0 ? sys_read((int)fd, text, sizeof(text) - 1) : -1;
    if (fd >= 0)
        sys_close((int)fd);
    if (n < 57 * (bar + 1))
        return 0;
    unsigned long v = 0;
    // The digits are lower-case hexadecimal and end at the space before the BAR's end address.
    for (const char *p = text + 57 * bar + 2; *p != ' '; p++)
        v = v * 16 + (*p <= '9' ? *p - '0' : *p - 'a' + 10);
    return v;
}

// The name of the selected test, read a byte at a time from 16 on.
void name_at(long fd, long base, char *name, unsigned size)
{
    // Zeroing first keeps the name terminated wherever the loop stops: at the terminator, at a
    // failed read or with the buffer full. base is 0 in the BAR's own file and the port number in
    // legacy_io.
    memset(name, 0, size);
    for (unsigned i = 0; i + 1 < size; i++) {
        if (pread(fd, name + i, 1, base + 16 + i) != 1 || !name[i])
            break;
    }
}

void config_calls()
{
    u32 v = 0;
    u16 w = 0;
    u8 b = 0;
    CHECK_EQ("edu's ids in one dword", cfg_read(0, EDU, 0, 4, &v), 0);
    // The vendor id is at offset 0 and the device id at offset 2 of a little-endian dword, so the
    // vendor ends up in the low half of the number.
    CHECK_EQ("are 1234:11e8", v, 0x11e81234);
    CHECK_EQ("the vendor word", cfg_read(0, EDU, 0, 2, &w), 0);
    CHECK_EQ("is 1234", w, 0x1234);
    CHECK_EQ("the test device's ids", cfg_read(0, TESTDEV, 0, 4, &v), 0);
    CHECK_EQ("are 1b36:0005", v, 0x00051b36);
    CHECK_EQ("its device byte", cfg_read(0, TESTDEV, 2, 1, &b), 0);
    CHECK_EQ("is 05", b, 0x05);

    // The interrupt line is plain read-write storage.
    u8 old = 0, mark = 0x5a;
    // The old value is kept and put back below, so edu's register is left as it was found.
    CHECK_EQ("the interrupt line reads", cfg_read(0, EDU, 0x3c, 1, &old), 0);
    CHECK_EQ("a byte is written", cfg_write(0, EDU, 0x3c, 1, &mark), 0);
    CHECK_EQ("and reads back", cfg_read(0, EDU, 0x3c, 1, &b), 0);
    CHECK_EQ("as written", b, 0x5a);
    CHECK_EQ("the old value goes back", cfg_write(0, EDU, 0x3c, 1, &old), 0);

    // No driver owns the test device: port and memory decoding by hand.
    CHECK_EQ("the command word", cfg_read(0, TESTDEV, 4, 2, &w), 0);
    // Bit 0 is port decoding and bit 1 memory decoding. The BAR tests that follow need both, and
    // nothing later switches them on.
    w |= 3;
    CHECK_EQ("decoding switched on", cfg_write(0, TESTDEV, 4, 2, &w), 0);
    u16 cmd = 0;
    CHECK_EQ("the command word again", cfg_read(0, TESTDEV, 4, 2, &cmd), 0);
    CHECK_EQ("holds both bits", cmd & 3, 3);

    // A recognisable value shows that a refused length stores nothing; the failures after it start
    // from 0 so that the all-ones answer must come from the call.
    v = 0x12345678;
    CHECK_EQ("length 3", cfg_read(0, EDU, 0, 3, &v), -EINVAL_);
    CHECK_EQ("leaves the buffer alone", v, 0x12345678);
    w = 0;
    CHECK_EQ("a word at an odd offset", cfg_read(0, EDU, 1, 2, &w), -EIO_);
    CHECK_EQ("answers all ones", w, 0xffff);
    v = 0;
    CHECK_EQ("no bus 200", cfg_read(200, 0, 0, 4, &v), -ENODEV_);
    CHECK_EQ("answers all ones too", v, 0xffffffff);
    CHECK_EQ("an empty slot", cfg_read(0, 0x1f << 3, 0, 4, &v), -ENODEV_);
    CHECK_EQ("writing to no bus", cfg_write(200, 0, 0x3c, 1, &mark), -ENODEV_);
    CHECK_EQ("a write of length 3", cfg_write(0, EDU, 0x3c, 3, &v), -EINVAL_);
    // -14 is EFAULT.
    CHECK_EQ("a write from an unmapped buffer", cfg_write(0, EDU, 0x3c, 1, nullptr), -14);
}

void port_bar()
{
    long fd = open_in(DEV, "resource1", O_RDWR);
    CHECK("the I/O BAR's file opens", fd >= 0);
    if (fd < 0)
        return;
    char name[24], other[24];
    u8 test = 1;
    // The byte at offset 0 selects a test and the name at offset 16 follows it. Test 0 is selected
    // last because the word and dword reads below expect its name.
    CHECK_EQ("test 1 selected", pwrite(fd, &test, 1, 0), 1);
    name_at(fd, 0, other, sizeof(other));
    test = 0;
    CHECK_EQ("test 0 selected", pwrite(fd, &test, 1, 0), 1);
    name_at(fd, 0, name, sizeof(name));
    printf("pci_files: test 1 \"%s\", test 0 \"%s\"\n", other, name);
    CHECK("test 0 is the port test without an event", !strcmp(name, "portio-no-eventfd"));
    CHECK("test 1 has another name", strncmp(other, "portio-", 7) == 0 && strcmp(other, name) != 0);
    // Four ports at once: little-endian on the bus, a number in the buffer.
    u32 v = 0;
    CHECK_EQ("a dword read", pread(fd, &v, 4, 16), 4);
    // The first letter lands in the lowest byte: "port" gives 0x74726f70 on a CPU of either byte
    // order.
    CHECK_EQ("is the first four letters", v, 'p' | 'o' << 8 | 'r' << 16 | (u32)'t' << 24);
    u16 w = 0;
    CHECK_EQ("a word read", pread(fd, &w, 2, 20), 2);
    CHECK_EQ("is the next two", w, 'i' | 'o' << 8);
    CHECK_EQ("three bytes", pread(fd, &v, 3, 16), -EINVAL_);
    CHECK_EQ("nothing at the BAR's length", pread(fd, &v, 1, 256), 0);
    // The file is 256 bytes long, so only one byte is left at 255.
    CHECK_EQ("two bytes at the last are cut to the file's size", pread(fd, &w, 2, 255), 1);
    CHECK_EQ("no mapping of ports past the BAR", sys(__NR_mmap, 0, 4096, PROT_READ, MAP_SHARED, fd, 4096), -EINVAL_);
    // The mapping is the window's page holding the BAR.
    long p = sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK("the port page maps", !sys_failed(p));
    // The mapping outlives the descriptor, so the file can be closed before the ports are used.
    sys_close((int)fd);
    if (sys_failed(p))
        return;
    // The BAR need not start at a page boundary: the low 12 bits of its port number are its offset
    // in the mapped page. A BAR at port 0x1100, say, would lie 0x100 into it.
    auto *ports = reinterpret_cast<volatile u8 *>(p) + (bar_start(1) & 0xfff);
    ports[0] = 1;
    char mapped[24] = {};
    // The loop stores at most 23 characters, and the last byte of the zeroed array ends the
    // string.
    for (unsigned i = 0; i + 1 < sizeof(mapped) && (mapped[i] = (char)ports[16 + i]); i++) {
    }
    CHECK("test 1 chosen and named through the port mapping", !strcmp(mapped, other));
    CHECK_EQ("the port page unmaps", sys(__NR_munmap, p, 4096), 0);
}

void memory_bar()
{
    long fd = open_in(DEV, "resource0", O_RDWR);
    CHECK("the memory BAR's file opens", fd >= 0);
    if (fd < 0)
        return;
    u8 b;
    CHECK_EQ("a memory BAR is not read through the file", pread(fd, &b, 1, 0), -EIO_);
    CHECK_EQ("two pages of a one-page BAR", sys(__NR_mmap, 0, 8192, PROT_READ, MAP_SHARED, fd, 0), -EINVAL_);
    CHECK_EQ("a page past it", sys(__NR_mmap, 0, 4096, PROT_READ, MAP_SHARED, fd, 4096), -EINVAL_);
    long p = sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK("its page maps", !sys_failed(p));
    sys_close((int)fd);
    if (sys_failed(p))
        return;
    // A big-endian CPU stores 0x01000000 as the bytes 01 00 00 00, which the little-endian
    // register takes as 1. The volatile access keeps the compiler from dropping or merging the
    // stores and the name reads that depend on them.
    auto *bar = reinterpret_cast<volatile u8 *>(p);
    // The register is little-endian: test 1 first, then test 0.
    *reinterpret_cast<volatile u32 *>(bar) = 0x01000000;
    char other[24] = {}, name[24] = {};
    for (unsigned i = 0; i + 1 < sizeof(other) && (other[i] = (char)bar[16 + i]); i++) {
    }
    *reinterpret_cast<volatile u32 *>(bar) = 0;
    for (unsigned i = 0; i + 1 < sizeof(name) && (name[i] = (char)bar[16 + i]); i++) {
    }
    printf("pci_files: mapped test 1 \"%s\", test 0 \"%s\"\n", other, name);
    CHECK("test 0 through the mapping", !strcmp(name, "mmio-no-eventfd"));
    CHECK("test 1 has another name", !strncmp(other, "mmio-", 5) && strcmp(other, name) != 0);
    CHECK_EQ("unmapped", sys(__NR_munmap, p, 4096), 0);
}

// Returns the bytes written or the negative error of the open. The switch outlasts this
// descriptor: rom_file sees its effect through another one that stays open.
long rom_write(const char *text, unsigned long n)
{
    long fd = open_in(DEV, "rom", O_WRONLY);
    long r = fd >= 0 ? sys_write((int)fd, text, n) : fd;
    if (fd >= 0)
        sys_close((int)fd);
    return r;
}

// The boot gives the test device a ROM of one valid 1 KB image (marked not
// the last) and no second image after it: only the first is readable.
void rom_file()
{
    long fd = open_in(DEV, "rom", O_RDONLY);
    CHECK("the rom file opens", fd >= 0);
    if (fd < 0)
        return;
    static u8 rom[4096];
    CHECK_EQ("a ROM nobody opened is not read", pread(fd, rom, 16, 0), -EINVAL_);
    // Only "0" with a second byte shuts the ROM; a single "0" counts as opening it.
    CHECK_EQ("\"0\" alone opens it", rom_write("0", 1), 1);
    CHECK_EQ("the first bytes", pread(fd, rom, 16, 0), 16);
    CHECK_EQ("\"0\" and a newline shuts it", rom_write("0\n", 2), 2);
    CHECK_EQ("shut again", pread(fd, rom, 16, 0), -EINVAL_);
    CHECK_EQ("\"1\" and a newline opens it", rom_write("1\n", 2), 2);
    // The buffer has room for all 4 KB, so the short count comes from the image chain and not from
    // the request.
    CHECK_EQ("the valid chain is 1 KB of the 4 KB ROM", pread(fd, rom, sizeof(rom), 0), 1024);
    CHECK("starts with the image signature", rom[0] == 0x55 && rom[1] == 0xaa);
    CHECK("its data structure", !memcmp(rom + 0x40, "PCIR", 4));
    bool same = true;
    // From 0x60 on each byte is its offset's low byte xor 0x5a: 0x3a at 0x60, and 0x5a at 0x100
    // where the pattern starts over.
    for (unsigned i = 0x60; i < 1024; i++)
        same = same && rom[i] == ((i & 0xff) ^ 0x5a);
    CHECK("the image's bytes", same);
    CHECK_EQ("nothing past the chain", pread(fd, rom, 16, 1024), 0);
    CHECK_EQ("a read across its end is cut", pread(fd, rom, 16, 1016), 8);
    sys_close((int)fd);
}

void bus_files()
{
    CHECK("cpuaffinity", text_is(BUS, "cpuaffinity", "1\n"));
    CHECK("cpulistaffinity", text_is(BUS, "cpulistaffinity", "0\n"));
    // Offsets in legacy_io are port numbers themselves, so the BAR's start is added to each
    // register offset.
    unsigned long port = bar_start(1);
    CHECK("the I/O BAR has a port", port != 0);
    long fd = open_in(BUS, "legacy_io", O_RDWR);
    CHECK("legacy_io opens", fd >= 0);
    if (fd >= 0) {
        // The mapped BAR chose a memory test last: ports choose again.
        u8 test = 1, b = 0;
        CHECK_EQ("a port written", pwrite(fd, &test, 1, (long)port), 1);
        // 23 is 16 + 7, the letter right after "portio-": test 0 has an 'n' there, so one byte
        // tells the two apart.
        CHECK_EQ("and the name follows", pread(fd, &b, 1, (long)port + 23), 1);
        CHECK_EQ("to test 1's", b, 'w');
        test = 0;
        CHECK_EQ("test 0 chosen", pwrite(fd, &test, 1, (long)port), 1);
        char name[24];
        name_at(fd, (long)port, name, sizeof(name));
        CHECK("the test's name through the bus's ports", !strcmp(name, "portio-no-eventfd"));
        u32 v = 0;
        CHECK_EQ("three ports at once", pread(fd, &v, 3, (long)port), -EINVAL_);
        CHECK_EQ("a misaligned word", pread(fd, &v, 2, (long)port + 1), -EINVAL_);
        sys_close((int)fd);
    }
    fd = open_in(BUS, "legacy_mem", O_RDWR);
    CHECK("legacy_mem opens", fd >= 0);
    if (fd >= 0) {
        long p = sys(__NR_mmap, 0, 4096, PROT_READ, MAP_SHARED, fd, 0);
        CHECK("its first page maps", !sys_failed(p));
        if (!sys_failed(p))
            CHECK_EQ("and unmaps", sys(__NR_munmap, p, 4096), 0);
        sys_close((int)fd);
    }
}

// Runs in a child because giving up root cannot be undone, and process 1 still needs it for the
// restart. The exit status names the step that failed.
int unprivileged()
{
    if (sys(__NR_setresuid, 65534, 65534, 65534))
        return 1;
    u32 v = 0;
    // The refused read still fills the buffer with all ones.
    if (cfg_read(0, EDU, 0, 4, &v) != -EPERM_ || v != 0xffffffff)
        return 2;
    if (cfg_write(0, EDU, 0x3c, 1, &v) != -EPERM_)
        return 3;
    // The calls are refused with EPERM, the files already at open with EACCES.
    if (open_in(DEV, "resource1", O_RDWR) != -EACCES_ || open_in(DEV, "resource0", O_RDONLY) != -EACCES_)
        return 4;
    if (open_in(BUS, "legacy_io", O_RDONLY) != -EACCES_ || open_in(DEV, "rom", O_RDONLY) != -EACCES_)
        return 5;
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    // The listing and the files opened by the tests are all under /sys, so this mount comes first.
    CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    // Has to run before the BAR tests, which rely on the decoding it switches on.
    config_calls();
    port_bar();
    memory_bar();
    rom_file();
    bus_files();
    CHECK_EQ("an unprivileged process is refused the calls and the files", run_in_child(unprivileged), 0);
    printf("pci_files: %s\n", check_failures ? "FAIL" : "PASS");
    // The kernel panics if process 1 exits, so the run ends in a restart, and the loop below keeps
    // main from returning should the call come back.
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
