// Version-1 charge moving: a process that joins a group whose
// move_charge_at_immigrate is set takes the charges of its pages along
// (anonymous pages and swap entries with bit 0, shared-memory file pages
// with bit 1), and a destination that cannot take them all refuses the move.
#include "lib/user.h"
#include "lib/thread.h"

namespace {

constexpr const char *V1 = "/tmp/v1move";
constexpr unsigned long anon_bytes = 1ul << 20;
constexpr unsigned long file_bytes = 512ul << 10;
// The groups' statistics are folded in batches of 32 pages, and either
// side of a move may hold one unfolded.
constexpr long slack = 64 * 4096;

long rd(const char *path, char *buf, unsigned long size) { return user_read_file(path, buf, size); }

long key_of(const char *path, const char *key)
{
    char buf[2048];
    if (rd(path, buf, sizeof(buf)) <= 0)
        return -1;
    const size_t kl = strlen(key);
    for (char *line = buf; *line;) {
        if (!strncmp(line, key, kl) && line[kl] == ' ') {
            long v = 0;
            for (const char *d = line + kl + 1; *d >= '0' && *d <= '9'; d++)
                v = v * 10 + (*d - '0');
            return v;
        }
        char *nl = strchr(line, '\n');
        if (!nl)
            break;
        line = nl + 1;
    }
    return -1;
}

long number_in(const char *path)
{
    char buf[64];
    if (rd(path, buf, sizeof(buf)) <= 0 || buf[0] < '0' || buf[0] > '9')
        return -1;
    long v = 0;
    for (const char *d = buf; *d >= '0' && *d <= '9'; d++)
        v = v * 10 + (*d - '0');
    return v;
}

void num_text(char *out, long v)
{
    char tmp[24];
    int i = 0;
    do {
        tmp[i++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    int j = 0;
    while (i)
        out[j++] = tmp[--i];
    out[j] = 0;
}

void nap_ms(long ms)
{
    struct {
        long sec, nsec;
    } ts = {0, ms * 1000000};
    sys(__NR_nanosleep, &ts, nullptr);
}

void path_of(char *out, const char *group, const char *file)
{
    strcpy(out, V1);
    strcat(out, "/");
    strcat(out, group);
    strcat(out, "/");
    strcat(out, file);
}

struct usage {
    long current, rss, shmem, swap, memsw;
};

usage usage_of(const char *group)
{
    char path[96];
    usage u;
    path_of(path, group, "memory.usage_in_bytes");
    u.current = number_in(path);
    path_of(path, group, "memory.stat");
    u.rss = key_of(path, "rss");
    u.shmem = key_of(path, "shmem");
    u.swap = key_of(path, "swap");
    path_of(path, group, "memory.memsw.usage_in_bytes");
    u.memsw = number_in(path);
    return u;
}

// The child: joins group a, fills 1 MB of anonymous memory and 512 KB of a
// shared memory file, says so and waits to be told to go.
// A child's start: it joins group a and fills 1 MB of anonymous memory.
void join_a_with_anon()
{
    char path[96];
    path_of(path, "a", "cgroup.procs");
    if (user_write_file(path, "0") != 1)
        sys_exit(10);
    const long a = sys(__NR_mmap, 0, anon_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (a < 0 && a > -4096)
        sys_exit(11);
    for (unsigned long off = 0; off < anon_bytes; off += 4096)
        reinterpret_cast<volatile char *>(a)[off] = 1;
}

// Whether the member also maps shared memory. Its swapped pages stay with
// the source when only anonymous charges move, and which of the member's
// pages reclaim sends to swap is not the case's to decide.
bool member_maps_file = true;

[[noreturn]] void member(int ready, int go)
{
    join_a_with_anon();
    if (member_maps_file) {
        const long fd = sys(__NR_memfd_create, "move", 0);
        if (fd < 0 || sys(__NR_ftruncate, fd, file_bytes))
            sys_exit(11);
        const long f = sys(__NR_mmap, 0, file_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (f < 0 && f > -4096)
            sys_exit(12);
        for (unsigned long off = 0; off < file_bytes; off += 4096)
            reinterpret_cast<volatile char *>(f)[off] = 1;
    }
    char c = 1;
    sys_write(ready, &c, 1);
    sys_read(go, &c, 1);
    sys_exit(0);
}

// A process of its own that shares the member's address space: it blocks
// on the member's "go" pipe.
int sharer_wait(void *arg)
{
    char c;
    sys_read(*static_cast<int *>(arg), &c, 1);
    return 0;
}

char sharer_stack[16384] __attribute__((aligned(16)));
volatile u32 sharer_tid;

// The member, but before saying it is ready it starts the sharer and
// passes the sharer's id along; it reaps the sharer before it goes.
[[noreturn]] void member_with_sharer(int ready, int go)
{
    join_a_with_anon();
    static int go_fd;
    go_fd = go;
    const long pid = thread_start(sharer_wait, &go_fd, sharer_stack, sizeof(sharer_stack), &sharer_tid,
                                  user_thread::CLONE_VM | 17 /* SIGCHLD */);
    if (pid <= 0)
        sys_exit(12);
    sys_write(ready, &pid, sizeof(pid));
    char c;
    sys_read(go, &c, 1);
    int status = -1;
    sys_exit(sys_wait4((int)pid, &status, 0, nullptr) == pid && status == 0 ? 0 : 13);
}

struct child {
    long pid;
    int go;
};

bool start_member(child *c)
{
    int ready[2], go[2];
    if (sys(__NR_pipe, ready) || sys(__NR_pipe, go))
        return false;
    c->pid = sys_fork();
    if (c->pid == 0) {
        sys_close(ready[0]);
        sys_close(go[1]);
        member(ready[1], go[0]);
    }
    sys_close(ready[1]);
    sys_close(go[0]);
    c->go = go[1];
    char b = 0;
    const long n = sys_read(ready[0], &b, 1);
    sys_close(ready[0]);
    return n == 1;
}

void end_member(child *c)
{
    sys_close(c->go);
    int status = -1;
    CHECK_EQ("the member ends", sys_wait4((int)c->pid, &status, 0, nullptr), c->pid);
    CHECK_EQ("cleanly", status, 0);
}

long move_to(const char *group, long pid)
{
    char path[96], text[24];
    path_of(path, group, "cgroup.procs");
    num_text(text, pid);
    const long r = user_write_file(path, text);
    return r == (long)strlen(text) ? 0 : r;
}

long rmdir_retry(const char *path)
{
    long r = -EBUSY;
    for (int i = 0; i < 100 && r == -EBUSY; i++) {
        r = sys(__NR_rmdir, path);
        if (r == -EBUSY)
            nap_ms(10);
    }
    return r;
}

bool near(long got, long want)
{
    return got >= want - slack && got <= want + slack;
}

void moves_as_the_setting_says()
{
    struct {
        const char *setting;
        bool anon, file;
    } const cases[] = {
        {"0", false, false},
        {"1", true, false},
        {"2", false, true},
        {"3", true, true},
    };
    for (const auto &c : cases) {
        char dir[64], path[96];
        strcpy(dir, V1);
        strcat(dir, "/b");
        CHECK_EQ("a destination", sys(__NR_mkdir, dir, 0755), 0);
        path_of(path, "b", "memory.move_charge_at_immigrate");
        CHECK_EQ("its setting", user_write_file(path, c.setting), 1);
        child m;
        CHECK("a member with its pages in a", start_member(&m));
        const usage a0 = usage_of("a"), b0 = usage_of("b");
        CHECK("a holds them", a0.rss >= (long)anon_bytes - slack && a0.shmem >= (long)file_bytes - slack);
        CHECK_EQ("the move is taken", move_to("b", m.pid), 0);
        const usage a1 = usage_of("a"), b1 = usage_of("b");
        const long anon = c.anon ? (long)anon_bytes : 0, file = c.file ? (long)file_bytes : 0;
        const bool ok = near(b1.rss - b0.rss, anon) && near(a0.rss - a1.rss, anon) &&
                        near(b1.shmem - b0.shmem, file) && near(a0.shmem - a1.shmem, file) &&
                        near(b1.current - b0.current, anon + file) && near(a0.current - a1.current, anon + file);
        if (!ok)
            printf("  setting %s: a %ld/%ld/%ld -> %ld/%ld/%ld, b %ld/%ld/%ld -> %ld/%ld/%ld\n", c.setting,
                   a0.current, a0.rss, a0.shmem, a1.current, a1.rss, a1.shmem, b0.current, b0.rss, b0.shmem,
                   b1.current, b1.rss, b1.shmem);
        CHECK("the charges and statistics that move are those the setting names", ok);
        end_member(&m);
        CHECK_EQ("the destination goes", rmdir_retry(dir), 0);
    }
}

// Only the owner of an address space takes its charges along: a process
// that merely shares the member's moves alone.
void a_sharer_moves_no_charges()
{
    char dir[64], path[96];
    strcpy(dir, V1);
    strcat(dir, "/b");
    CHECK_EQ("a destination", sys(__NR_mkdir, dir, 0755), 0);
    path_of(path, "b", "memory.move_charge_at_immigrate");
    CHECK_EQ("moving every charge", user_write_file(path, "3"), 1);
    int ready[2], go[2];
    CHECK_EQ("pipes", sys(__NR_pipe, ready) | sys(__NR_pipe, go), 0);
    const long member = sys_fork();
    if (member == 0) {
        sys_close(ready[0]);
        sys_close(go[1]);
        member_with_sharer(ready[1], go[0]);
    }
    sys_close(ready[1]);
    sys_close(go[0]);
    long sharer = 0;
    CHECK_EQ("the sharer's id", sys_read(ready[0], &sharer, sizeof(sharer)), (long)sizeof(sharer));
    sys_close(ready[0]);
    const usage a0 = usage_of("a"), b0 = usage_of("b");
    CHECK("a holds the member's pages", a0.rss >= (long)anon_bytes - slack);
    CHECK_EQ("the sharer's move is taken", move_to("b", sharer), 0);
    const usage a1 = usage_of("a"), b1 = usage_of("b");
    const bool ok = near(a1.current, a0.current) && near(a1.rss, a0.rss) && near(b1.current - b0.current, 0) &&
                    near(b1.rss - b0.rss, 0);
    if (!ok)
        printf("  a %ld/%ld -> %ld/%ld, b %ld/%ld -> %ld/%ld\n", a0.current, a0.rss, a1.current, a1.rss, b0.current,
               b0.rss, b1.current, b1.rss);
    CHECK("the charges stay with the owner's group", ok);
    char procs[256], pid[24];
    path_of(path, "b", "cgroup.procs");
    num_text(pid, sharer);
    CHECK("the sharer itself moved", rd(path, procs, sizeof(procs)) > 0 && strstr(procs, pid));
    sys_close(go[1]);
    int status = -1;
    CHECK_EQ("the member ends", sys_wait4((int)member, &status, 0, nullptr), member);
    CHECK_EQ("after reaping the sharer", status, 0);
    CHECK_EQ("the destination goes", rmdir_retry(dir), 0);
}

// cgroup.event_control: "<eventfd> <control fd> [args]" ties an eventfd to
// a control file of the same group; a usage threshold signals when the
// usage crosses it; closing the eventfd removes the event.
long control(int ctl, long efd, long cfd, const char *args)
{
    char text[64], n[24];
    num_text(n, efd);
    strcpy(text, n);
    strcat(text, " ");
    num_text(n, cfd);
    strcat(text, n);
    if (args) {
        strcat(text, " ");
        strcat(text, args);
    }
    const long r = sys_write(ctl, text, strlen(text));
    return r == (long)strlen(text) ? 0 : r;
}

long open_in(const char *group, const char *file, int flags)
{
    char path[96];
    path_of(path, group, file);
    return sys_open(path, flags);
}

void event_registration()
{
    const long ctl = open_in("a", "cgroup.event_control", 1 /* O_WRONLY */);
    const long usage = open_in("a", "memory.usage_in_bytes", 0);
    const long oom = open_in("a", "memory.oom_control", 0);
    const long pressure = open_in("a", "memory.pressure_level", 0);
    const long stat = open_in("a", "memory.stat", 0);
    const long efd = sys_eventfd2(0, 0x800 /* EFD_NONBLOCK */);
    CHECK("the files and an eventfd", ctl >= 0 && usage >= 0 && oom >= 0 && pressure >= 0 && stat >= 0 && efd >= 0);
    CHECK_EQ("\"5x6\" is refused", sys_write((int)ctl, "5x6", 3), -EINVAL);
    CHECK_EQ("a control file that takes no events", control((int)ctl, efd, stat, nullptr), -EINVAL);
    CHECK_EQ("a descriptor that is not an eventfd", control((int)ctl, stat, usage, "1M"), -EINVAL);
    CHECK_EQ("a closed descriptor", control((int)ctl, 900, usage, "1M"), -EBADF);
    CHECK_EQ("a bad threshold", control((int)ctl, efd, usage, "1Q"), -EINVAL);
    CHECK_EQ("a bad pressure level", control((int)ctl, efd, pressure, "sometimes"), -EINVAL);
    CHECK_EQ("an out-of-memory listener", control((int)ctl, efd, oom, nullptr), 0);
    CHECK_EQ("a pressure listener", control((int)ctl, efd, pressure, "low,hierarchy"), 0);
    CHECK_EQ("a 1 MB threshold", control((int)ctl, efd, usage, "1M"), 0);
    u64 count = 0;
    CHECK_EQ("nothing signalled yet", sys_read((int)efd, &count, 8), -EAGAIN);
    // The member's 1.5 MB takes the usage over the threshold.
    child m;
    CHECK("a member with its pages in a", start_member(&m));
    CHECK_EQ("the crossing upwards was signalled", sys_read((int)efd, &count, 8), 8);
    end_member(&m);
    CHECK_EQ("and the one downwards", sys_read((int)efd, &count, 8), 8);
    // Closing the eventfd removes its three events, each with one last
    // signal; the group can then go.
    sys_close((int)efd);
    const long files[] = {ctl, usage, oom, pressure, stat};
    for (long fd : files)
        sys_close((int)fd);
}

// A destination limited to 512 KB cannot be charged for the member's
// 1.5 MB: the move is refused, the member stays, and nothing stays charged
// to the destination.
void a_full_destination_refuses()
{
    char dir[64], path[96];
    strcpy(dir, V1);
    strcat(dir, "/b");
    CHECK_EQ("a destination", sys(__NR_mkdir, dir, 0755), 0);
    path_of(path, "b", "memory.move_charge_at_immigrate");
    CHECK_EQ("moving anonymous charges", user_write_file(path, "1"), 1);
    path_of(path, "b", "memory.limit_in_bytes");
    CHECK_EQ("a 512 KB limit", user_write_file(path, "512K"), 4);
    child m;
    CHECK("a member", start_member(&m));
    const usage a0 = usage_of("a");
    CHECK_EQ("the move is refused", move_to("b", m.pid), -ENOMEM);
    const usage a1 = usage_of("a"), b1 = usage_of("b");
    CHECK("the source keeps its charges", near(a1.current, a0.current) && near(a1.rss, a0.rss));
    CHECK_EQ("the destination was charged nothing that stays", b1.current, 0);
    char procs[256];
    path_of(path, "a", "cgroup.procs");
    char pid[24];
    num_text(pid, m.pid);
    CHECK("the member is still in a", rd(path, procs, sizeof(procs)) > 0 && strstr(procs, pid));
    path_of(path, "b", "memory.failcnt");
    CHECK("the limit was met", number_in(path) > 0);
    end_member(&m);
    CHECK_EQ("the destination goes", rmdir_retry(dir), 0);
}

// With a swap area: a member of a group limited to 512 KB has part of its
// 1 MB out in swap; moving it with bit 0 set moves the entries' ownership
// too, and their memory+swap charge with it.
void swap_entries_move()
{
    const bool mounted = !sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    const long dev = user_dev_of("/sys/block/ktd0/dev");
    if (mounted)
        sys(__NR_umount2, "/sys", 0);
    if (dev < 0 || (sys(__NR_mknod, "/dev/ktd0", 060600, dev) && !path_exists("/dev/ktd0"))) {
        printf("memcg_move: no swap disk, swap entries not tried\n");
        return;
    }
    CHECK_EQ("swap on", sys(__NR_swapon, "/dev/ktd0", 0), 0);
    char path[96], dir[64];
    path_of(path, "a", "memory.limit_in_bytes");
    CHECK_EQ("a 512 KB limit on the source", user_write_file(path, "512K"), 4);
    strcpy(dir, V1);
    strcat(dir, "/b");
    CHECK_EQ("a destination", sys(__NR_mkdir, dir, 0755), 0);
    path_of(path, "b", "memory.move_charge_at_immigrate");
    CHECK_EQ("moving anonymous charges", user_write_file(path, "1"), 1);
    child m;
    // Anonymous memory only: all the swap it has then moves with it.
    member_maps_file = false;
    CHECK("a member", start_member(&m));
    member_maps_file = true;
    const usage a0 = usage_of("a"), b0 = usage_of("b");
    CHECK("part of it is out in swap", a0.swap >= 256l << 10);
    CHECK_EQ("the move is taken", move_to("b", m.pid), 0);
    const usage a1 = usage_of("a"), b1 = usage_of("b");
    const bool ok = near(b1.swap - b0.swap, a0.swap) && near(a1.swap, 0) &&
                    near(b1.memsw - b0.memsw, a0.memsw - a1.memsw) && a0.memsw - a1.memsw >= (long)anon_bytes - slack;
    if (!ok)
        printf("  a swap %ld -> %ld memsw %ld -> %ld, b swap %ld -> %ld memsw %ld -> %ld\n", a0.swap, a1.swap, a0.memsw,
               a1.memsw, b0.swap, b1.swap, b0.memsw, b1.memsw);
    CHECK("the swap entries' owner moves with the pages", ok);
    end_member(&m);
    CHECK_EQ("the destination goes", rmdir_retry(dir), 0);
    path_of(path, "a", "memory.limit_in_bytes");
    CHECK_EQ("the source's limit lifted", user_write_file(path, "-1"), 2);
    CHECK_EQ("swap off", sys(115, "/dev/ktd0"), 0);
}

} // namespace

int main(int, char **, char **)
{
    sys(__NR_mkdir, "/tmp", 0755);
    CHECK_EQ("the mount point", sys(__NR_mkdir, V1, 0755), 0);
    long r = -EBUSY;
    for (int i = 0; i < 300 && r == -EBUSY; i++) {
        r = sys(__NR_mount, "none", V1, "cgroup", 0, "memory");
        if (r == -EBUSY)
            nap_ms(10);
    }
    CHECK_EQ("a v1 memory hierarchy", r, 0);
    if (r)
        return 0;
    char dir[64];
    strcpy(dir, V1);
    strcat(dir, "/a");
    CHECK_EQ("the source", sys(__NR_mkdir, dir, 0755), 0);
    moves_as_the_setting_says();
    a_sharer_moves_no_charges();
    event_registration();
    a_full_destination_refuses();
    swap_entries_move();
    CHECK_EQ("the source goes", rmdir_retry(dir), 0);
    CHECK_EQ("the hierarchy unmounts", sys(__NR_umount2, V1, 0), 0);
    sys(__NR_rmdir, V1);
    return 0;
}
