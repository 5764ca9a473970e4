// inotify and dnotify from a program: create, modify and move records with
// one cookie, delete-self then ignored, names padded to 16 bytes, merging,
// the overflow record at max_queued_events, one-shot watches, the watch
// limit, the refusals of bad masks and short reads, fdinfo, and directory
// notification signals through fcntl.
#include "lib/user.h"

namespace {

constexpr u32 IN_ACCESS = 0x1, IN_MODIFY = 0x2, IN_ATTRIB = 0x4, IN_CLOSE_WRITE = 0x8, IN_CLOSE_NOWRITE = 0x10,
              IN_MOVED_FROM = 0x40, IN_MOVED_TO = 0x80,
              IN_CREATE = 0x100, IN_DELETE = 0x200, IN_DELETE_SELF = 0x400, IN_Q_OVERFLOW = 0x4000,
              IN_IGNORED = 0x8000, IN_ONLYDIR = 0x01000000, IN_MASK_CREATE = 0x10000000, IN_MASK_ADD = 0x20000000,
              IN_ONESHOT = 0x80000000, IN_ALL = 0xfff;
constexpr int IN_NONBLOCK = 0x800, O_CREAT = 0100;
constexpr unsigned long FIONREAD = 0x4004667f;

// One decoded record. len is the padded length the kernel reported, not the length of the name,
// and is 0 when there is no name.
struct ev {
    int wd;
    u32 mask, cookie, len;
    char name[64];
};

char buf[65536];
// Each drain overwrites this from the start, and entries past its count are left from earlier
// calls. The checks therefore test the count before they look at an entry.
ev evs[64];

// Reads what is queued (non-blocking descriptor) into evs: the count.
int drain(int fd)
{
    long n = sys_read(fd, buf, sizeof buf);
    int count = 0;
    // A negative result such as -EAGAIN skips the loop and counts as 0. Records past the 64th are
    // dropped, because the read has already taken them off the queue.
    for (long off = 0; n > 0 && off < n && count < 64; count++) {
        u32 w[4];
        memcpy(w, buf + off, 16);
        evs[count] = {(int)w[0], w[1], w[2], w[3], {}};
        // Copying at most 63 bytes leaves the last byte of the zeroed name as its terminator.
        if (w[3])
            memcpy(evs[count].name, buf + off + 16, w[3] < 63 ? w[3] : 63);
        // A record is its 16-byte header plus the padded name, so one for fifteen-chars takes 16 +
        // 16 = 32 bytes.
        off += 16 + w[3];
    }
    return count;
}

// Opens without truncating: an existing file has its first bytes overwritten, which gives one
// modify event. A truncation would add a modify of its own.
void write_file(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY | O_CREAT, 0644);
    sys_write((int)fd, text, strlen(text));
    sys_close((int)fd);
}

// Makes /in and leaves it in place for the other tests, so this one has to run first.
void basic_events()
{
    sys(__NR_mkdir, "/in", 0755);
    long in = sys_inotify_init1(IN_NONBLOCK);
    CHECK("inotify_init1", in >= 0);
    long wd = sys_inotify_add_watch((int)in, "/in", IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
    CHECK_EQ("the first watch descriptor is 1", wd, 1);
    CHECK_EQ("adding the same path again gives the same descriptor",
             sys_inotify_add_watch((int)in, "/in", IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE), 1);
    // IN_MASK_CREATE refuses to touch an existing watch, so the mask stays as it was; the fdinfo
    // check further down confirms it.
    CHECK_EQ("with IN_MASK_CREATE it is -EEXIST", sys_inotify_add_watch((int)in, "/in", IN_CREATE | IN_MASK_CREATE),
             -EEXIST);
    CHECK_EQ("nothing queued yet", sys_read((int)in, buf, sizeof buf), -EAGAIN);

    write_file("/in/fifteen-chars", "x");
    int n = drain((int)in);
    // write_file also opens and closes the file, but those events are not in the mask.
    CHECK("a create and a modify", n == 2 && evs[0].mask == IN_CREATE && evs[1].mask == IN_MODIFY);
    CHECK("both name the file", n == 2 && !strcmp(evs[0].name, "fifteen-chars") && evs[0].wd == 1);
    long f15 = sys_open("/in/fifteen-letters", O_WRONLY | O_CREAT, 0644);
    sys_close((int)f15);
    n = drain((int)in);
    // The name and its terminator come to 16 bytes, an exact fit. One more character makes 17,
    // which rounds up to 32.
    CHECK_EQ("a 15-byte name is padded to 16", n > 0 ? evs[0].len : 0, 16);
    long f16 = sys_open("/in/sixteen-letters!", O_WRONLY | O_CREAT, 0644);
    sys_close((int)f16);
    n = drain((int)in);
    CHECK_EQ("a 16-byte name takes 32", n > 0 ? evs[0].len : 0, 32);

    // Two identical modifies of one watch merge; a modify, an access and a modify do not.
    long fd = sys_open("/in/fifteen-chars", O_RDWR);
    // An event merges with the last one queued if the two are identical, so there must be no drain
    // between these writes.
    sys_write((int)fd, "a", 1);
    sys_write((int)fd, "b", 1);
    CHECK_EQ("two modifies give one record", drain((int)in), 1);
    // IN_MASK_ADD extends the mask instead of replacing it: 0x3c2 with IN_ACCESS becomes the 0x3c3
    // that fdinfo shows below.
    CHECK_EQ("access events join the watch", sys_inotify_add_watch((int)in, "/in", IN_ACCESS | IN_MASK_ADD), 1);
    sys_write((int)fd, "a", 1);
    sys(__NR_pread64, fd, buf, 1, 0, 0);
    sys_write((int)fd, "b", 1);
    CHECK_EQ("modify, access, modify give three", drain((int)in), 3);
    sys_close((int)fd);

    sys(__NR_rename, "/in/fifteen-chars", "/in/renamed");
    n = drain((int)in);
    CHECK("a move gives from and to", n == 2 && evs[0].mask == IN_MOVED_FROM && evs[1].mask == IN_MOVED_TO);
    // The cookie is what pairs the two halves of a move; events of other kinds carry 0.
    CHECK("with one non-zero cookie", n == 2 && evs[0].cookie && evs[0].cookie == evs[1].cookie);
    CHECK("and both names", n == 2 && !strcmp(evs[0].name, "fifteen-chars") && !strcmp(evs[1].name, "renamed"));

    // n still holds 2 from the move, so reading 0 afterwards shows that the call wrote it.
    CHECK_EQ("FIONREAD while nothing is queued", sys(__NR_ioctl, in, FIONREAD, &n), 0);
    CHECK_EQ("is 0", n, 0);
    write_file("/in/fionread", "x");
    int ready = 0;
    sys(__NR_ioctl, in, FIONREAD, &ready);
    CHECK_EQ("counts two records with padded names", ready, 2 * (16 + 16));
    // Needs a queued record, since an empty queue would answer -EAGAIN. The refused read leaves
    // the records in place, and the drain below removes them.
    CHECK_EQ("a 15-byte buffer is too small", sys_read((int)in, buf, 15), -EINVAL);
    drain((int)in);

    // fdinfo shows the watch.
    static char path[64], text[512];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", in);
    user_read_file(path, text, sizeof text);
    CHECK("fdinfo shows the watch", strstr(text, "inotify wd:1 ino:") != nullptr);
    CHECK("with its mask", strstr(text, " mask:3c3 ignored_mask:0 ") != nullptr);

    CHECK_EQ("inotify_rm_watch", sys_inotify_rm_watch((int)in, 1), 0);
    n = drain((int)in);
    // The ignored record is the last for its descriptor, which is why the second removal finds no
    // such watch.
    CHECK("queues one ignored record without a name", n == 1 && evs[0].mask == IN_IGNORED && evs[0].len == 0);
    CHECK_EQ("a second rm of the number", sys_inotify_rm_watch((int)in, 1), -EINVAL);
    sys_close((int)in);
}

// A file's last close reports whether it was open for writing.
void close_events()
{
    long in = sys_inotify_init1(IN_NONBLOCK);
    // The file is made before the watch is added, so the close inside write_file is not reported.
    write_file("/in/closed", "c");
    long wd = sys_inotify_add_watch((int)in, "/in/closed", IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    CHECK("a watch for closes", wd > 0);
    struct {
        int flags;
        u32 want;
        const char *what;
    } cases[] = {
        {O_RDONLY, IN_CLOSE_NOWRITE, "a read-only file's close is close-nowrite"},
        {O_WRONLY, IN_CLOSE_WRITE, "a write-only file's close is close-write"},
        {O_RDWR, IN_CLOSE_WRITE, "a read-write file's close is close-write"},
    };
    for (const auto &c : cases) {
        long fd = sys_open("/in/closed", c.flags);
        sys_close((int)fd);
        // Draining in each round keeps one case's record from being counted in the next.
        int n = drain((int)in);
        CHECK(c.what, fd >= 0 && n == 1 && evs[0].mask == c.want && evs[0].wd == wd);
    }
    sys_close((int)in);
}

void self_events_and_oneshot()
{
    long in = sys_inotify_init1(IN_NONBLOCK);
    write_file("/in/victim", "v");
    long wd = sys_inotify_add_watch((int)in, "/in/victim", IN_DELETE_SELF | IN_ATTRIB);
    CHECK("a watch on a file", wd > 0);
    // Dropping the link changes the inode's link count, hence attrib. With the last link gone the
    // file itself goes, and the watch goes with it.
    sys(__NR_unlink, "/in/victim");
    int n = drain((int)in);
    CHECK_EQ("unlink gives attrib, delete-self and ignored", n, 3);
    CHECK("in that order", n == 3 && evs[0].mask == IN_ATTRIB && evs[1].mask == IN_DELETE_SELF &&
                               evs[2].mask == IN_IGNORED && evs[2].wd == wd);

    write_file("/in/once", "o");
    wd = sys_inotify_add_watch((int)in, "/in/once", IN_MODIFY | IN_ONESHOT);
    // The first write uses up the watch, so the second adds nothing and the count is 2, not 3.
    write_file("/in/once", "p");
    write_file("/in/once", "q");
    n = drain((int)in);
    CHECK("a one-shot watch reports once, then ignored", n == 2 && evs[0].mask == IN_MODIFY && evs[1].mask == IN_IGNORED);

    CHECK_EQ("a mask of 0", sys_inotify_add_watch((int)in, "/in", 0), -EINVAL);
    // IN_ONLYDIR restricts the path and names no event, so a mask of it alone asks for nothing.
    CHECK_EQ("only IN_ONLYDIR", sys_inotify_add_watch((int)in, "/in", IN_ONLYDIR), -EINVAL);
    CHECK_EQ("an unknown bit", sys_inotify_add_watch((int)in, "/in", IN_MODIFY | 0x8000000), -EINVAL);
    CHECK_EQ("add and create together", sys_inotify_add_watch((int)in, "/in", IN_MODIFY | IN_MASK_ADD | IN_MASK_CREATE),
             -EINVAL);
    CHECK_EQ("IN_ONLYDIR on a file", sys_inotify_add_watch((int)in, "/in/once", IN_MODIFY | IN_ONLYDIR), -ENOTDIR);
    CHECK_EQ("a missing path", sys_inotify_add_watch((int)in, "/in/none", IN_MODIFY), -ENOENT);
    // Descriptor 0 is open but belongs to another kind of file, so the answer is -EINVAL; 999 is
    // not open, and that gives -EBADF.
    CHECK_EQ("not an inotify descriptor", sys_inotify_add_watch(0, "/in", IN_MODIFY), -EINVAL);
    CHECK_EQ("a bad descriptor", sys_inotify_add_watch(999, "/in", IN_MODIFY), -EBADF);
    CHECK_EQ("inotify_init1 with a bad flag", sys_inotify_init1(1), -EINVAL);
    sys_close((int)in);
}

void set_knob(const char *path, const char *value)
{
    long fd = sys_open(path, O_WRONLY);
    sys_write((int)fd, value, strlen(value));
    sys_close((int)fd);
}

void overflow_and_limits()
{
    static char old[32];
    long n = user_read_file("/proc/sys/fs/inotify/max_queued_events", old, sizeof old);
    CHECK("max_queued_events reads 16384", n > 0 && !strcmp(old, "16384\n"));
    // Lowered before the instance is made, because Linux gives an instance its queue limit when it
    // is created.
    set_knob("/proc/sys/fs/inotify/max_queued_events", "4\n");
    long in = sys_inotify_init1(IN_NONBLOCK);
    sys_inotify_add_watch((int)in, "/in", IN_CREATE);
    // Eight names make eight distinct creates, so none merge. Four are queued, and the rest are
    // lost behind a single overflow record.
    for (int i = 0; i < 8; i++) {
        static char name[32];
        snprintf(name, sizeof name, "/in/many%d", i);
        write_file(name, "m");
    }
    int count = drain((int)in);
    CHECK_EQ("four records and the overflow", count, 5);
    CHECK("the last is IN_Q_OVERFLOW with descriptor -1", count == 5 && evs[4].mask == IN_Q_OVERFLOW && evs[4].wd == -1);
    sys_close((int)in);
    // The limits are system-wide, so the old text is written back for whatever runs next.
    set_knob("/proc/sys/fs/inotify/max_queued_events", old);

    user_read_file("/proc/sys/fs/inotify/max_user_watches", old, sizeof old);
    set_knob("/proc/sys/fs/inotify/max_user_watches", "2\n");
    // The limit counts a user's watches over all instances, so one watch on each of these two uses
    // it up.
    long a = sys_inotify_init1(0), b = sys_inotify_init1(0);
    CHECK("one watch", sys_inotify_add_watch((int)a, "/in", IN_CREATE) > 0);
    CHECK("a second, on another instance", sys_inotify_add_watch((int)b, "/in", IN_CREATE) > 0);
    // It has to be a directory that this instance does not watch yet: adding /in again would
    // update the old watch and need no new one.
    CHECK_EQ("a third is past the limit", sys_inotify_add_watch((int)a, "/test", IN_CREATE), -ENOSPC);
    sys_close((int)b);
    CHECK("closing an instance gives its watches back", sys_inotify_add_watch((int)a, "/test", IN_CREATE) > 0);
    sys_close((int)a);
    set_knob("/proc/sys/fs/inotify/max_user_watches", old);
}

volatile int sigio_seen, sigio_fd;
void on_rt(int, void *info, void *)
{
    sigio_seen = sigio_seen + 1;
    // In the 32-bit siginfo the words are signal, errno, code, band and then the descriptor, at
    // index 4.
    sigio_fd = reinterpret_cast<int *>(info)[4];
}

void dnotify()
{
    // SIGRT is a real-time signal number, chosen here in place of the default SIGIO.
    constexpr int F_NOTIFY = 1026, F_SETSIG = 10, DN_CREATE = 4, DN_MULTISHOT = (int)0x80000000, SIGRT = 40;
    user_sigaction act = {(unsigned long)on_rt, 4 /* SA_SIGINFO */, 0, {0, 0}};
    sys(__NR_rt_sigaction, SIGRT, &act, 0, 8);
    long dir = sys_open("/in", O_RDONLY);
    // With a signal set by F_SETSIG the kernel fills in the descriptor that on_rt reads.
    CHECK_EQ("F_SETSIG", sys_fcntl((int)dir, F_SETSIG, SIGRT), 0);
    CHECK_EQ("F_NOTIFY on create", sys_fcntl((int)dir, F_NOTIFY, DN_CREATE), 0);
    write_file("/in/dn1", "d");
    CHECK_EQ("a create signals the owner", sigio_seen, 1);
    CHECK_EQ("with the descriptor", sigio_fd, (int)dir);
    write_file("/in/dn2", "d");
    CHECK_EQ("a request without multishot fires once", sigio_seen, 1);
    sys_fcntl((int)dir, F_NOTIFY, DN_CREATE | DN_MULTISHOT);
    write_file("/in/dn3", "d");
    write_file("/in/dn4", "d");
    // One signal from the first request and two from this one make 3.
    CHECK_EQ("a multishot request keeps firing", sigio_seen, 3);
    // With no event bits the request is empty, which cancels the one in force.
    CHECK_EQ("the multishot bit alone removes it", sys_fcntl((int)dir, F_NOTIFY, DN_MULTISHOT), 0);
    write_file("/in/dn5", "d");
    CHECK_EQ("so nothing more comes", sigio_seen, 3);
    long reg = sys_open("/in/dn1", O_RDONLY);
    CHECK_EQ("F_NOTIFY on a regular file", sys_fcntl((int)reg, F_NOTIFY, DN_CREATE), -ENOTDIR);
    sys_close((int)reg);
    sys_close((int)dir);
}

} // namespace

int main(int, char **, char **)
{
    // The other tests work inside the /in directory made here.
    basic_events();
    close_events();
    self_events_and_oneshot();
    overflow_and_limits();
    dnotify();
    return check_failures ? 1 : 0;
}
