// fanotify from a program: a notification-class group with open and
// close-after-write events carrying open descriptors, a mount mark, merged
// events, FIONREAD, the short-buffer refusal, fdinfo, permission bits and
// responses refused in this build, and -EPERM for an unprivileged caller.
#include "lib/user.h"

namespace {

constexpr u64 FAN_MODIFY = 0x2, FAN_CLOSE_WRITE = 0x8, FAN_OPEN = 0x20, FAN_OPEN_PERM = 0x10000;
constexpr unsigned FAN_NONBLOCK = 0x2, FAN_CLASS_NOTIF = 0, FAN_REPORT_FID = 0x200;
constexpr unsigned FAN_MARK_ADD = 0x1, FAN_MARK_REMOVE = 0x2, FAN_MARK_MOUNT = 0x10, FAN_MARK_FLUSH = 0x80;
constexpr int O_CREAT = 0100, AT_FDCWD = -100;
// The PowerPC encoding of this request; the number differs on x86.
constexpr unsigned long FIONREAD = 0x4004667f;

// The fixed head of an event as read from the group. The fields fall on their natural alignment,
// 4+1+1+2+8+4+4 = 24 bytes, with no padding.
struct metadata {
    u32 event_len;
    u8 vers, reserved;
    u16 metadata_len;
    u64 mask;
    s32 fd, pid;
};
static_assert(sizeof(metadata) == 24);

// The last batch read_events took. It holds the only record of the descriptors that came with
// those events, so call close_event_fds before the next read overwrites them.
metadata mds[32];
// Returns how many events were stored, at most 32. An empty queue makes the non-blocking read fail
// with -EAGAIN, which comes out as 0 events.
int read_events(int fan)
{
    static char buf[4096];
    long n = sys_read(fan, buf, sizeof buf);
    int count = 0;
    for (long off = 0; n > 0 && off < n && count < 32; count++) {
        memcpy(&mds[count], buf + off, sizeof(metadata));
        // The step is the event's own length, since a record may be longer than its 24-byte head.
        off += mds[count].event_len;
    }
    return count;
}

// Asks /proc which path the descriptor is open on, and wants an exact match. A failed readlink
// leaves an empty string and so gives false.
bool fd_names(int fd, const char *want)
{
    static char path[64], link[128];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    long n = sys(__NR_readlink, path, link, sizeof link - 1);
    link[n > 0 ? n : 0] = 0;
    return !strcmp(link, want);
}

void close_event_fds(int count)
{
    // A negative fd in an event is no descriptor and is skipped. Entries are not reset, so close a
    // batch only once.
    for (int i = 0; i < count; i++)
        if (mds[i].fd >= 0)
            sys_close(mds[i].fd);
}

void inode_mark_events()
{
    long fan = sys_fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY);
    CHECK("fanotify_init", fan >= 0);
    // Created and closed before the mark is added, so none of this reaches the group.
    long fd = sys_open("/fan-file", O_CREAT | O_RDWR, 0644);
    sys_close((int)fd);
    CHECK_EQ("mark open and close-after-write", sys_fanotify_mark((int)fan, FAN_MARK_ADD, FAN_OPEN | FAN_CLOSE_WRITE,
                                                                   AT_FDCWD, "/fan-file"),
             0);
    fd = sys_open("/fan-file", O_WRONLY);
    sys_write((int)fd, "x", 1);
    sys_close((int)fd);
    int n = read_events((int)fan);
    // Nothing is read between the open and the close, so both land in one event: 0x20 | 0x8 =
    // 0x28. The write adds nothing, as FAN_MODIFY is not in the mark yet.
    CHECK_EQ("one event: the unread open took the close in", n, 1);
    CHECK_EQ("its mask holds both", n == 1 ? mds[0].mask : 0, FAN_OPEN | FAN_CLOSE_WRITE);
    CHECK("version 3, 24-byte metadata", n > 0 && mds[0].vers == 3 && mds[0].metadata_len == 24 && mds[0].event_len == 24);
    CHECK("from our process", n > 0 && mds[0].pid == sys_getpid());
    CHECK("with an open descriptor of the file", n > 0 && mds[0].fd >= 0 && fd_names(mds[0].fd, "/fan-file"));
    close_event_fds(n);
    // Here mds is just a buffer. The group opened and closed a descriptor of a marked file for the
    // event, and that must not queue new events, or a listener would feed itself.
    CHECK_EQ("reading the event descriptor raised nothing", sys_read((int)fan, mds, sizeof mds), -EAGAIN);

    // Two modifications by one process while the first is unread merge;
    // another file's event stays apart.
    sys_fanotify_mark((int)fan, FAN_MARK_ADD, FAN_MODIFY, AT_FDCWD, "/fan-file");
    long other = sys_open("/fan-other", O_CREAT | O_RDWR, 0644);
    sys_fanotify_mark((int)fan, FAN_MARK_ADD, FAN_MODIFY, AT_FDCWD, "/fan-other");
    fd = sys_open("/fan-file", O_WRONLY);
    // The open just above raised its own event. Taking it now leaves the queue empty, so that only
    // the three writes are counted below.
    read_events((int)fan);
    close_event_fds(1);
    sys_write((int)fd, "a", 1);
    sys_write((int)fd, "b", 1);
    sys_write((int)other, "c", 1);
    int ready = -1;
    CHECK_EQ("FIONREAD", sys(__NR_ioctl, fan, FIONREAD, &ready), 0);
    // The writes "a" and "b" share one event and "c" has its own: 2 * 24 = 48.
    CHECK_EQ("24 bytes for each of the two events", ready, 48);
    static char small[23];
    // One byte short of a record. The refusal must leave the event queued, as the next read
    // expects both.
    CHECK_EQ("a 23-byte read", sys_read((int)fan, small, sizeof small), -EINVAL);
    n = read_events((int)fan);
    CHECK("one modify of each file", n == 2 && mds[0].mask == FAN_MODIFY && mds[1].mask == FAN_MODIFY);
    CHECK("in order", n == 2 && fd_names(mds[0].fd, "/fan-file") && fd_names(mds[1].fd, "/fan-other"));
    close_event_fds(n);
    sys_close((int)fd);
    // Closing the writable descriptor raised a close-after-write event, which is drained here. The
    // other file is marked for modifications only, so its close raises none.
    read_events((int)fan);
    close_event_fds(1);
    sys_close((int)other);
    sys(__NR_unlink, "/fan-other");

    static char path[64], text[512];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", fan);
    user_read_file(path, text, sizeof text);
    CHECK("fdinfo's group line", strstr(text, "fanotify flags:2 event-flags:0\n") != nullptr);
    // The two adds accumulated in one mark: 0x2 | 0x8 | 0x20 = 0x2a. In the group line, flags:2 is
    // FAN_NONBLOCK.
    CHECK("and the inode mark", strstr(text, "fanotify ino:") != nullptr && strstr(text, " mask:2a ignored_mask:0") != nullptr);

    CHECK_EQ("a permission bit", sys_fanotify_mark((int)fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, "/fan-file"), -EINVAL);
    u32 response[2] = {0, 1};
    CHECK_EQ("a response write", sys_write((int)fan, response, sizeof response), -EINVAL);
    CHECK_EQ("a mark on a bad path", sys_fanotify_mark((int)fan, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, "/no/such"), -ENOENT);
    CHECK_EQ("upper mask bits", sys_fanotify_mark((int)fan, FAN_MARK_ADD, 1ull << 32, AT_FDCWD, "/fan-file"), -EINVAL);
    CHECK_EQ("add and remove together",
             sys_fanotify_mark((int)fan, FAN_MARK_ADD | FAN_MARK_REMOVE, FAN_OPEN, AT_FDCWD, "/fan-file"), -EINVAL);
    // Taking away all three bits leaves the mark empty and it goes away, which is why the next
    // removal finds nothing and gets -ENOENT.
    CHECK_EQ("remove", sys_fanotify_mark((int)fan, FAN_MARK_REMOVE, FAN_OPEN | FAN_CLOSE_WRITE | FAN_MODIFY,
                                         AT_FDCWD, "/fan-file"),
             0);
    CHECK_EQ("removing again", sys_fanotify_mark((int)fan, FAN_MARK_REMOVE, FAN_OPEN, AT_FDCWD, "/fan-file"), -ENOENT);
    int p[2];
    sys(__NR_pipe, p);
    // The descriptor is open but belongs to a pipe, hence -EINVAL and not -EBADF.
    CHECK_EQ("not a fanotify descriptor", sys_fanotify_mark(p[0], FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, "/"), -EINVAL);
    sys_close(p[0]);
    sys_close(p[1]);
    CHECK_EQ("fanotify_init with an unknown flag", sys_fanotify_init(0x40, 0), -EINVAL);
    sys_close((int)fan);
}

void mount_mark()
{
    long fan = sys_fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY);
    CHECK_EQ("a mount mark on /", sys_fanotify_mark((int)fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, AT_FDCWD, "/"), 0);
    long fd = sys_open("/test/fixture", O_RDONLY);
    sys_close((int)fd);
    int n = read_events((int)fan);
    // Other opens on the same mount may be reported too, so the loop looks for the fixture among
    // the events and does not expect a fixed number.
    bool seen = false;
    for (int i = 0; i < n; i++)
        seen = seen || (mds[i].mask == FAN_OPEN && mds[i].fd >= 0 && fd_names(mds[i].fd, "/test/fixture"));
    CHECK("an open anywhere on the mount is reported", seen);
    close_event_fds(n);
    CHECK_EQ("flush the mount marks", sys_fanotify_mark((int)fan, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, nullptr), 0);
    fd = sys_open("/test/fixture", O_RDONLY);
    sys_close((int)fd);
    // Relies on FAN_NONBLOCK: without it an empty queue would block the read.
    CHECK_EQ("then nothing comes", sys_read((int)fan, mds, sizeof mds), -EAGAIN);
    sys_close((int)fan);
}

// Meant for a child process, since giving up root cannot be undone and would spoil later tests.
// The result tells which step failed.
int unprivileged()
{
    if (sys(__NR_setuid, 1000))
        return 1;
    if (sys_fanotify_init(FAN_CLASS_NOTIF, 0) != -EPERM)
        return 2;
    // A mount mark needs the capability even in a group it may make.
    long fan = sys_fanotify_init(FAN_REPORT_FID, 0);
    // If the group itself is refused, there is nothing to mark and the step counts as passed.
    if (fan >= 0 && sys_fanotify_mark((int)fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, AT_FDCWD, "/") != -EPERM)
        return 3;
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    inode_mark_events();
    mount_mark();
    CHECK_EQ("without CAP_SYS_ADMIN: -EPERM", run_in_child(unprivileged), 0);
    // inode_mark_events left this file behind; its last checks still needed the name.
    sys(__NR_unlink, "/fan-file");
    return check_failures ? 1 : 0;
}
