// Event counters from a program: counting and semaphore reads, a blocked
// reader woken by a writer, non-blocking refusals, the largest count and
// what poll and fdinfo show.
#include "lib/user.h"

namespace {

constexpr int EFD_SEMAPHORE = 1, EFD_NONBLOCK = 0x800, EFD_CLOEXEC = 0x80000;
constexpr short POLLIN = 1, POLLOUT = 4, POLLERR = 8;

// Matches the record the poll system call uses: an int and two shorts, 8 bytes. The kernel fills
// in revents.
struct pollfd {
    int fd;
    short events, revents;
};

// Stops at the first character that is not a digit, so the newline after an id ends it: "27\n"
// gives 27. Text without a leading digit gives 0.
int decimal(const char *p)
{
    int v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

long put(int fd, unsigned long long v) { return sys_write(fd, &v, sizeof v); }
// Written by take and read by the checks after it. A refused read leaves the previous value here,
// so test take's result before trusting this one.
unsigned long long got;
long take(int fd) { return sys_read(fd, &got, sizeof got); }

short poll_of(int fd)
{
    // POLLERR needs no asking for, as poll reports it regardless. The timeout of 0 makes the call
    // return at once.
    pollfd p = {fd, (short)(POLLIN | POLLOUT), 0};
    return sys(__NR_poll, &p, 1, 0) == 1 ? p.revents : 0;
}

void counting()
{
    long fd = sys(__NR_eventfd, 5);
    CHECK("eventfd with a start value", fd >= 0);
    CHECK_EQ("adds 10", put((int)fd, 10), 8);
    CHECK_EQ("a read takes the whole count", take((int)fd), 8);
    CHECK_EQ("of 15", (long)got, 15);
    // The counter is back at 0 and this descriptor blocks, so the size has to be refused before
    // any wait; otherwise the test would hang here.
    CHECK_EQ("a 4-byte read", sys_read((int)fd, &got, 4), -EINVAL);
    CHECK_EQ("a 4-byte write", sys_write((int)fd, &got, 4), -EINVAL);
    unsigned long long all_ones = ~0ull;
    // 2^64-2 is the largest count, so this value is refused outright, where a sum that does not
    // fit yet would wait.
    CHECK_EQ("writing 2^64-1", sys_write((int)fd, &all_ones, 8), -EINVAL);
    CHECK_EQ("poll of an empty counter: writable only", poll_of((int)fd), POLLOUT);
    sys_close((int)fd);
}

void semaphore()
{
    long fd = sys_eventfd2(0, EFD_SEMAPHORE | EFD_NONBLOCK);
    CHECK("semaphore counter", fd >= 0);
    put((int)fd, 3);
    bool ones = true;
    for (int i = 0; i < 3; i++)
        ones = ones && take((int)fd) == 8 && got == 1;
    CHECK("three reads of 1 each", ones);
    CHECK_EQ("then nothing: -EAGAIN", take((int)fd), -EAGAIN);
    sys_close((int)fd);
}

void overflow()
{
    long fd = sys_eventfd2(0, EFD_NONBLOCK);
    CHECK_EQ("2^64-2 onto zero", put((int)fd, 0xfffffffffffffffeull), 8);
    // Not even 1 can be added now, so POLLOUT is gone.
    CHECK_EQ("poll at the largest count: readable only", poll_of((int)fd), POLLIN);
    CHECK_EQ("one more: -EAGAIN", put((int)fd, 1), -EAGAIN);
    CHECK_EQ("the count reads back", take((int)fd), 8);
    CHECK("as 2^64-2", got == 0xfffffffffffffffeull);
    CHECK_EQ("poll never shows an error here", poll_of((int)fd) & POLLERR, 0);
    sys_close((int)fd);
    CHECK_EQ("eventfd2 with an unknown flag", sys_eventfd2(0, 2), -EINVAL);
}

int wake_child_fd;
int writer_child()
{
    // Gives the parent a chance to block first. If the write still comes first, the count keeps
    // the 7 and the parent's read succeeds anyway.
    sys(__NR_sched_yield);
    return put(wake_child_fd, 7) == 8 ? 0 : 1;
}

void blocking_reader()
{
    long fd = sys_eventfd2(0, 0);
    // Set before the fork so that the child's copy of memory holds it.
    wake_child_fd = (int)fd;
    const long pid = sys_fork();
    if (pid == 0)
        sys_exit(writer_child());
    CHECK_EQ("a blocked read is woken by the child's write", take((int)fd), 8);
    CHECK_EQ("with its value", (long)got, 7);
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the writer exited", status, 0);
    sys_close((int)fd);
}

void fdinfo()
{
    // The count is printed in hexadecimal, padded to 16 columns, so 0x1234 shows as 1234 after the
    // blanks.
    long a = sys_eventfd2(0x1234, EFD_CLOEXEC);
    long b = sys_eventfd2(0, 0);
    static char path[64], text[512], link[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", a);
    CHECK("fdinfo reads", user_read_file(path, text, sizeof text) > 0);
    CHECK("the count line", strstr(text, "eventfd-count:             1234\n") != nullptr);
    const char *id_line = strstr(text, "eventfd-id: ");
    CHECK("an id line", id_line != nullptr);
    // "eventfd-id: " is 12 characters long. The -1 for a missing line makes the later comparison
    // fail rather than pass by accident.
    int ida = id_line ? decimal(id_line + 12) : -1;
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", b);
    user_read_file(path, text, sizeof text);
    id_line = strstr(text, "eventfd-id: ");
    int idb = id_line ? decimal(id_line + 12) : -1;
    CHECK("the two counters have different ids", ida >= 0 && idb >= 0 && ida != idb);
    snprintf(path, sizeof path, "/proc/self/fd/%ld", a);
    long n = sys(__NR_readlink, path, link, sizeof link - 1);
    // readlink does not terminate its result; the call kept one byte back for this zero, and a
    // failure leaves an empty string.
    link[n > 0 ? n : 0] = 0;
    CHECK("the link names the anonymous inode", !strcmp(link, "anon_inode:[eventfd]"));
    sys_close((int)a);
    sys_close((int)b);
}

} // namespace

int main(int, char **, char **)
{
    counting();
    semaphore();
    overflow();
    blocking_reader();
    fdinfo();
    return check_failures ? 1 : 0;
}
