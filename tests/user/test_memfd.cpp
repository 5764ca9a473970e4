// Memory files from a program: creation flags and names, and every seal
// against the calls it forbids, shared mappings included.
#include "lib/user.h"

namespace {

// Makes memory files and checks the exact result or error number of the calls made on them. The
// five groups that main runs each create their own files, so none depends on what another left
// behind. Inside a group the order does matter: a seal can be added but never taken off, and a
// size or a stored byte set by one check is what later ones expect. The small wrappers return the
// raw system call result, negative on failure, so a check can compare it with an error such as
// -EPERM.
constexpr unsigned MFD_CLOEXEC = 1, MFD_ALLOW_SEALING = 2, MFD_HUGETLB = 4;
constexpr int F_GETFD = 1, F_ADD_SEALS = 1033, F_GET_SEALS = 1034;
constexpr int SEAL_SEAL = 1, SEAL_SHRINK = 2, SEAL_GROW = 4, SEAL_WRITE = 8, SEAL_FUTURE_WRITE = 0x10;
constexpr int PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MAP_PRIVATE = 2;
constexpr int FALLOC_FL_KEEP_SIZE = 1, FALLOC_FL_PUNCH_HOLE = 2;
constexpr int O_CREAT = 0x40;
constexpr long PAGE = 4096;

long memfd(const char *name, unsigned flags) { return sys(__NR_memfd_create, name, flags); }

long map(int fd, int prot, int flags) { return sys(__NR_mmap, 0, PAGE, prot, flags, fd, 0); }
bool mapped(long addr) { return !sys_failed(addr); }
void unmap(long addr) { sys(__NR_munmap, addr, PAGE); }

long truncate_to(int fd, long size) { return sys(__NR_ftruncate, fd, size); }

// fallocate's 64-bit offset and length go in register pairs.
long fallocate(int fd, int mode, long off, long len) { return sys(__NR_fallocate, fd, mode, 0, off, 0, len); }

// Holds the latest fd_link() result. The next call overwrites it, so a returned pointer has to be
// used before then.
char link[320];

const char *fd_link(long fd)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/self/fd/%ld", fd);
    // readlink() adds no terminator, so one byte is kept back for it. A failed call gives an empty
    // string, which then fails the comparisons.
    long n = sys(__NR_readlink, path, link, sizeof link - 1);
    link[n > 0 ? n : 0] = 0;
    return link;
}

// A second descriptor for the same file, opened through /proc.
long reopen(long fd, int flags)
{
    // Opening the /proc link gives a new open file with an access mode of its own; dup() would
    // share the mode of the first descriptor.
    char path[48];
    snprintf(path, sizeof path, "/proc/self/fd/%ld", fd);
    return sys_open(path, flags);
}

void creation()
{
    static char name[252];
    // The limit is on the prefixed name: "memfd:" is 6 bytes, and 6 + 249 = 255 is the longest
    // file name allowed.
    memset(name, 'n', 249);
    name[249] = 0;
    long fd = memfd(name, 0);
    CHECK("a 249-byte name is taken", fd >= 0);
    CHECK("the link shows the prefixed name", strstr(fd_link(fd), "memfd:nnnn") != nullptr);
    sys_close((int)fd);
    fd = memfd("x", 0);
    CHECK("and reads \"/memfd:x (deleted)\"", !strcmp(fd_link(fd), "/memfd:x (deleted)"));
    sys_close((int)fd);
    // Overwrites the terminator and sets a new one a byte further on, so the same buffer now holds
    // 250 characters.
    name[249] = 'n';
    name[250] = 0;
    CHECK_EQ("a 250-byte name", memfd(name, 0), -EINVAL);
    fd = memfd("", 0);
    CHECK("an empty name is taken", fd >= 0);
    const char *l = fd_link(fd);
    const char *p = strstr(l, "memfd:");
    // p[6] is the character right after "memfd:", either the end of the text or the space before
    // "(deleted)".
    CHECK("and named \"memfd:\" alone", p && (p[6] == 0 || p[6] == ' '));
    sys_close((int)fd);
    CHECK_EQ("a name at an unmapped address", memfd((const char *)16, 0), -EFAULT);
    CHECK_EQ("flag 0x8", memfd("x", 8), -EINVAL);
    CHECK_EQ("large pages", memfd("x", MFD_HUGETLB), -ENOSYS);
    // The expected error differs from the line above: the unknown bit has to be noticed before
    // large pages are turned down.
    CHECK_EQ("large pages with an unknown low bit", memfd("x", MFD_HUGETLB | 8), -EINVAL);
    fd = memfd("x", MFD_CLOEXEC);
    CHECK_EQ("close-on-exec asked for", sys_fcntl((int)fd, F_GETFD, 0), 1);
    char buf[8] = {};
    CHECK_EQ("the file writes", sys_write((int)fd, "abcdef", 6), 6);
    // The write left the position at 6, so a plain read would find the end of the file. The last
    // three arguments are a filler and the high and low words of offset 2, and four bytes from
    // there are "cdef".
    CHECK_EQ("and reads at an offset", sys(__NR_pread64, fd, buf, 4, 0, 0, 2), 4);
    CHECK("what was written", !memcmp(buf, "cdef", 4));
    sys_close((int)fd);
}

void unsealable()
{
    long fd = memfd("plain", 0);
    CHECK_EQ("without sealing the seals read 1", sys_fcntl((int)fd, F_GET_SEALS, 0), SEAL_SEAL);
    CHECK_EQ("and none can be added", sys_fcntl((int)fd, F_ADD_SEALS, SEAL_GROW), -EPERM);
    // SEAL_SEAL blocks the call itself, even when the set of seals to add is empty.
    CHECK_EQ("not even none", sys_fcntl((int)fd, F_ADD_SEALS, 0), -EPERM);
    sys_close((int)fd);

    fd = memfd("s", MFD_ALLOW_SEALING);
    CHECK_EQ("a sealable file starts with none", sys_fcntl((int)fd, F_GET_SEALS, 0), 0);
    CHECK_EQ("adding none", sys_fcntl((int)fd, F_ADD_SEALS, 0), 0);
    CHECK_EQ("changes nothing", sys_fcntl((int)fd, F_GET_SEALS, 0), 0);
    CHECK_EQ("an unknown seal bit", sys_fcntl((int)fd, F_ADD_SEALS, 0x20), -EINVAL);
    // Adding seals needs a descriptor open for writing, reading them does not. The file itself is
    // still sealable here, so the refusal comes from the descriptor alone.
    long ro = reopen(fd, O_RDONLY);
    CHECK("a read-only descriptor of it", ro >= 0);
    CHECK_EQ("cannot add seals", sys_fcntl((int)ro, F_ADD_SEALS, SEAL_GROW), -EPERM);
    CHECK_EQ("but reads them", sys_fcntl((int)ro, F_GET_SEALS, 0), 0);
    sys_close((int)ro);
    sys_close((int)fd);

    // Other tmpfs files are never sealable; other files have no seals.
    sys(__NR_mkdir, "/memfd-tmp", 0755);
    CHECK_EQ("a tmpfs to try", sys(__NR_mount, "none", "/memfd-tmp", "tmpfs", 0, 0), 0);
    fd = sys_open("/memfd-tmp/f", O_CREAT | O_RDWR, 0600);
    CHECK_EQ("a tmpfs file's seals read 1", sys_fcntl((int)fd, F_GET_SEALS, 0), SEAL_SEAL);
    CHECK_EQ("and takes none", sys_fcntl((int)fd, F_ADD_SEALS, SEAL_WRITE), -EPERM);
    sys_close((int)fd);
    sys(__NR_umount2, "/memfd-tmp", 0);
    fd = sys_open("/proc/self/status", O_RDONLY);
    CHECK_EQ("a /proc file has no seal word", sys_fcntl((int)fd, F_GET_SEALS, 0), -EINVAL);
    sys_close((int)fd);
}

void size_seals()
{
    long fd = memfd("size", MFD_ALLOW_SEALING);
    truncate_to((int)fd, 2 * PAGE);
    CHECK_EQ("seal against growing", sys_fcntl((int)fd, F_ADD_SEALS, SEAL_GROW), 0);
    CHECK_EQ("ftruncate up", truncate_to((int)fd, 3 * PAGE), -EPERM);
    // The file is 2 pages long, so offset 8192 is the first byte past its end and even one byte
    // would grow it.
    CHECK_EQ("a write past the end", sys(__NR_pwrite64, fd, "x", 1, 0, 0, 2 * PAGE), -EPERM);
    CHECK_EQ("a write inside", sys(__NR_pwrite64, fd, "x", 1, 0, 0, PAGE), 1);
    // Starts inside the file but ends at PAGE + 2 * PAGE, three pages, which is past the end.
    CHECK_EQ("fallocate past the end", fallocate((int)fd, 0, PAGE, 2 * PAGE), -EPERM);
    CHECK_EQ("fallocate inside", fallocate((int)fd, FALLOC_FL_KEEP_SIZE, 0, PAGE), 0);
    // SEAL_GROW alone leaves shrinking free. The one page left here is the size the next ftruncate
    // checks rely on.
    CHECK_EQ("ftruncate down still works", truncate_to((int)fd, PAGE), 0);
    CHECK_EQ("seal against shrinking", sys_fcntl((int)fd, F_ADD_SEALS, SEAL_SHRINK), 0);
    CHECK_EQ("ftruncate down", truncate_to((int)fd, 0), -EPERM);
    // Neither grows nor shrinks the file, so both seals let it through.
    CHECK_EQ("ftruncate to the same size", truncate_to((int)fd, PAGE), 0);
    CHECK_EQ("both are set", sys_fcntl((int)fd, F_GET_SEALS, 0), SEAL_GROW | SEAL_SHRINK);
    // Has to come last, because it freezes the set of seals as it stands.
    CHECK_EQ("seal sealing", sys_fcntl((int)fd, F_ADD_SEALS, SEAL_SEAL), 0);
    CHECK_EQ("then nothing more", sys_fcntl((int)fd, F_ADD_SEALS, SEAL_WRITE), -EPERM);
    CHECK_EQ("not even none", sys_fcntl((int)fd, F_ADD_SEALS, 0), -EPERM);
    sys_close((int)fd);
}

void write_seal()
{
    long fd = memfd("write", MFD_ALLOW_SEALING);
    truncate_to((int)fd, PAGE);
    long shared = map((int)fd, PROT_READ | PROT_WRITE, MAP_SHARED);
    CHECK("a shared writable map", mapped(shared));
    // A shared writable map could go on changing the file behind the seal, so the seal is refused
    // for as long as one exists.
    CHECK_EQ("the write seal while it exists", sys_fcntl((int)fd, F_ADD_SEALS, SEAL_WRITE), -EBUSY);
    CHECK_EQ("left no seal", sys_fcntl((int)fd, F_GET_SEALS, 0), 0);
    *(volatile char *)shared = 'm';
    // Drops the only writable mapping, which lets the same request succeed next. The 'm' stored
    // before it stays in the file for the reads below.
    unmap(shared);
    CHECK_EQ("the write seal after unmapping", sys_fcntl((int)fd, F_ADD_SEALS, SEAL_WRITE), 0);
    CHECK_EQ("write()", sys_write((int)fd, "x", 1), -EPERM);
    CHECK_EQ("a new shared writable map", map((int)fd, PROT_READ | PROT_WRITE, MAP_SHARED), -EPERM);
    CHECK_EQ("punching a hole", fallocate((int)fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, PAGE), -EPERM);
    // A private map stays allowed because its writes go to a copy of the page and never reach the
    // file.
    long priv = map((int)fd, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    CHECK("a private map", mapped(priv));
    if (mapped(priv)) {
        CHECK_EQ("sees the data", *(volatile char *)priv, 'm');
        *(volatile char *)priv = 'p';
        unmap(priv);
    }
    long ro = reopen(fd, O_RDONLY);
    long rmap = map((int)ro, PROT_READ, MAP_SHARED);
    CHECK("a shared map through a read-only descriptor", mapped(rmap));
    if (mapped(rmap)) {
        CHECK_EQ("the private write stayed private", *(volatile char *)rmap, 'm');
        CHECK_EQ("and it cannot be made writable", sys(__NR_mprotect, rmap, PAGE, PROT_READ | PROT_WRITE), -EACCES);
        unmap(rmap);
    }
    // With a descriptor open for writing, a shared map counts as one that could become writable
    // later, so PROT_READ alone does not help. The read-only descriptor above had no such right.
    CHECK_EQ("a shared read-only map through the writable descriptor", map((int)fd, PROT_READ, MAP_SHARED), -EPERM);
    sys_close((int)ro);
    sys_close((int)fd);
}

// Unlike SEAL_WRITE, this seal accepts a writable map that already exists and stops only new ways
// of writing.
void future_write_seal()
{
    long fd = memfd("future", MFD_ALLOW_SEALING);
    truncate_to((int)fd, PAGE);
    long shared = map((int)fd, PROT_READ | PROT_WRITE, MAP_SHARED);
    CHECK_EQ("the future-write seal with a map", sys_fcntl((int)fd, F_ADD_SEALS, SEAL_FUTURE_WRITE), 0);
    *(volatile char *)shared = 'k';
    // Starts at 0 so that a failed read cannot pass for the 'k' stored through the map.
    char c = 0;
    sys(__NR_pread64, fd, &c, 1, 0, 0, 0);
    CHECK_EQ("the existing map still writes", c, 'k');
    CHECK_EQ("write()", sys_write((int)fd, "x", 1), -EPERM);
    CHECK_EQ("a new shared writable map", map((int)fd, PROT_READ | PROT_WRITE, MAP_SHARED), -EPERM);
    // Goes through the writable descriptor, which write_seal() sees refused. Here the map is
    // granted but loses the right to become writable, hence -EACCES from mprotect().
    long rmap = map((int)fd, PROT_READ, MAP_SHARED);
    CHECK("a shared read-only map", mapped(rmap));
    CHECK_EQ("cannot be made writable", sys(__NR_mprotect, rmap, PAGE, PROT_READ | PROT_WRITE), -EACCES);
    unmap(rmap);
    unmap(shared);
    sys_close((int)fd);
}

} // namespace

int main(int, char **, char **)
{
    creation();
    unsealable();
    size_seals();
    write_seal();
    future_write_seal();
    // The failed checks decide the exit status, so a caller need not read the output.
    return check_failures ? 1 : 0;
}
