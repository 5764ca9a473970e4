// Range cloning and deduplication from a program: the clone and dedupe
// requests pass their checks and end at -EOPNOTSUPP on tmpfs (no file system
// here shares extents), and each refusal before that gives its own error.
#include "lib/user.h"

namespace {

constexpr int O_CREAT = 0100, O_TRUNC = 01000, O_DIRECTORY = 040000;
constexpr unsigned FICLONE = 0x80049409, FICLONERANGE = 0x8020940d, FIDEDUPERANGE = 0xc0189436;

// Here the source is a field and the ioctl is issued on the destination; deduplication is the
// other way round, issued on the source with the destinations in its records.
struct clone_range {
    s64 src_fd;
    u64 src_offset, src_length, dest_offset;
};

// A head of 24 bytes followed by records of 32 bytes, of which dest_count are in use.
struct dedupe_request {
    u64 src_offset, src_length;
    u16 dest_count, reserved1;
    u32 reserved2;
    struct {
        s64 dest_fd;
        u64 dest_offset, bytes_deduped;
        s32 status;
        u32 reserved;
    } info[2];
};
static_assert(sizeof(dedupe_request) == 24 + 2 * 32);

static char data[8192];

long ioctl(int fd, unsigned cmd, const void *arg) { return sys(__NR_ioctl, fd, cmd, arg); }

// Creates or empties the file and writes the first n bytes of data, so n may be at most 8192.
// Returns the descriptor or a negative error.
long make_file(const char *path, unsigned long n, int flags = O_RDWR)
{
    long fd = sys_open(path, O_CREAT | O_TRUNC | flags, 0644);
    if (n)
        sys_write((int)fd, data, n);
    return fd;
}

void clone_cases()
{
    const long a = make_file("/remap-a", sizeof data), b = make_file("/remap-b", 0);
    // FICLONE takes the source descriptor itself as its argument, hence the cast; FICLONERANGE
    // takes a pointer to a structure.
    CHECK_EQ("FICLONE on tmpfs", ioctl((int)b, FICLONE, (const void *)a), -EOPNOTSUPP);
    clone_range r = {a, 0, 4096, 0};
    CHECK_EQ("FICLONERANGE on tmpfs", ioctl((int)b, FICLONERANGE, &r), -EOPNOTSUPP);
    CHECK_EQ("a source that is not open", ioctl((int)b, FICLONE, (const void *)999), -EBADF);
    long proc = sys_open("/proc/self/stat", O_RDONLY);
    CHECK_EQ("a source on another mount", ioctl((int)b, FICLONE, (const void *)proc), -EXDEV);
    sys_close((int)proc);
    long ro = sys_open("/remap-b", O_RDONLY);
    CHECK_EQ("a destination open for reading only", ioctl((int)ro, FICLONE, (const void *)a), -EBADF);
    sys_close((int)ro);
    // Kept open for the deduplication below, where the same mistake gives -EINVAL instead of
    // -EBADF.
    long wo = sys_open("/remap-a", O_WRONLY);
    CHECK_EQ("a source open for writing only", ioctl((int)b, FICLONE, (const void *)wo), -EBADF);
    long dir = sys_open("/", O_RDONLY | O_DIRECTORY);
    CHECK_EQ("a directory as the source", ioctl((int)b, FICLONE, (const void *)dir), -EISDIR);
    // The file was created empty, so an end at 0 shows that none of the refused clones wrote to
    // it.
    CHECK_EQ("the destination's data is untouched", sys(__NR_lseek, b, 0, 2), 0);

    // Deduplication: the request's own checks, then the file system's answer.
    dedupe_request d = {};
    d.src_offset = 0;
    d.src_length = 4096;
    d.dest_count = 1;
    d.info[0].dest_fd = b;
    CHECK_EQ("FIDEDUPERANGE on tmpfs", ioctl((int)a, FIDEDUPERANGE, &d), -EOPNOTSUPP);
    d.reserved1 = 1;
    CHECK_EQ("a reserved field set", ioctl((int)a, FIDEDUPERANGE, &d), -EINVAL);
    // Cleared again, since the next check also expects -EINVAL and would otherwise pass because of
    // the reserved field.
    d.reserved1 = 0;
    CHECK_EQ("a source open for writing only", ioctl((int)wo, FIDEDUPERANGE, &d), -EINVAL);
    CHECK_EQ("a directory as the source", ioctl((int)dir, FIDEDUPERANGE, &d), -EISDIR);
    const long fds[] = {a, b, wo, dir};
    for (long fd : fds)
        sys_close((int)fd);
    sys(__NR_unlink, "/remap-a");
    sys(__NR_unlink, "/remap-b");
}

} // namespace

int main(int, char **, char **)
{
    // Runs before clone_cases, whose make_file writes this buffer. The pattern repeats every 256
    // bytes.
    for (unsigned i = 0; i < sizeof data; i++)
        data[i] = (char)i;
    clone_cases();
    return check_failures ? 1 : 0;
}
