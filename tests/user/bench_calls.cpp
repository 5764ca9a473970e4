// Figures of the user boundary, booted as process 1 under -icount (one
// instruction a nanosecond, a time-base tick every 2.5): loops timed with
// the time base, less an empty loop, printed as "bench: user ..." lines;
// then the machine restarts.
#include "lib/user.h"
#include "lib/keys.h"
#include <morvu/io_uring.h>

namespace {

inline u32 tb()
{
    u32 v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

// Instructions per pass of a loop of n passes, less the empty loop's.
template <typename F> unsigned long per_pass(unsigned n, u32 empty_ticks, F body)
{
    const u32 t0 = tb();
    for (unsigned i = 0; i < n; i++)
        body();
    const u32 ticks = tb() - t0;
    const u32 net = ticks > empty_ticks ? ticks - empty_ticks : 0;
    return (unsigned long)net * 5 / 2 / n;
}

// The processor time this thread has had, in nanoseconds (an instruction
// each under -icount); interrupts taken in it count as its own.
u64 own_ns()
{
    constexpr long CLOCK_THREAD_CPUTIME_ID = 3;
    s64 ts[2] = {};
    (void)sys(__NR_clock_gettime64, CLOCK_THREAD_CPUTIME_ID, ts);
    return (u64)ts[0] * 1000000000u + (u64)ts[1];
}

// per_pass for a figure that must be its loop's alone: when other tasks ran
// long inside the window (a work item, a helper process), the figure counts
// their work too, and a note line says so.
template <typename F> unsigned long own_per_pass(const char *what, unsigned n, u32 empty_ticks, F body)
{
    constexpr u64 LENT_LIMIT = 50000;
    const u64 own0 = own_ns();
    const u32 t0 = tb();
    const unsigned long per = per_pass(n, empty_ticks, body);
    const u64 window = (u64)(tb() - t0) * 5 / 2;
    const u64 own = own_ns() - own0;
    if (window > own + LENT_LIMIT)
        printf("bench: user note: the %s window lent %llu instructions to other tasks\n", what,
               (unsigned long long)(window - own));
    return per;
}

// Two calls made in turn n times, each stamped on its own: instructions
// per call of each, so a pair's figure splits by stage. The stamps cost a
// few instructions of their own, left in.
template <typename A, typename B>
void per_call_of_pair(unsigned n, unsigned long *first, unsigned long *second, A a, B b)
{
    u32 ta = 0, tb_ = 0;
    for (unsigned i = 0; i < n; i++) {
        const u32 t0 = tb();
        a();
        const u32 t1 = tb();
        b();
        const u32 t2 = tb();
        ta += t1 - t0;
        tb_ += t2 - t1;
    }
    *first = (unsigned long)ta * 5 / 2 / n;
    *second = (unsigned long)tb_ * 5 / 2 / n;
}

u32 empty_loop(unsigned n)
{
    const u32 t0 = tb();
    for (unsigned i = 0; i < n; i++)
        asm volatile("" ::: "memory");
    return tb() - t0;
}

// A call with its number only. The library's stub loads all six argument
// registers, which is the loop's cost, not the call's; this one is the
// four instructions of a bare stub (number, sc, the error test and its
// negation), so a pass is the kernel's path plus those four.
template <long NR> inline long bare_call()
{
    register long r0 asm("r0") = NR;
    register long r3 asm("r3");
    asm volatile("sc\n\t"
                 "bns+ 1f\n\t"
                 "neg %1, %1\n"
                 "1:"
                 : "+r"(r0), "=r"(r3)
                 :
                 : "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "xer", "memory");
    return r3;
}

struct ts32 {
    s32 sec, nsec;
};

volatile int handled;
void handler(int) { handled = handled + 1; }

// The event calls: epoll over a ready pipe, an event counter, an inotify
// record from a write, an uncontended record lock, a 64 KB splice through a
// pipe, and one asynchronous 4 KB read (the table takes the copies these two
// make away, as the kernel's own 4 KB memcpy measures them).
void event_figures(u32 empty)
{
    constexpr unsigned N = 1000, BIG = 50;
    constexpr int O_CREAT = 0100, O_TRUNC = 01000;
    int p[2];
    sys(__NR_pipe, p);
    char byte = 0;
    sys_write(p[1], &byte, 1);
    const long ep = sys_epoll_create1(0);
    epoll_event32 ev = {1, 0, 7};
    sys_epoll_ctl((int)ep, 1, p[0], &ev);
    epoll_event32 out[4];
    const unsigned long epoll_ready = per_pass(N, empty, [&] { sys_epoll_wait((int)ep, out, 4, 0); });
    // The same call on a set with nothing in it: entry, exit and the
    // instance's checks, without the poll of a file and the copy-out.
    const long ep_empty = sys_epoll_create1(0);
    const unsigned long epoll_empty = per_pass(N, empty, [&] { sys_epoll_wait((int)ep_empty, out, 4, 0); });
    sys_close((int)ep_empty);
    // A pipe write that wakes the item (then the read that empties it),
    // less the same pair on an unwatched pipe.
    sys_read(p[0], &byte, 1);
    int q[2];
    sys(__NR_pipe, q);
    const unsigned long watched = per_pass(N, empty, [&] {
        sys_write(p[1], &byte, 1);
        sys_read(p[0], &byte, 1);
    });
    const unsigned long unwatched = per_pass(N, empty, [&] {
        sys_write(q[1], &byte, 1);
        sys_read(q[0], &byte, 1);
    });
    sys_close((int)ep);
    const int fds[] = {p[0], p[1], q[0], q[1]};
    for (int fd : fds)
        sys_close(fd);
    const long efd = sys_eventfd2(0, 0);
    unsigned long long one = 1, got = 0;
    const unsigned long eventfd_rw = per_pass(N, empty, [&] {
        sys_write((int)efd, &one, 8);
        sys_read((int)efd, &got, 8);
    });
    unsigned long eventfd_w = 0, eventfd_r = 0;
    per_call_of_pair(N, &eventfd_w, &eventfd_r, [&] { sys_write((int)efd, &one, 8); },
                     [&] { sys_read((int)efd, &got, 8); });
    sys_close((int)efd);
    printf("bench: user epoll_wait of one ready pipe %lu, epoll wake-up from a pipe write %ld "
           "(write+read %lu watched, %lu not), eventfd write+read %lu instructions\n",
           epoll_ready, (long)watched - (long)unwatched, watched, unwatched, eventfd_rw);
    printf("bench: user stages: epoll_wait of an empty set %lu; eventfd write %lu, read %lu instructions\n",
           epoll_empty, eventfd_w, eventfd_r);

    // 1-byte writes to two watched tmpfs files in turn, so that no record
    // merges with the one before it, against the same writes unwatched.
    const long f = sys_open("/bench-events", O_CREAT | O_TRUNC | O_RDWR, 0644);
    const long g = sys_open("/bench-events-2", O_CREAT | O_TRUNC | O_RDWR, 0644);
    auto two_writes = [&] {
        sys(__NR_pwrite64, f, &byte, 1, 0, 0, 0);
        sys(__NR_pwrite64, g, &byte, 1, 0, 0, 0);
    };
    const unsigned long plain_writes = per_pass(N, empty, two_writes);
    // Watches that want only IN_ACCESS: the write finds the marks and
    // turns away, the stage before a record is built.
    const long idle = sys_inotify_init1(0);
    sys_inotify_add_watch((int)idle, "/bench-events", 1);
    sys_inotify_add_watch((int)idle, "/bench-events-2", 1);
    const unsigned long uninterested_writes = per_pass(N, empty, two_writes);
    sys_close((int)idle);
    const long in = sys_inotify_init1(0);
    sys_inotify_add_watch((int)in, "/bench-events", 2);
    sys_inotify_add_watch((int)in, "/bench-events-2", 2);
    const unsigned long watched_writes = per_pass(N, empty, two_writes);
    sys_close((int)in);
    sys_close((int)g);
    struct {
        short type, whence;
        u32 pad;
        long long start, len;
        int pid;
        u32 pad2;
    } wr = {1, 0, 0, 0, 100, 0, 0}, un = {2, 0, 0, 0, 100, 0, 0};
    const unsigned long setlk_pair = per_pass(N, empty, [&] {
        sys_fcntl((int)f, 13, (long)&wr);
        sys_fcntl((int)f, 13, (long)&un);
    });
    unsigned long setlk_lock = 0, setlk_unlock = 0;
    per_call_of_pair(N, &setlk_lock, &setlk_unlock, [&] { sys_fcntl((int)f, 13, (long)&wr); },
                     [&] { sys_fcntl((int)f, 13, (long)&un); });
    printf("bench: user inotify record queued from a tmpfs write %ld (two 1-byte pwrites %lu, watched %lu), "
           "F_SETLK uncontended %lu (lock+unlock %lu) instructions\n",
           ((long)watched_writes - (long)plain_writes) / 2, plain_writes, watched_writes, setlk_pair / 2, setlk_pair);
    printf("bench: user stages: inotify marks found, no interest %ld; F_SETLK lock %lu, unlock %lu instructions\n",
           ((long)uninterested_writes - (long)plain_writes) / 2, setlk_lock, setlk_unlock);

    // 64 KB file to pipe to file: the file's pages enter the pipe by
    // reference and the write to the second file copies them once. A pass
    // that moves less than the whole 64 KB either way measures something
    // else, so then no figure is printed.
    static char big[65536];
    memset(big, 'x', sizeof big);
    sys(__NR_ftruncate, f, 0);
    sys(__NR_pwrite64, f, big, sizeof big, 0, 0, 0);
    const long dst = sys_open("/bench-events-out", O_CREAT | O_TRUNC | O_RDWR, 0644);
    int sp[2];
    sys(__NR_pipe, sp);
    sys_fcntl(sp[1], 1031, 65536); // F_SETPIPE_SZ: the whole 64 KB in one pass
    unsigned whole_moves = 0;
    // One pass untimed: the timed ones rewrite the destination's cached
    // pages, as the stamped calls and the trace below do, instead of
    // sharing out the first pass's growth of the file.
    {
        long long off = 0, doff = 0;
        sys_splice((int)f, &off, sp[1], nullptr, 65536, 0);
        sys_splice(sp[0], nullptr, (int)dst, &doff, 65536, 0);
    }
    const unsigned long splice64 = per_pass(BIG, empty * BIG / N, [&] {
        long long off = 0, doff = 0;
        whole_moves += sys_splice((int)f, &off, sp[1], nullptr, 65536, 0) == 65536;
        whole_moves += sys_splice(sp[0], nullptr, (int)dst, &doff, 65536, 0) == 65536;
    });
    unsigned long splice_in = 0, splice_out = 0;
    {
        long long off = 0, doff = 0;
        per_call_of_pair(BIG, &splice_in, &splice_out,
                         [&] {
                             off = 0;
                             sys_splice((int)f, &off, sp[1], nullptr, 65536, 0);
                         },
                         [&] {
                             doff = 0;
                             sys_splice(sp[0], nullptr, (int)dst, &doff, 65536, 0);
                         });
    }
    static char copy[4096];
    sys_close(sp[0]);
    sys_close(sp[1]);
    sys_close((int)dst);

    // One 4 KB read from the tmpfs file through a context.
    unsigned long ctx = 0;
    sys_io_setup(8, &ctx);
    struct {
        u64 data;
        u32 rw_flags, key;
        u16 opcode;
        s16 reqprio;
        u32 fildes;
        u64 buf, nbytes;
        s64 offset;
        u64 reserved2;
        u32 flags, resfd;
    } cb = {};
    cb.fildes = (u32)f;
    cb.buf = (u64)(unsigned long)copy;
    cb.nbytes = 4096;
    void *cbs[1] = {&cb};
    static u64 events[4 * 4];
    const unsigned long aio_read = per_pass(N, empty, [&] {
        sys_io_submit(ctx, 1, cbs);
        sys_io_getevents(ctx, 1, 4, events, nullptr);
    });
    unsigned long aio_submit = 0, aio_reap = 0;
    per_call_of_pair(N, &aio_submit, &aio_reap, [&] { sys_io_submit(ctx, 1, cbs); },
                     [&] { sys_io_getevents(ctx, 1, 4, events, nullptr); });
    const unsigned long pread4k = per_pass(N, empty, [&] { sys(__NR_pread64, f, copy, 4096, 0, 0, 0); });
    sys_io_destroy(ctx);
    sys_close((int)f);
    if (whole_moves == 2 * BIG)
        printf("bench: user splice 64 KB file to pipe to file %lu, io_submit+io_getevents of one 4 KB read %lu, "
               "pread of 4 KB %lu instructions\n",
               splice64, aio_read, pread4k);
    else
        printf("bench: user splice 64 KB file to pipe to file moved short (%u of %u whole), "
               "io_submit+io_getevents of one 4 KB read %lu, pread of 4 KB %lu instructions\n",
               whole_moves, 2 * BIG, aio_read, pread4k);
    printf("bench: user stages: splice 64 KB file to pipe %lu, pipe to file %lu; io_submit %lu, io_getevents %lu "
           "instructions\n",
           splice_in, splice_out, aio_submit, aio_reap);
}

// seccomp in a child, so that process 1 stays unfiltered: getpid under a
// four-instruction allow filter against plain, then a user-notification
// round trip (call, receive, send, return) timed in a grandchild while
// the child supervises.
struct bpf_insn_rec {
    u16 code;
    u8 jt, jf;
    u32 k;
};
struct bpf_prog_rec {
    u16 len, pad;
    const bpf_insn_rec *filter;
};
struct notif_rec {
    u64 id;
    u32 pid, flags;
    s32 nr;
    u32 arch;
    u64 ip, args[6];
};
struct notif_resp_rec {
    u64 id;
    s64 val;
    s32 error;
    u32 flags;
};

void seccomp_figures(u32 empty, unsigned n)
{
    constexpr u32 RET_ALLOW = 0x7fff0000, RET_USER_NOTIF = 0x7fc00000;
    constexpr unsigned long RECV = 0xc0502100, SEND = 0xc0182101;
    constexpr unsigned ROUNDS = 100;
    const long child = sys_fork();
    if (child != 0) {
        sys_wait4((int)child, nullptr, 0, nullptr);
        return;
    }
    const unsigned long plain = per_pass(n, empty, [] { sys(__NR_getpid); });
    sys(__NR_prctl, 38 /* no new privileges */, 1, 0, 0, 0);
    const bpf_insn_rec allow[] = {{0x20, 0, 0, 0}, {0x15, 0, 1, __NR_getpid}, {0x06, 0, 0, RET_ALLOW},
                                  {0x06, 0, 0, RET_ALLOW}};
    const bpf_prog_rec fa = {4, 0, allow};
    const long attached = sys(__NR_seccomp, 1, 0, &fa);
    const unsigned long filtered = per_pass(n, empty, [] { sys(__NR_getpid); });
    const bpf_insn_rec notify[] = {{0x20, 0, 0, 0}, {0x15, 0, 1, __NR_getppid}, {0x06, 0, 0, RET_USER_NOTIF},
                                   {0x06, 0, 0, RET_ALLOW}};
    const bpf_prog_rec fn = {4, 0, notify};
    const long listener = sys(__NR_seccomp, 1, 8 /* new listener */, &fn);
    const long target = listener >= 0 ? sys_fork() : -1;
    if (target == 0) {
        sys_close((int)listener);
        const unsigned long trip = per_pass(ROUNDS, empty * ROUNDS / n, [] { sys(__NR_getppid); });
        printf("bench: user seccomp notification round trip %lu instructions\n", trip);
        sys_exit(0);
    }
    unsigned answered = 0;
    for (unsigned i = 0; target > 0 && i < ROUNDS; i++) {
        notif_rec got = {};
        if (sys(__NR_ioctl, listener, RECV, &got) != 0)
            break;
        const notif_resp_rec r = {got.id, 0, 0, 0};
        answered += sys(__NR_ioctl, listener, SEND, &r) == 0;
    }
    if (target > 0)
        sys_wait4((int)target, nullptr, 0, nullptr);
    printf("bench: user getpid under a 4-instruction allow filter %lu more than plain %lu instructions "
           "(attached %ld, answered %u)\n",
           filtered > plain ? filtered - plain : 0, plain, attached, answered);
    sys_exit(0);
}

} // namespace

// bpf(2) command 1 on a present 4-byte key of a 64-entry hash map and of
// an array, from call to return.
void bpf_lookup_figures(u32 empty, unsigned n)
{
    alignas(8) static unsigned char rec[120];
    auto be32 = [](unsigned char *p, unsigned v) {
        p[0] = (unsigned char)(v >> 24), p[1] = (unsigned char)(v >> 16), p[2] = (unsigned char)(v >> 8),
        p[3] = (unsigned char)v;
    };
    static unsigned key = 7;
    static unsigned long long value = 1;
    long fds[2];
    const unsigned types[2] = {1, 2};
    for (int i = 0; i < 2; i++) {
        memset(rec, 0, sizeof(rec));
        be32(rec, types[i]);
        be32(rec + 4, 4);
        be32(rec + 8, 8);
        be32(rec + 12, 64);
        fds[i] = sys(__NR_bpf, 0, rec, 120);
        memset(rec, 0, sizeof(rec));
        be32(rec, (unsigned)fds[i]);
        be32(rec + 12, (unsigned)(unsigned long)&key);
        be32(rec + 20, (unsigned)(unsigned long)&value);
        sys(__NR_bpf, 2, rec, 32);
    }
    unsigned long per[2];
    for (int i = 0; i < 2; i++) {
        be32(rec, (unsigned)fds[i]);
        per[i] = per_pass(n, empty, [] { sys(__NR_bpf, 1, rec, 32); });
        sys_close((int)fds[i]);
    }
    printf("bench: user bpf map lookup of a 4-byte key, hash %lu, array %lu instructions (descriptors %ld %ld)\n",
           per[0], per[1], fds[0], fds[1]);
}

// bpf(2) command 5 of a two-instruction socket filter ("r0 = 0; exit"),
// from call to descriptor, and the close that follows, each stamped.
void bpf_load_figures()
{
    static const unsigned insns[4] = {0xb7000000, 0, 0x95000000, 0};
    alignas(8) static unsigned char rec[120];
    auto be32 = [](unsigned char *p, unsigned v) {
        p[0] = (unsigned char)(v >> 24), p[1] = (unsigned char)(v >> 16), p[2] = (unsigned char)(v >> 8),
        p[3] = (unsigned char)v;
    };
    be32(rec, 1);
    be32(rec + 4, 2);
    be32(rec + 12, (unsigned)(unsigned long)insns);
    static long fd = -1;
    unsigned long load = 0, close = 0;
    per_call_of_pair(16, &load, &close, [] { fd = sys(__NR_bpf, 5, rec, 120); }, [] { sys_close((int)fd); });
    printf("bench: user bpf load of a 2-insn socket filter %lu, close %lu instructions (descriptor %ld)\n", load,
           close, fd);
}

// Two naps: with the processor idle, the work the figures before left to
// other tasks and to callbacks after a grace period (the frees of the
// files they closed, say) runs now, outside any figure's window.
void settle()
{
    const long nap[2] = {0, 10 * 1000 * 1000};
    (void)sys(__NR_nanosleep, nap, 0);
    (void)sys(__NR_nanosleep, nap, 0);
}

// The keys root owns, from its line of /proc/key-users ("uid: usage
// keys/instantiated ..."); -1 when that cannot be read.
long root_owned_keys()
{
    static char text[1024];
    if (user_read_file("/proc/key-users", text, sizeof text) <= 0)
        return -1;
    for (const char *line = text; *line;) {
        const char *p = line;
        while (*p == ' ')
            p++;
        if (p[0] == '0' && p[1] == ':') {
            p += 2;
            while (*p == ' ')
                p++;
            while (*p >= '0' && *p <= '9')
                p++;
            while (*p == ' ')
                p++;
            if (*p < '0' || *p > '9')
                return -1;
            long keys = 0;
            while (*p >= '0' && *p <= '9')
                keys = keys * 10 + (*p++ - '0');
            return keys;
        }
        const char *end = strchr(line, '\n');
        if (!end)
            break;
        line = end + 1;
    }
    return -1;
}

// A cleared keyring's keys are freed by the key collector's work item
// after a grace period, at some later tick (about 450 instructions a key):
// nap until it has freed them, so that work is not charged to whichever
// figure's window the tick lands in.
void wait_for_key_collector(long keys_before)
{
    const long nap[2] = {0, 10 * 1000 * 1000};
    long keys = root_owned_keys();
    for (unsigned i = 0; i < 100 && keys > keys_before; i++) {
        (void)sys(__NR_nanosleep, nap, 0);
        keys = root_owned_keys();
    }
    if (keys_before < 0 || keys < 0 || keys > keys_before)
        printf("bench: user note: the key collector was not seen done (keys %ld, before %ld)\n", keys,
               keys_before);
    settle();
}

// Keys in a possessed session keyring of 1,000 "user" keys: add_key of
// each 16-byte key (averaged over the keyring's growth) and keyctl search
// for one; then finit_module of mod_hello and its removal, each stamped.
void keys_and_modules_figures(u32 empty, unsigned n)
{
    keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
    settle();
    const long keys_before = root_owned_keys();
    static char descs[1000][16];
    for (unsigned i = 0; i < 1000; i++)
        snprintf(descs[i], sizeof descs[i], "key-%010u", i);
    unsigned next = 0;
    long added = 0;
    const unsigned long add = own_per_pass("add_key", 1000, empty * 1000 / n, [&] {
        added += add_key("user", descs[next++], "0123456789abcdef", 16, KEY_SPEC_SESSION) > 0;
    });
    long found = 0;
    const unsigned long search = own_per_pass("keyctl search", n, empty, [&] {
        found += keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION, (long)"user", (long)"key-0000000500", 0) > 0;
    });
    printf("bench: user add_key of a 16-byte user key into a keyring of up to 1000 %lu, keyctl search of it %lu "
           "instructions (added %ld, found %ld)\n",
           add, search, added, found);
    keyctl(KEYCTL_CLEAR, KEY_SPEC_SESSION);
    wait_for_key_collector(keys_before);
    constexpr unsigned LOADS = 10;
    unsigned long load = 0, unload = 0;
    long loaded = 0;
    per_call_of_pair(
        LOADS, &load, &unload,
        [&] {
            const long fd = sys_open("/lib/modules/test/mod_hello.ko", O_RDONLY);
            loaded += sys(__NR_finit_module, fd, "count=3 who=bench", 0) == 0;
            sys_close((int)fd);
        },
        [] { sys(__NR_delete_module, "mod_hello", 04000); });
    printf("bench: user finit_module of mod_hello with open and close %lu, delete_module %lu instructions "
           "(loaded %ld)\n",
           load, unload, loaded);
    // Each load and unload queued a uevent helper without waiting for it
    // (about 20,000 instructions each): those start from a work item at a
    // later tick, so let them run and exit now.
    settle();
}

// A 64-byte datagram sent and received on the test family (family 44,
// test image only): that image's boot prints this figure alone.
bool datagram_figure(u32 empty)
{
    constexpr unsigned N = 1000;
    int sv[2];
    if (sys(__NR_socketpair, 44, 2, 0, sv))
        return false;
    static char out[64], in[64];
    const unsigned long pair = per_pass(N, empty, [&] {
        sys(__NR_sendto, sv[0], out, 64, 0, 0, 0);
        sys(__NR_recvfrom, sv[1], in, 64, 0, 0, 0);
    });
    unsigned long send = 0, recv = 0;
    per_call_of_pair(N, &send, &recv, [&] { sys(__NR_sendto, sv[0], out, 64, 0, 0, 0); },
                     [&] { sys(__NR_recvfrom, sv[1], in, 64, 0, 0, 0); });
    printf("bench: user datagram 64-byte send+recv on the test family %lu (send %lu, recv %lu) instructions\n",
           pair, send, recv);
    sys_close(sv[0]);
    sys_close(sv[1]);
    return true;
}

// RTC_RD_TIME on rtc0 from the system call's entry to its return; only the
// test image has a clock (its soft one).
void rtc_figure(u32 empty)
{
    constexpr unsigned N = 1000;
    if (sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0))
        return;
    const long dev = user_dev_of("/sys/class/rtc/rtc0/dev");
    (void)sys(__NR_umount2, "/sys", 0);
    constexpr long S_IFCHR = 0020000;
    if (dev <= 0 || sys(__NR_mknod, "/dev/bench-rtc0", S_IFCHR | 0600, dev))
        return;
    const long fd = sys_open("/dev/bench-rtc0", O_RDONLY);
    (void)sys(__NR_unlink, "/dev/bench-rtc0");
    if (fd < 0)
        return;
    static s32 tm[9];
    long bad = 0;
    const unsigned long per = per_pass(N, empty, [&] { bad |= sys(__NR_ioctl, fd, 0x40247009, tm); });
    sys_close((int)fd);
    if (!bad)
        printf("bench: user RTC_RD_TIME on rtc0 %lu instructions\n", per);
}

// The figures that need the test image: it prints these alone.
bool test_image_figures(u32 empty)
{
    if (!datagram_figure(empty))
        return false;
    rtc_figure(empty);
    return true;
}

// System V and POSIX queue figures: one uncontended semop, a 64-byte
// message sent and received by one process each way, and a one-page
// segment attached and detached.
void ipc_figures(u32 empty, unsigned n)
{
    struct {
        u16 num;
        s16 op;
        s16 flg;
    } const inc = {0, 1, 0};
    const long sem = sys(__NR_semget, 0, 1, 0600);
    const unsigned long semop =
        own_per_pass("semop", n, empty, [&] { sys(__NR_semtimedop_time64, sem, &inc, 1, nullptr); });
    sys(__NR_semctl, sem, 0, 0, 0);
    struct {
        s32 type;
        char text[64];
    } msg = {1, {}};
    const long q = sys(__NR_msgget, 0, 0600);
    const unsigned long msg_pair = own_per_pass("msgsnd+msgrcv", n, empty, [&] {
        sys(__NR_msgsnd, q, &msg, 64, 0);
        sys(__NR_msgrcv, q, &msg, 64, 0, 0);
    });
    sys(__NR_msgctl, q, 0, nullptr);
    struct {
        s32 flags, maxmsg, msgsize, curmsgs, reserved[4];
    } const attr = {0, 4, 64, 0, {}};
    const long mq = sys(__NR_mq_open, "bench", 0x42, 0600, &attr);
    unsigned prio = 0;
    const unsigned long mq_pair = own_per_pass("mq send+receive", n, empty, [&] {
        sys(__NR_mq_timedsend_time64, mq, msg.text, 64, 1, nullptr);
        sys(__NR_mq_timedreceive_time64, mq, msg.text, 64, &prio, nullptr);
    });
    sys_close((int)mq);
    sys(__NR_mq_unlink, "bench");
    const long shm = sys(__NR_shmget, 0, 4096, 0600);
    const unsigned long shm_pair = own_per_pass("shmat+shmdt", n / 10, empty / 10, [&] {
        const long a = sys(__NR_shmat, shm, 0, 0);
        sys(__NR_shmdt, a);
    });
    sys(__NR_shmctl, shm, 0, nullptr);
    printf("bench: user semop of one operation %lu, msgsnd+msgrcv of 64 bytes %lu, mq_timedsend+mq_timedreceive of "
           "64 bytes %lu, shmat+shmdt of one page %lu instructions\n",
           semop, msg_pair, mq_pair, shm_pair);
}

// A 64-byte frame looped through lo to a packet socket bound there: the
// recvfrom that takes it, with its name, stamped on its own. The send and
// the wait for the receive softirq are not timed.
void packet_figure()
{
    constexpr unsigned N = 200;
    constexpr u16 TYPE = 0x88B5; // local experimental type, network order on this CPU
    const long fd = sys(__NR_socket, 17, 3, TYPE);
    if (fd < 0)
        return;
    struct {
        char name[16];
        s16 flags;
        char pad[14];
    } ifr = {};
    memcpy(ifr.name, "lo", 3);
    struct {
        u16 family, protocol;
        s32 ifindex;
        u16 hatype;
        u8 pkttype, halen;
        u8 addr[8];
    } a = {}, from;
    a.family = 17;
    a.protocol = TYPE;
    a.ifindex = 1;
    static u8 frame[64], in[64];
    frame[12] = TYPE >> 8;
    frame[13] = TYPE & 0xff;
    struct {
        int fd;
        short events, revents;
    } pfd = {(int)fd, 1, 0};
    if (sys(__NR_ioctl, fd, 0x8913, &ifr) || (ifr.flags |= 1, sys(__NR_ioctl, fd, 0x8914, &ifr)) ||
        sys(__NR_bind, fd, &a, (int)sizeof a)) {
        sys_close((int)fd);
        return;
    }
    u32 ticks = 0;
    unsigned got = 0;
    for (unsigned i = 0; i < N; i++) {
        sys(__NR_sendto, fd, frame, 64, 0, &a, (int)sizeof a);
        pfd.revents = 0;
        sys(__NR_poll, &pfd, 1, 1000);
        int fromlen = (int)sizeof from;
        const u32 t0 = tb();
        const long n = sys(__NR_recvfrom, fd, in, 64, 0, &from, &fromlen);
        ticks += tb() - t0;
        got += n == 64;
    }
    sys_close((int)fd);
    if (got == N)
        printf("bench: user packet socket recvfrom of a 64-byte frame with its name %lu instructions\n",
               (unsigned long)ticks * 5 / 2 / N);
}

// Local sockets: a 64-byte datagram and a 4096-byte stream chunk sent and
// received on a pair, and one descriptor passed and received (then closed).
void unix_figures(u32 empty)
{
    constexpr unsigned N = 1000;
    int d[2], s[2];
    if (sys(__NR_socketpair, 1, 2, 0, d) || sys(__NR_socketpair, 1, 1, 0, s))
        return;
    static char buf[4096], in[4096];
    const unsigned long dgram = per_pass(N, empty, [&] {
        sys(__NR_sendto, d[0], buf, 64, 0, 0, 0);
        sys(__NR_recvfrom, d[1], in, 64, 0, 0, 0);
    });
    const unsigned long stream = per_pass(N, empty, [&] {
        sys(__NR_sendto, s[0], buf, 4096, 0, 0, 0);
        sys(__NR_recvfrom, s[1], in, 4096, 0, 0, 0);
    });
    struct iov {
        void *base;
        u32 len;
    };
    struct mhdr {
        void *name;
        int namelen;
        iov *v;
        u32 n;
        void *ctl;
        u32 ctllen, flags;
    };
    alignas(4) static u32 ctl_out[4], ctl_in[8];
    ctl_out[0] = 16; // header and one descriptor
    ctl_out[1] = 1;
    ctl_out[2] = 1;
    ctl_out[3] = (u32)d[0];
    iov vo = {buf, 1}, vi = {in, 1};
    const unsigned long fd_pass = per_pass(N, empty, [&] {
        mhdr out = {nullptr, 0, &vo, 1, ctl_out, sizeof ctl_out, 0};
        mhdr rcv = {nullptr, 0, &vi, 1, ctl_in, sizeof ctl_in, 0};
        sys(__NR_sendmsg, s[0], &out, 0);
        sys(__NR_recvmsg, s[1], &rcv, 0);
        sys_close((int)ctl_in[3]);
    });
    printf("bench: user UNIX datagram 64-byte send+recv %lu, stream 4096-byte send+recv %lu, "
           "one descriptor passed and received %lu instructions\n",
           dgram, stream, fd_pass);
    sys_close(d[0]);
    sys_close(d[1]);
    sys_close(s[0]);
    sys_close(s[1]);
}

// With "bench=ubi" in the environment the boot carries ubi0 with volume 0
// and ubiblock0_0 over it: only their 4 KiB read figures. The disk reads
// one page a call (random access, no read-ahead) at offsets not yet in the
// page cache; the volume has none.
bool ubi_figures(char **envp, u32 empty)
{
    bool wanted = false;
    for (char **e = envp; *e; e++)
        wanted |= !strcmp(*e, "bench=ubi");
    if (!wanted)
        return false;
    constexpr unsigned N = 32;
    static char buf[4096];
    sys(__NR_mkdir, "/sys", 0755);
    sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    const long vol_dev = user_dev_of("/sys/class/ubi/ubi0_0/dev");
    const long disk_dev = user_dev_of("/sys/class/block/ubiblock0_0/dev");
    sys(__NR_umount2, "/sys", 0);
    sys(__NR_mkdir, "/dev", 0755);
    if (vol_dev < 0 || disk_dev < 0 || sys(__NR_mknod, "/dev/ubi0_0", 0020600, vol_dev) ||
        sys(__NR_mknod, "/dev/ubiblock0_0", 0060600, disk_dev)) {
        printf("bench: user ubi: no ubi0_0 or ubiblock0_0\n");
        return true;
    }
    const long vol = sys_open("/dev/ubi0_0", O_RDONLY);
    const long disk = sys_open("/dev/ubiblock0_0", O_RDONLY);
    if (vol < 0 || disk < 0 || sys(__NR_fadvise64_64, disk, 1 /* random */, 0, 0, 0, 0)) {
        printf("bench: user ubi: the devices do not open (%ld, %ld)\n", vol, disk);
        return true;
    }
    // One read of each first: allocations made once per open file.
    long ok = sys(__NR_pread64, vol, buf, 4096, 0, 0, 0) == 4096 && sys(__NR_pread64, disk, buf, 4096, 0, 0, 0) == 4096;
    unsigned long pos = 4096;
    const unsigned long vol_read = per_pass(N, empty * N / 1000, [&] {
        ok &= sys(__NR_pread64, vol, buf, 4096, 0, 0, pos) == 4096;
        pos += 4096;
    });
    u32 ticks = 0;
    pos = 4096;
    for (unsigned i = 0; i < N; i++) {
        const u32 t0 = tb();
        ok &= sys(__NR_pread64, disk, buf, 4096, 0, 0, pos) == 4096;
        ticks += tb() - t0;
        pos += 4096;
    }
    const unsigned long disk_read = (unsigned long)ticks * 5 / 2 / N;
    printf("bench: user ubiblock 4 KiB read %lu, ubiN_M 4 KiB read %lu instructions%s\n", disk_read, vol_read,
           ok ? "" : " (a read came short)");
    sys_close(vol);
    sys_close(disk);
    return true;
}

// With "bench=ubifs" the boot carries ubi0 with the volume "fixture" made
// by mkfs.ubifs and ubinize from an 8 MB tree: its mount(2), read-write,
// and a read of a file it holds to show it mounted.
bool ubifs_figures(char **envp)
{
    bool wanted = false;
    for (char **e = envp; *e; e++)
        wanted |= !strcmp(*e, "bench=ubifs");
    if (!wanted)
        return false;
    sys(__NR_mkdir, "/mnt", 0755);
    const u32 t0 = tb();
    const long err = sys(__NR_mount, "ubi0:fixture", "/mnt", "ubifs", 0, 0);
    const u32 ticks = tb() - t0;
    if (err) {
        printf("bench: user ubifs: the fixture does not mount (%ld)\n", err);
        return true;
    }
    static char buf[64];
    const long n = user_read_file("/mnt/etc/fixture", buf, sizeof(buf));
    printf("bench: user ubifs mount(2) of the 16 MiB fixture %lu instructions%s\n", (unsigned long)ticks * 5 / 2,
           n > 0 && !strncmp(buf, "ubifs fixture", 13) ? "" : " (its file does not read)");
    sys(__NR_umount2, "/mnt", 0);
    return true;
}

// A /proc/vmstat figure: name with its trailing space; -1 without it.
long vmstat_value(const char *name)
{
    static char text[4096];
    if (user_read_file("/proc/vmstat", text, sizeof(text)) <= 0)
        return -1;
    const char *at = strstr(text, name);
    if (!at)
        return -1;
    long v = 0;
    for (at += strlen(name); *at >= '0' && *at <= '9'; at++)
        v = v * 10 + (*at - '0');
    return v;
}

// The pages read in from swap so far.
long pswpin() { return vmstat_value("pswpin "); }

// The RAM disk's writes end on the host's own time: a fault on a page
// still under writeback waits for it, so the faults start once none is.
void writeback_settle()
{
    for (unsigned i = 0; i < 1000000 && vmstat_value("nr_writeback ") > 0; i++)
        sys(__NR_sched_yield);
}

// With "bench=swap" the boot carries a swap area on ktd0: the swap-out of
// an anonymous page by MADV_PAGEOUT (its walk and reclaim to the bio), the
// fault on a page whose slot's page is in the swap cache, and the fault
// that reads it back from the RAM disk (no read-ahead).
bool swap_figures(char **envp)
{
    bool wanted = false;
    for (char **e = envp; *e; e++)
        wanted |= !strcmp(*e, "bench=swap");
    if (!wanted)
        return false;
    constexpr unsigned N = 32;
    constexpr int MADV_PAGEOUT = 21;
    sys(__NR_mkdir, "/sys", 0755);
    sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    const long dev = user_dev_of("/sys/block/ktd0/dev");
    sys(__NR_umount2, "/sys", 0);
    sys(__NR_mkdir, "/dev", 0755);
    sys(__NR_mkdir, "/proc", 0555);
    sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
    if (dev < 0 || sys(__NR_mknod, "/dev/ktd0", 0060600, dev) || sys(__NR_swapon, "/dev/ktd0", 0) ||
        user_write_file("/proc/sys/vm/page-cluster", "0\n") < 0) {
        printf("bench: user swap: no swap area on ktd0\n");
        return true;
    }
    long p = sys(__NR_mmap, 0, N * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    volatile u32 *w = reinterpret_cast<volatile u32 *>(p);
    for (unsigned i = 0; i < N; i++)
        w[i * 1024] = i + 1;
    u32 out = 0, cached = 0, disk = 0;
    bool ok = true;
    for (unsigned i = 0; i < N; i++) {
        const u32 t0 = tb();
        ok &= sys(__NR_madvise, p + i * 4096, 4096, MADV_PAGEOUT) == 0;
        out += tb() - t0;
    }
    // The RAM disk completes at once, so the written pages are gone: with
    // read-ahead of 8 slots the fault that reads brings its neighbours
    // into the swap cache, and only faults that read nothing count as
    // faults of a cached slot.
    ok &= user_write_file("/proc/sys/vm/page-cluster", "3\n") > 0;
    writeback_settle();
    unsigned hits = 0;
    for (unsigned i = 0; i < N; i++) {
        const long before = pswpin();
        const u32 t0 = tb();
        ok &= w[i * 1024] == i + 1;
        const u32 t = tb() - t0;
        if (pswpin() == before) {
            cached += t;
            hits++;
        }
    }
    // Out again, and back one page a read.
    ok &= user_write_file("/proc/sys/vm/page-cluster", "0\n") > 0;
    for (unsigned i = 0; i < N; i++)
        ok &= sys(__NR_madvise, p + i * 4096, 4096, MADV_PAGEOUT) == 0;
    writeback_settle();
    const long in0 = pswpin();
    for (unsigned i = 0; i < N; i++) {
        const u32 t0 = tb();
        ok &= w[i * 1024] == i + 1;
        disk += tb() - t0;
    }
    printf("bench: user swap-out of one page by MADV_PAGEOUT %u, swap-in fault of a cached slot %u, "
           "swap-in fault from the RAM disk %u instructions (%u cached faults, %ld pages read by %u faults)%s\n",
           out * 5 / 2 / N, hits ? cached * 5 / 2 / hits : 0, disk * 5 / 2 / N, hits, pswpin() - in0, N,
           ok ? "" : " (a step failed)");
    sys(115, "/dev/ktd0");
    return true;
}

// A ring of 64: one NOP per enter, 32 per enter, and a 4 KiB read of a
// cached tmpfs page.
// A child that waits in the group whose cgroup.procs is fd until it is
// killed: its bundle, which the writer's moves then find, stays alive.
long resident_child(long fd)
{
    const long pid = sys_fork();
    if (pid == 0) {
        for (;;)
            sys(__NR_pause);
    }
    if (pid > 0) {
        char num[16];
        snprintf(num, sizeof(num), "%ld", pid);
        (void)sys(__NR_pwrite64, fd, num, strlen(num), 0, 0, 0);
    }
    return pid;
}

// Moving this process between two cgroup2 groups by writing its pid to
// their cgroup.procs files, from the write's entry to its return. A child
// stays in each group, so the bundle of each move's target exists and the
// move finds it.
void cgroup_figures()
{
    constexpr unsigned N = 64;
    const bool sysfs = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0) == 0;
    if (sys(__NR_mount, "none", "/sys/fs/cgroup", "cgroup2", 0, 0)) {
        printf("bench: user cgroup: no cgroup2 mount\n");
        return;
    }
    sys(__NR_mkdir, "/sys/fs/cgroup/bench_a", 0755);
    sys(__NR_mkdir, "/sys/fs/cgroup/bench_b", 0755);
    const long fa = sys_open("/sys/fs/cgroup/bench_a/cgroup.procs", O_WRONLY);
    const long fb = sys_open("/sys/fs/cgroup/bench_b/cgroup.procs", O_WRONLY);
    const long kids[2] = {resident_child(fa), resident_child(fb)};
    char num[16];
    snprintf(num, sizeof(num), "%ld", sys_getpid());
    const unsigned long len = strlen(num);
    long bad = 0;
    // The smallest of four batches: the console's output drains at the
    // host's pace, and the kernel's work for it lands in some batches.
    unsigned long to_a = ~0ul, to_b = ~0ul;
    for (unsigned b = 0; b < 4; b++) {
        unsigned long a = 0, back = 0;
        per_call_of_pair(N / 4, &a, &back, [&] { bad |= sys(__NR_pwrite64, fa, num, len, 0, 0, 0) != (long)len; },
                         [&] { bad |= sys(__NR_pwrite64, fb, num, len, 0, 0, 0) != (long)len; });
        to_a = a < to_a ? a : to_a;
        to_b = back < to_b ? back : to_b;
    }
    printf("bench: user cgroup.procs write moving the writer %lu instructions (back %lu%s)\n", to_a, to_b,
           bad ? ", a write failed" : "");
    for (long kid : kids) {
        if (kid > 0) {
            sys(__NR_kill, kid, 9);
            (void)sys_wait4((int)kid, nullptr, 0, nullptr);
        }
    }
    sys_close((int)fa);
    sys_close((int)fb);
    user_write_file("/sys/fs/cgroup/cgroup.procs", num);
    sys(__NR_rmdir, "/sys/fs/cgroup/bench_a");
    sys(__NR_rmdir, "/sys/fs/cgroup/bench_b");
    sys(__NR_umount2, "/sys/fs/cgroup", 0);
    if (sysfs)
        sys(__NR_umount2, "/sys", 0);
}

void uring_figures(u32 empty, unsigned n)
{
    io_uring_params p = {};
    const long fd = sys(__NR_io_uring_setup, 64, &p);
    if (fd < 0) {
        printf("bench: user io_uring: no ring (%ld)\n", fd);
        return;
    }
    auto *rb = reinterpret_cast<u8 *>(sys(__NR_mmap2, 0, p.sq_off.array + 4 * p.sq_entries, 3, 1, fd, 0));
    auto *sqes = reinterpret_cast<io_uring_sqe *>(sys(__NR_mmap2, 0, 64 * p.sq_entries, 3, 1, fd, 0x10000000 >> 12));
    auto *tail = reinterpret_cast<volatile u32 *>(rb + p.sq_off.tail);
    auto *cq_head = reinterpret_cast<volatile u32 *>(rb + p.cq_off.head);
    auto *array = reinterpret_cast<u32 *>(rb + p.sq_off.array);
    for (u32 i = 0; i < p.sq_entries; i++)
        array[i] = i;
    static char page[4096];
    const long f = sys_open("/test/fixture", O_RDONLY);
    auto queue = [&](u8 op) {
        io_uring_sqe *s = &sqes[*tail & (p.sq_entries - 1)];
        memset(s, 0, sizeof *s);
        s->opcode = op;
        if (op == IORING_OP_READ) {
            s->fd = (s32)f;
            s->addr = (u64)(unsigned long)page;
            s->len = 4096;
        }
        *tail = *tail + 1;
    };
    const unsigned long nop = per_pass(n, empty, [&] {
        queue(IORING_OP_NOP);
        sys(__NR_io_uring_enter, fd, 1, 1, IORING_ENTER_GETEVENTS, 0, 0);
        *cq_head = *cq_head + 1;
    });
    const unsigned long batch = per_pass(n / 32, empty / 32, [&] {
        for (int i = 0; i < 32; i++)
            queue(IORING_OP_NOP);
        sys(__NR_io_uring_enter, fd, 32, 32, IORING_ENTER_GETEVENTS, 0, 0);
        *cq_head = *cq_head + 32;
    }) / 32;
    const unsigned long read4k = per_pass(n, empty, [&] {
        queue(IORING_OP_READ);
        sys(__NR_io_uring_enter, fd, 1, 1, IORING_ENTER_GETEVENTS, 0, 0);
        *cq_head = *cq_head + 1;
    });
    sys_close((int)f);
    sys_close((int)fd);
    printf("bench: user io_uring NOP round trip %lu, 32 NOPs per enter %lu each, 4 KiB read of a cached tmpfs page %lu "
           "instructions\n",
           nop, batch, read4k);
}

// With "bench=polled" the boot carries ktd0 with a poll queue: one 4 KiB
// direct read of it through a busy-poll ring, from the enter that submits
// it to the completion that enter reaps.
bool polled_read_figure(char **envp)
{
    bool wanted = false;
    for (char **e = envp; *e; e++)
        wanted |= !strcmp(*e, "bench=polled");
    if (!wanted)
        return false;
    constexpr int O_DIRECT_ = 0x20000;
    constexpr unsigned N = 50;
    sys(__NR_mkdir, "/sys", 0755);
    sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    const long dev = user_dev_of("/sys/block/ktd0/dev");
    sys(__NR_umount2, "/sys", 0);
    sys(__NR_mkdir, "/dev", 0755);
    const long disk =
        dev < 0 || sys(__NR_mknod, "/dev/ktd0", 0060600, dev) ? -1 : sys_open("/dev/ktd0", O_RDONLY | O_DIRECT_);
    io_uring_params p = {};
    p.flags = IORING_SETUP_IOPOLL;
    const long fd = disk < 0 ? -1 : sys(__NR_io_uring_setup, 8, &p);
    if (fd < 0) {
        printf("bench: user polled read: no disk or ring (%ld, %ld)\n", disk, fd);
        return true;
    }
    const u32 sq_end = p.sq_off.array + 4 * p.sq_entries, cq_end = p.cq_off.cqes + 16 * p.cq_entries;
    auto *rb = reinterpret_cast<u8 *>(sys(__NR_mmap2, 0, sq_end > cq_end ? sq_end : cq_end, 3, 1, fd, 0));
    auto *sqes = reinterpret_cast<io_uring_sqe *>(sys(__NR_mmap2, 0, 64 * p.sq_entries, 3, 1, fd, 0x10000000 >> 12));
    auto *tail = reinterpret_cast<volatile u32 *>(rb + p.sq_off.tail);
    auto *cq_head = reinterpret_cast<volatile u32 *>(rb + p.cq_off.head);
    auto *cqes = reinterpret_cast<volatile io_uring_cqe *>(rb + p.cq_off.cqes);
    auto *array = reinterpret_cast<u32 *>(rb + p.sq_off.array);
    for (u32 i = 0; i < p.sq_entries; i++)
        array[i] = i;
    static char page[4096] __attribute__((aligned(4096)));
    // The smallest of five batches of ten: the console's output drains at
    // the host's pace, and the kernel's work for it lands in some batches.
    constexpr unsigned BATCH = 10;
    u32 ticks = 0, batch = 0, least = ~0u;
    unsigned good = 0;
    for (unsigned i = 0; i < N; i++) {
        io_uring_sqe *sq = &sqes[*tail & (p.sq_entries - 1)];
        memset(sq, 0, sizeof *sq);
        sq->opcode = IORING_OP_READ;
        sq->fd = (s32)disk;
        sq->addr = (u64)(unsigned long)page;
        sq->len = 4096;
        const u32 t0 = tb();
        *tail = *tail + 1;
        sys(__NR_io_uring_enter, fd, 1, 1, IORING_ENTER_GETEVENTS, 0, 0);
        batch += tb() - t0;
        good += cqes[*cq_head & (p.cq_entries - 1)].res == 4096;
        *cq_head = *cq_head + 1;
        if ((i + 1) % BATCH == 0) {
            least = batch < least ? batch : least;
            batch = 0;
        }
    }
    ticks = least;
    sys_close((int)fd);
    sys_close((int)disk);
    printf("bench: user polled 4 KiB O_DIRECT read of ktd0, SQE to CQE %lu instructions (%u of %u whole)\n",
           (unsigned long)ticks * 5 / 2 / BATCH, good, N);
    return true;
}

int main(int, char **, char **envp)
{
    constexpr unsigned N = 1000, FORKS = 50;
    const u32 empty = empty_loop(N);
    if (ubi_figures(envp, empty) || ubifs_figures(envp) || swap_figures(envp) || polled_read_figure(envp) ||
        test_image_figures(empty)) {
        sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
        for (;;)
            sys(__NR_sched_yield);
    }
    const unsigned long null_call = per_pass(N, empty, [] { bare_call<17>(); });
    const unsigned long getppid = per_pass(N, empty, [] { bare_call<__NR_getppid>(); });
    unsigned long vdso = 0;
    if (auto fn = reinterpret_cast<int (*)(int, ts32 *)>(vdso_sym("__kernel_clock_gettime", "MORVU_2.6.15"))) {
        ts32 ts;
        vdso = per_pass(N, empty, [&] { fn(1, &ts); });
    }
    unix_figures(empty);
    packet_figure();
    printf("bench: user null call %lu, getppid %lu, vdso clock_gettime %lu instructions\n", null_call, getppid,
           vdso);
    const unsigned long ioprio_get = per_pass(N, empty, [] { sys(__NR_ioprio_get, 1, 0); });
    printf("bench: user ioprio_get of oneself %lu instructions\n", ioprio_get);
    bpf_lookup_figures(empty, N);
    bpf_load_figures();
    const unsigned long fork_wait = per_pass(FORKS, empty * FORKS / N, [] {
        const long pid = sys_fork();
        if (pid == 0)
            sys_exit(0);
        int status;
        sys_wait4((int)pid, &status, 0, nullptr);
    });
    struct {
        u32 handler, flags, restorer, mask[2];
    } sa = {(u32)(unsigned long)handler, 0, 0, {0, 0}};
    sys(__NR_rt_sigaction, 10, &sa, nullptr, 8);
    const long self = sys_getpid();
    const unsigned long signal_trip = per_pass(N, empty, [self] { sys(__NR_kill, self, 10); });
    printf("bench: user fork+exit+wait %lu, signal round trip %lu instructions (kill to self, handled %d)\n",
           fork_wait, signal_trip, handled);
    // Files, pipes and program loading.
    const unsigned long open_close = per_pass(N, empty, [] { sys_close((int)sys_open("/test/fixture", O_RDONLY)); });
    const long ffd = sys_open("/test/fixture", O_RDONLY);
    static unsigned char st[104];
    const unsigned long fstat = per_pass(N, empty, [ffd] { sys(__NR_fstat64, ffd, st); });
    sys_close((int)ffd);
    int p[2];
    sys(__NR_pipe, p);
    char byte = 0;
    const unsigned long pipe_rw = per_pass(N, empty, [&] {
        sys_write(p[1], &byte, 1);
        sys_read(p[0], &byte, 1);
    });
    sys_write(p[1], &byte, 1);
    struct {
        int fd;
        short events, revents;
    } pfd = {p[0], 1, 0};
    const unsigned long poll_ready = per_pass(N, empty, [&] { sys(__NR_poll, &pfd, 1, 0); });
    sys_close(p[0]);
    sys_close(p[1]);
    printf("bench: user open+close of /test/fixture %lu, fstat %lu, pipe 1-byte write+read %lu, "
           "poll of a ready pipe %lu instructions\n",
           open_close, fstat, pipe_rw, poll_ready);
    const unsigned long fork_exec = per_pass(FORKS, empty * FORKS / N, [] {
        const long pid = sys_fork();
        if (pid == 0) {
            static char prog[] = "/bin/showid";
            char *args[] = {prog, nullptr};
            sys_execve(prog, args, nullptr);
            sys_exit(127);
        }
        int status;
        sys_wait4((int)pid, &status, 0, nullptr);
    });
    int to_child[2], to_parent[2];
    sys(__NR_pipe, to_child);
    sys(__NR_pipe, to_parent);
    const long echo = sys_fork();
    if (echo == 0) {
        // Only the parent's end may keep the request pipe open.
        sys_close(to_child[1]);
        sys_close(to_parent[0]);
        char b;
        while (sys_read(to_child[0], &b, 1) == 1)
            sys_write(to_parent[1], &b, 1);
        sys_exit(0);
    }
    sys_close(to_child[0]);
    sys_close(to_parent[1]);
    const unsigned long ping_pong = per_pass(N, empty, [&] {
        sys_write(to_child[1], &byte, 1);
        sys_read(to_parent[0], &byte, 1);
    });
    sys_close(to_child[1]);
    sys_wait4((int)echo, nullptr, 0, nullptr);
    printf("bench: user fork+execve+exit+wait4 %lu, two-process pipe ping-pong %lu instructions\n", fork_exec,
           ping_pong);
    // As process 1 nothing has mounted /proc yet.
    sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
    constexpr unsigned FILES = 100;
    auto read_file = [](const char *path) {
        char text[512];
        const long fd = sys_open(path, O_RDONLY);
        if (fd >= 0) {
            sys_read((int)fd, text, sizeof text);
            sys_close((int)fd);
        }
    };
    const unsigned long self_stat = per_pass(FILES, empty * FILES / N, [&] { read_file("/proc/self/stat"); });
    const unsigned long pid_max = per_pass(FILES, empty * FILES / N, [&] { read_file("/proc/sys/kernel/pid_max"); });
    printf("bench: user open+read+close of /proc/self/stat %lu, of /proc/sys/kernel/pid_max %lu instructions\n",
           self_stat, pid_max);
    event_figures(empty);
    // A memory file made and closed, each stamped.
    unsigned long mfd_create = 0, mfd_close = 0;
    long mfd = -1;
    per_call_of_pair(N, &mfd_create, &mfd_close, [&] { mfd = sys(__NR_memfd_create, "bench", 1 /* cloexec */); },
                     [&] { sys_close((int)mfd); });
    printf("bench: user memfd_create %lu, close of it %lu instructions (last %ld)\n", mfd_create, mfd_close, mfd);
    keys_and_modules_figures(empty, N);
    ipc_figures(empty, N);
    seccomp_figures(empty, N);
    uring_figures(empty, N);
    cgroup_figures();
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
