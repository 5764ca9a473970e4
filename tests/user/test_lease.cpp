// Leases from a program: a write lease broken by another process's open,
// SIGIO to the holder at once, the type reported during the break, the
// open completing after lease-break-time, a non-blocking open refused, a
// lease given up by its holder, and the refusals of leases-enable and of
// conflicting opens.
#include "lib/user.h"

namespace {

constexpr int O_CREAT = 0100, O_NONBLOCK = 0x800;
constexpr int F_SETLEASE = 1024, F_GETLEASE = 1025;
// These values are passed as the F_SETLEASE argument and come back from F_GETLEASE, so one set of
// names serves both requests and checks.
constexpr int RD = 0, WR = 1, UN = 2;
constexpr int SIGIO = 29;

struct ts32 {
    s32 sec, nsec;
};

// Looks the clock function up in the vDSO and returns -1 when the lookup or the call fails.
// Callers use only differences: two failed readings differ by 0, which reader_child reports as a
// failure.
long long monotonic_ns()
{
    using clock_fn = int (*)(int, ts32 *);
    auto gettime = reinterpret_cast<clock_fn>(vdso_sym("__kernel_clock_gettime", "MORVU_2.6.15"));
    ts32 t = {};
    if (!gettime || gettime(1, &t))
        return -1;
    // The cast comes before the multiplication because 3 seconds is already 3000000000 ns, more
    // than 32 bits hold with a sign.
    return (long long)t.sec * 1000000000 + t.nsec;
}

// Volatile because the handler changes it between the reads of await_sigio's loop, where the
// compiler could otherwise keep an old value.
volatile int sigio_count;
void on_sigio(int) { sigio_count = sigio_count + 1; }

// Returns nothing, so a write that fails shows up only in the later checks that rely on the
// setting.
void set_knob(const char *path, const char *value)
{
    long fd = sys_open(path, O_WRONLY);
    sys_write((int)fd, value, strlen(value));
    sys_close((int)fd);
}

// ms has to stay below 1000: it goes wholly into the nanoseconds field, and nanosleep refuses
// 1000000000 or more there. A SIGIO ends the nap early.
void nap_ms(int ms)
{
    ts32 t = {0, ms * 1000000};
    sys(__NR_nanosleep, &t, 0);
}

// Waits up to a second for the holder's SIGIO.
bool await_sigio(int before)
{
    // The count given as before has to be read ahead of the fork. Read later, it could already
    // include the signal, and the loop would wait for a second one.
    for (int i = 0; i < 100 && sigio_count == before; i++)
        nap_ms(10);
    return sigio_count > before;
}

const char *path = "/lease-file";

// Runs in the forked child, and its result becomes the exit status: 0 for an open that waited, 1
// for a failed open, 2 for one that came back too soon.
int reader_child()
{
    const long long t0 = monotonic_ns();
    long fd = sys_open(path, O_RDONLY);
    const long long waited = monotonic_ns() - t0;
    if (fd < 0)
        return 1;
    sys_close((int)fd);
    // lease-break-time is 1 second here.
    return waited >= 900000000ll ? 0 : 2;
}

int writer_nonblock_child()
{
    // The open is refused but still starts the break, which is what sends the holder its SIGIO.
    long fd = sys_open(path, O_WRONLY | O_NONBLOCK);
    if (fd != -EWOULDBLOCK)
        return 1;
    // The holder gives the lease up on the SIGIO; then the open goes through.
    const long long t0 = monotonic_ns();
    fd = sys_open(path, O_WRONLY);
    const long long waited = monotonic_ns() - t0;
    if (fd < 0)
        return 2;
    sys_close((int)fd);
    // The holder gives up about 50 ms after the signal, so a wait under 0.9 s shows the open was
    // let in by that and not by the 1 second timeout.
    return waited < 900000000ll ? 0 : 3;
}

// The holder ignores the break here, so the kernel itself has to downgrade the lease when the time
// is up. Ends with fd open and no lease on it, as nonblocking_breaker needs.
void break_to_read(int fd)
{
    CHECK_EQ("a write lease", sys_fcntl(fd, F_SETLEASE, WR), 0);
    CHECK_EQ("F_GETLEASE", sys_fcntl(fd, F_GETLEASE, 0), WR);
    static char text[512];
    user_read_file("/proc/locks", text, sizeof text);
    // Comparing with text itself requires the match at the very start, so the lease has to be the
    // first entry.
    CHECK("/proc/locks lists the lease", strstr(text, "1: LEASE  ACTIVE    WRITE ") == text);
    const int before = sigio_count;
    const long pid = sys_fork();
    if (pid == 0)
        sys_exit(reader_child());
    CHECK("the reader's open sends SIGIO at once", await_sigio(before));
    // A read-only open can live with a read lease, so the break aims at RD, and F_GETLEASE gives
    // that target while the break still runs.
    CHECK_EQ("during the break the lease reports F_RDLCK", sys_fcntl(fd, F_GETLEASE, 0), RD);
    user_read_file("/proc/locks", text, sizeof text);
    CHECK("and shows as breaking", strstr(text, "LEASE  BREAKING  READ ") != nullptr);
    // Starts at -1 so that a failed wait cannot pass for success. A child that returns 2 would
    // give 512, the exit code shifted up by 8 bits.
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the open completed after lease-break-time", status, 0);
    CHECK_EQ("the lease was downgraded", sys_fcntl(fd, F_GETLEASE, 0), RD);
    CHECK_EQ("giving it up", sys_fcntl(fd, F_SETLEASE, UN), 0);
    CHECK_EQ("none left", sys_fcntl(fd, F_GETLEASE, 0), UN);
}

// The breaker wants to write, which no lease can stand beside, so the target is UN and the holder
// has to release the lease entirely.
void nonblocking_breaker(int fd)
{
    CHECK_EQ("a write lease again", sys_fcntl(fd, F_SETLEASE, WR), 0);
    const int before = sigio_count;
    const long pid = sys_fork();
    if (pid == 0)
        sys_exit(writer_nonblock_child());
    CHECK("the refused open still starts the break", await_sigio(before));
    CHECK_EQ("a break to none reports F_UNLCK", sys_fcntl(fd, F_GETLEASE, 0), UN);
    nap_ms(50);
    CHECK_EQ("the holder gives up", sys_fcntl(fd, F_SETLEASE, UN), 0);
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the child's blocking open went through at once", status, 0);
}

// Closes fd on the way, so the caller must not use it afterwards.
void refusals(int fd)
{
    long other = sys_open(path, O_RDWR);
    CHECK_EQ("a write lease while the file is open twice", sys_fcntl(fd, F_SETLEASE, WR), -EAGAIN);
    CHECK_EQ("a read lease while it is open for writing", sys_fcntl(fd, F_SETLEASE, RD), -EAGAIN);
    sys_close((int)other);
    long ro = sys_open(path, O_RDONLY);
    CHECK_EQ("a read lease on a read-only file", sys_fcntl((int)ro, F_SETLEASE, RD), -EAGAIN);
    // fd is open for writing and would keep blocking a read lease; closing it leaves ro as the one
    // open file.
    sys_close((int)fd);
    CHECK_EQ("alone it is granted", sys_fcntl((int)ro, F_SETLEASE, RD), 0);
    set_knob("/proc/sys/fs/leases-enable", "0\n");
    // A second read-only open does not break the read lease on ro, so the refusal that follows
    // comes from the setting alone.
    long ro2 = sys_open(path, O_RDONLY);
    CHECK_EQ("with leases-enable 0 a new lease", sys_fcntl((int)ro2, F_SETLEASE, RD), -EINVAL);
    CHECK_EQ("but an existing one is removed", sys_fcntl((int)ro, F_SETLEASE, UN), 0);
    // Back to 1 before the type check, since with 0 the -EINVAL could not be told from the one
    // just tested.
    set_knob("/proc/sys/fs/leases-enable", "1\n");
    CHECK_EQ("a lease type of 3", sys_fcntl((int)ro2, F_SETLEASE, 3), -EINVAL);
    CHECK_EQ("removing a lease that is not there", sys_fcntl((int)ro2, F_SETLEASE, UN), -EAGAIN);
    sys_close((int)ro2);
    sys_close((int)ro);
    long dir = sys_open("/", O_RDONLY);
    CHECK_EQ("a lease on a directory", sys_fcntl((int)dir, F_SETLEASE, RD), -EINVAL);
    sys_close((int)dir);
}

} // namespace

int main(int, char **, char **)
{
    // The handler has to be installed before the first lease is broken, because an unhandled SIGIO
    // ends the process. The final 8 in the call is the signal mask's size in bytes.
    user_sigaction act = {(unsigned long)on_sigio, 0, 0, {0, 0}};
    sys(__NR_rt_sigaction, SIGIO, &act, 0, 8);
    static char old[16];
    long n = user_read_file("/proc/sys/fs/lease-break-time", old, sizeof old);
    CHECK_EQ("lease-break-time starts at 45", n > 0 && !strcmp(old, "45\n"), 1);
    // One second keeps the test short yet is long enough to tell a timed-out break from one the
    // holder answers.
    set_knob("/proc/sys/fs/lease-break-time", "1\n");
    long fd = sys_open(path, O_CREAT | O_RDWR, 0644);
    CHECK("a file to lease", fd >= 0);
    break_to_read((int)fd);
    nonblocking_breaker((int)fd);
    refusals((int)fd);
    set_knob("/proc/sys/fs/lease-break-time", "45\n");
    static char text[256];
    user_read_file("/proc/locks", text, sizeof text);
    CHECK("no lease is left behind", text[0] == 0);
    sys(__NR_unlink, path);
    return check_failures ? 1 : 0;
}
