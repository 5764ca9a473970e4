// Process 1 of the UBIFS power-cut boots (not run by the test init), over
// the test flash's volume "pc" on an ivshmem file. A fixed workload over
// 20 inodes (creates, writes of up to 64 KiB, truncations, renames,
// unlinks of open files, attributes); each step ends with an fsync of its
// file and of the directory, every fifth with a sync (a commit):
// - "count": runs it and prints the flash programs it made; "count-gc F"
//   first writes F KiB of small files and removes every other one (data
//   the workload leaves alone, so that the collector must run on a small
//   volume), and has the volume's
//   budget dumped to the kernel log after each step (its "gc_lnum" line
//   says which LEB the collector keeps for itself); "cut-gc K F" is
//   "cut K" after the same files, with the same dumps;
// - "cut K": arms the flash's power cut at program K, runs steps until
//   the cut has happened and prints the step it fell in (the step count
//   when it falls after them);
// - "check S": after a restart on the same flash, mounts (recovery) with
//   every self-check on and compares each file with the workload's state
//   before and after step S: untouched files exactly as before, the file
//   of step S as before or after (a write may stop between its blocks),
//   then writes, unmounts and mounts again.
#include "lib/user.h"

namespace {

constexpr int O_CREAT_ = 0100, O_TRUNC_ = 01000;
constexpr long ENODATA_ = 61;
constexpr int SLOTS = 20, STEPS = 200, MAXF = 96 << 10, KEYS = 4;
// The workload's length: STEPS, or three times that for the runs on a
// small volume ("-gc" phases; "check S N" is told).
int steps = STEPS;
constexpr const char *flash_dir = "/sys/kernel/debug/kt_ram_flash/ktflash1/";

struct slot {
    bool exists;
    int gen, size;
    u32 xv[KEYS]; // 0: no such attribute
    u8 data[MAXF];
};

struct state {
    slot s[SLOTS];
};

// The workload's model: before and after the step being checked, and a
// scratch copy; each big, so static.
state model, before, disk_buf;
u8 io[MAXF + 4096];

enum kind { NONE, WHOLE, BLOCKS };
struct step_rec {
    int slot;
    kind k;
    const char *op;
};

u32 rng;
u32 next_rand()
{
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
}

u8 pattern(int pos, int step) { return (u8)(pos * 31 + step * 17 + (pos >> 8) + 1); }

void path_of(char *buf, int n, int i, int gen) { snprintf(buf, n, "/mnt/pc/f%d_%d", i, gen); }

// Distinct for every step number below 65536 (the value's step is found
// again from its bytes); the same as before for those below 256.
void xattr_value(u32 v, u8 out[16])
{
    for (int b = 0; b < 16; b++)
        out[b] = (u8)(v * 7 + b * 3 + (v >> 8) * (b + 1));
}

long write_all(int fd, const u8 *p, long n)
{
    while (n > 0) {
        long w = sys_write(fd, p, (unsigned long)n);
        if (w <= 0)
            return w < 0 ? w : -5;
        p += w;
        n -= w;
    }
    return 0;
}

// Step j on the model, and on the volume when act; what kind of change it is.
step_rec step(state &m, int j, bool act)
{
    step_rec r = {0, WHOLE, "create"};
    int i = j < SLOTS ? j : (int)(next_rand() % SLOTS);
    r.slot = i;
    slot &s = m.s[i];
    char path[48], to[48];
    path_of(path, sizeof(path), i, s.gen);
    if (!s.exists) {
        // A create with 8 KiB of data.
        s.exists = true;
        s.gen++;
        path_of(path, sizeof(path), i, s.gen);
        s.size = 8192;
        memset(s.data, 0, sizeof(s.data));
        for (int p = 0; p < s.size; p++)
            s.data[p] = pattern(p, j);
        for (int k = 0; k < KEYS; k++)
            s.xv[k] = 0;
        r.k = BLOCKS;
        if (act) {
            long fd = sys_open(path, O_WRONLY | O_CREAT_ | O_TRUNC_, 0644);
            CHECK("create", fd >= 0);
            if (fd >= 0) {
                CHECK_EQ("its data", write_all((int)fd, s.data, s.size), 0);
                sys_close((int)fd);
            }
        }
        return r;
    }
    const u32 op = next_rand() % 12;
    if (op <= 4) {
        // A write: up to 64 KiB in whole blocks, or a small one anywhere.
        int off, len;
        if (op < 4) {
            off = (int)(next_rand() % 12) * 4096;
            len = 4096 * (1 + (int)(next_rand() % 16));
        } else {
            off = (int)(next_rand() % (unsigned)(s.size + 1));
            len = 1 + (int)(next_rand() % 3000);
        }
        if (off + len > MAXF)
            len = MAXF - off;
        for (int p = 0; p < len; p++)
            s.data[off + p] = pattern(off + p, j);
        if (off + len > s.size)
            s.size = off + len;
        r.k = BLOCKS;
        r.op = "write";
        if (act) {
            long fd = sys_open(path, O_WRONLY);
            CHECK("open to write", fd >= 0);
            if (fd >= 0) {
                CHECK_EQ("seek", sys(__NR_lseek, fd, off, 0), off);
                CHECK_EQ("write", write_all((int)fd, s.data + off, len), 0);
                sys_close((int)fd);
            }
        }
    } else if (op <= 6) {
        // Truncation, mostly shorter.
        int to_size = (next_rand() & 3) ? (int)(next_rand() % (unsigned)(s.size + 1))
                                        : s.size + (int)(next_rand() % 8192);
        if (to_size > MAXF)
            to_size = MAXF;
        if (to_size < s.size)
            memset(s.data + to_size, 0, (size_t)(s.size - to_size));
        s.size = to_size;
        r.op = "truncate";
        if (act)
            CHECK_EQ("truncate", sys(__NR_truncate, path, to_size), 0);
    } else if (op == 7) {
        s.gen++;
        path_of(to, sizeof(to), i, s.gen);
        r.op = "rename";
        if (act)
            CHECK_EQ("rename", sys(__NR_rename, path, to), 0);
    } else if (op == 8) {
        // Unlinked while open, written through the descriptor, then closed.
        s.exists = false;
        r.op = "unlink";
        if (act) {
            long fd = sys_open(path, O_RDWR);
            CHECK("open to unlink", fd >= 0);
            CHECK_EQ("unlink", sys(__NR_unlink, path), 0);
            if (fd >= 0) {
                CHECK_EQ("write to the orphan", write_all((int)fd, io, 4096), 0);
                CHECK_EQ("fsync of the orphan", sys(__NR_fsync, fd), 0);
                sys_close((int)fd);
            }
        }
    } else {
        const int k = (int)(next_rand() % KEYS);
        char name[16];
        snprintf(name, sizeof(name), "user.k%d", k);
        r.op = "xattr";
        if (op == 11 && s.xv[k]) {
            s.xv[k] = 0;
            if (act)
                CHECK_EQ("removexattr", sys(__NR_removexattr, path, name), 0);
        } else {
            s.xv[k] = (u32)j + 1;
            u8 v[16];
            xattr_value(s.xv[k], v);
            if (act)
                CHECK_EQ("setxattr", sys(__NR_setxattr, path, name, v, 16, 0), 0);
        }
    }
    return r;
}

long read_u32(const char *path)
{
    char text[24];
    if (user_read_file(path, text, sizeof(text)) <= 0)
        return -1;
    long v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

long flash_value(const char *file)
{
    char path[96];
    snprintf(path, sizeof(path), "%s%s", flash_dir, file);
    return read_u32(path);
}

long set_flash(const char *file, long v)
{
    char path[96], text[24];
    snprintf(path, sizeof(path), "%s%s", flash_dir, file);
    snprintf(text, sizeof(text), "%ld", v);
    return user_write_file(path, text);
}

long mnt(unsigned long flags) { return sys(__NR_mount, "ubi0:pc", "/mnt", "ubifs", flags, nullptr); }

// The unmount's last reference goes in delayed work: wait for the
// instance's backing device to go before mounting again.
long umount_settled()
{
    long r = sys(__NR_umount2, "/mnt", 0);
    for (int i = 0; i < 250 && path_exists("/sys/devices/virtual/bdi/ubifs_0_0"); i++) {
        struct {
            long sec, nsec;
        } ts = {0, 20000000};
        sys(__NR_nanosleep, &ts, nullptr);
    }
    return r;
}

[[noreturn]] void restart(const char *what)
{
    printf("ubifs_cut %s: %s\n", what, check_failures ? "FAIL" : "PASS");
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}

void prepare()
{
    CHECK_EQ("mount (formats the empty volume)", mnt(0), 0);
    long r = sys(__NR_mkdir, "/mnt/pc", 0755);
    CHECK("the workload's directory", r == 0 || r == -17);
    CHECK_EQ("sync", sys(__NR_sync), 0);
    rng = 0x20261231u;
    memset(&model, 0, sizeof(model));
    for (int b = 0; b < 4096; b++)
        io[b] = (u8)(b * 5);
}

long fsync_path(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = sys(__NR_fsync, fd);
    sys_close((int)fd);
    return r;
}

// A step is on flash once its file and the directory are synced; every
// fifth step syncs everything, which commits.
void settle(const state &m, int i, int j)
{
    char path[48];
    if (m.s[i].exists) {
        path_of(path, sizeof(path), i, m.s[i].gen);
        CHECK_EQ("fsync", fsync_path(path), 0);
    }
    CHECK_EQ("fsync of the directory", fsync_path("/mnt/pc"), 0);
    if (j % 5 == 4)
        CHECK_EQ("sync", sys(__NR_sync), 0);
}

// Files of 4 KiB, kib KiB of them, every other one removed again: LEBs
// half full of data the workload never touches, which no commit frees, so
// that the collector must run to make room.
void fill(long kib)
{
    // Noise: the compressor must not shrink it.
    u32 x = 0x9e3779b9u;
    char path[48];
    for (long k = 0; k < kib / 4; k++) {
        for (int b = 0; b < 4096; b++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            io[b] = (u8)x;
        }
        snprintf(path, sizeof(path), "/mnt/pc/fill%ld", k);
        long fd = sys_open(path, O_WRONLY | O_CREAT_ | O_TRUNC_, 0644);
        CHECK("filler", fd >= 0);
        if (fd < 0)
            return;
        CHECK_EQ("filler data", write_all((int)fd, io, 4096), 0);
        sys_close((int)fd);
    }
    CHECK_EQ("sync", sys(__NR_sync), 0);
    for (long k = 1; k < kib / 4; k += 2) {
        snprintf(path, sizeof(path), "/mnt/pc/fill%ld", k);
        CHECK_EQ("filler removed", sys(__NR_unlink, path), 0);
    }
    CHECK_EQ("sync", sys(__NR_sync), 0);
}

// Runs the workload; with a cut armed, stops at the step it fell in.
[[noreturn]] void run(long cut_at, bool dump_budget, long fill_kib)
{
    prepare();
    if (fill_kib)
        fill(fill_kib);
    const long p0 = flash_value("programs"), e0 = flash_value("erases");
    if (cut_at > 0)
        CHECK("armed", set_flash("cut_after", cut_at) > 0);
    for (int j = 0; j < steps; j++) {
        const step_rec r = step(model, j, true);
        settle(model, r.slot, j);
        if (dump_budget)
            CHECK_EQ("budget dump", user_write_file("/sys/kernel/debug/ubifs/ubi0_0/dump_budg", "1"), 1);
        if (!cut_at)
            printf("ubifs_cut: step %d %s %d ends at program %ld\n", j, r.op, r.slot, flash_value("programs") - p0);
        if (cut_at > 0 && flash_value("cut_after") == 0) {
            printf("ubifs_cut: cut in step %d\n", j);
            restart("cut");
        }
    }
    if (cut_at > 0) {
        // Past the workload's programs: stopped as if cut after it.
        printf("ubifs_cut: cut in step %d\n", steps);
        restart("cut");
    }
    printf("ubifs_cut: %d steps, %ld programs, %ld erases\n", steps, flash_value("programs") - p0,
           flash_value("erases") - e0);
    CHECK_EQ("umount", umount_settled(), 0);
    restart("count");
}

// The file of slot i as the volume has it (exists false when no name of
// the slot is there).
void read_slot(int i, slot &d, int gen_hint_old, int gen_hint_new)
{
    d.exists = false;
    char path[48];
    int gens[2] = {gen_hint_old, gen_hint_new};
    for (int g = 0; g < 2 && !d.exists; g++) {
        path_of(path, sizeof(path), i, gens[g]);
        long fd = sys_open(path, O_RDONLY);
        if (fd < 0)
            continue;
        d.exists = true;
        d.gen = gens[g];
        long got = 0;
        for (;;) {
            long n = sys_read((int)fd, io + got, sizeof(io) - (unsigned long)got);
            if (n <= 0)
                break;
            got += n;
        }
        sys_close((int)fd);
        d.size = (int)got;
        memset(d.data, 0, sizeof(d.data));
        memcpy(d.data, io, (size_t)(got < MAXF ? got : MAXF));
        for (int k = 0; k < KEYS; k++) {
            char name[16];
            u8 v[32];
            snprintf(name, sizeof(name), "user.k%d", k);
            long n = sys(__NR_getxattr, path, name, v, sizeof(v));
            d.xv[k] = 0;
            if (n == 16) {
                // Find the step whose value it is.
                for (u32 x = 1; x <= (u32)steps && !d.xv[k]; x++) {
                    u8 w[16];
                    xattr_value(x, w);
                    if (!memcmp(v, w, 16))
                        d.xv[k] = x;
                }
                if (!d.xv[k])
                    d.xv[k] = ~0u;
            } else if (n != -ENODATA_) {
                d.xv[k] = ~0u;
            }
        }
    }
}

bool same_whole(const slot &d, const slot &m)
{
    if (d.exists != m.exists)
        return false;
    if (!m.exists)
        return true;
    if (d.gen != m.gen || d.size != m.size || memcmp(d.xv, m.xv, sizeof(d.xv)))
        return false;
    return !memcmp(d.data, m.data, (size_t)m.size);
}

// A write stopped between blocks: each block old or new, the size from
// the old to the new one (no file at all when it was a create).
bool blockwise(const slot &d, const slot &o, const slot &n)
{
    if (!d.exists)
        return !o.exists;
    if (d.gen != n.gen || memcmp(d.xv, n.xv, sizeof(d.xv)))
        return false;
    const int lo = o.exists ? o.size : 0;
    if (d.size < lo || d.size > n.size)
        return false;
    for (int b = 0; b * 4096 < d.size; b++) {
        const int from = b * 4096, len = d.size - from < 4096 ? d.size - from : 4096;
        const bool as_new = !memcmp(d.data + from, n.data + from, (size_t)len);
        bool as_old = true;
        for (int p = from; p < from + len && as_old; p++)
            as_old = d.data[p] == (o.exists && p < o.size ? o.data[p] : 0);
        if (!as_new && !as_old)
            return false;
    }
    return true;
}

void set_checks()
{
    CHECK_EQ("debugfs", sys(__NR_mount, "debugfs", "/sys/kernel/debug", "debugfs", 0, 0), 0);
    static const char *const flags[] = {"chk_general", "chk_index", "chk_orphans", "chk_lprops", "chk_fs"};
    for (const char *f : flags) {
        char path[64];
        snprintf(path, sizeof(path), "/sys/kernel/debug/ubifs/%s", f);
        CHECK_EQ(path, user_write_file(path, "1"), 1);
    }
}

// "file pc/NAME SIZE FNV" for every file of the workload's directory: the
// host re-reads the flash file and must list the same.
void list_files()
{
    long dfd = sys_open("/mnt/pc", O_RDONLY);
    CHECK("the directory opens", dfd >= 0);
    if (dfd < 0)
        return;
    static u8 ents[8192];
    for (;;) {
        long n = sys(__NR_getdents64, dfd, ents, sizeof(ents));
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            const char *name = (const char *)ents + off + 19;
            u16 reclen;
            memcpy(&reclen, ents + off + 16, 2);
            off += reclen;
            if (!strcmp(name, ".") || !strcmp(name, ".."))
                continue;
            char path[64];
            snprintf(path, sizeof(path), "/mnt/pc/%s", name);
            long fd = sys_open(path, O_RDONLY);
            CHECK("a listed file opens", fd >= 0);
            if (fd < 0)
                continue;
            u32 h = 2166136261u;
            long size = 0;
            for (;;) {
                long got = sys_read((int)fd, io, sizeof(io));
                if (got <= 0) {
                    CHECK_EQ("its read", got, 0);
                    break;
                }
                for (long i = 0; i < got; i++)
                    h = (h ^ io[i]) * 16777619u;
                size += got;
            }
            sys_close((int)fd);
            printf("file pc/%s %ld %08x\n", name, size, h);
        }
    }
    sys_close((int)dfd);
}

[[noreturn]] void check(int s)
{
    set_checks();
    CHECK_EQ("mount after the cut", mnt(0), 0);
    rng = 0x20261231u;
    memset(&model, 0, sizeof(model));
    // Step `steps` is the state after the workload, with nothing in
    // progress.
    step_rec r = {-1, NONE, ""};
    for (int j = 0; j <= s && j < steps; j++) {
        if (j == s)
            memcpy(&before, &model, sizeof(model));
        r = step(model, j, false);
    }
    if (s >= steps)
        memcpy(&before, &model, sizeof(model));
    int bad = 0;
    for (int i = 0; i < SLOTS; i++) {
        const slot &o = before.s[i], &n = model.s[i];
        read_slot(i, disk_buf.s[i], o.gen, n.gen);
        const slot &d = disk_buf.s[i];
        bool ok;
        if (i != r.slot)
            ok = same_whole(d, o);
        else if (r.k == BLOCKS)
            ok = blockwise(d, o, n) || same_whole(d, o) || same_whole(d, n);
        else
            ok = same_whole(d, o) || same_whole(d, n);
        if (!ok) {
            bad++;
            printf("ubifs_cut: slot %d (step %d's is %d) reads exists %d gen %d size %d; before: %d %d %d, "
                   "after: %d %d %d\n",
                   i, s, r.slot, d.exists, d.gen, d.size, o.exists, o.gen, o.size, n.exists, n.gen, n.size);
        }
        const bool as_new = same_whole(d, n) && !same_whole(d, o);
        if (i == r.slot)
            printf("ubifs_cut: step %d's file reads as %s\n", s, as_new ? "new" : same_whole(d, o) ? "old" : "between");
    }
    CHECK_EQ("files in their old or new state", bad, 0);
    // Nothing but the workload's names in the directory (and the "-gc"
    // runs' fillers).
    long dfd = sys_open("/mnt/pc", O_RDONLY);
    int names = 0, expected = 0;
    for (int i = 0; i < SLOTS; i++)
        expected += disk_buf.s[i].exists;
    if (dfd >= 0) {
        static u8 ents[8192];
        for (;;) {
            long n = sys(__NR_getdents64, dfd, ents, sizeof(ents));
            if (n <= 0)
                break;
            for (long off = 0; off < n;) {
                const char *name = (const char *)ents + off + 19;
                u16 reclen;
                memcpy(&reclen, ents + off + 16, 2);
                if (strcmp(name, ".") && strcmp(name, "..") && strncmp(name, "fill", 4))
                    names++;
                off += reclen;
            }
        }
        sys_close((int)dfd);
    }
    CHECK_EQ("the directory's names", names, expected);
    // The recovered volume takes more, and unmounts and mounts cleanly.
    long fd = sys_open("/mnt/pc/after", O_WRONLY | O_CREAT_ | O_TRUNC_, 0644);
    CHECK("a new file", fd >= 0);
    if (fd >= 0) {
        for (int p = 0; p < 20000; p++)
            io[p] = pattern(p, 999);
        CHECK_EQ("its data", write_all((int)fd, io, 20000), 0);
        CHECK_EQ("fsync", sys(__NR_fsync, fd), 0);
        sys_close((int)fd);
    }
    CHECK_EQ("umount", umount_settled(), 0);
    CHECK_EQ("mount again", mnt(0), 0);
    fd = sys_open("/mnt/pc/after", O_RDONLY);
    long got = fd >= 0 ? sys_read((int)fd, io, sizeof(io)) : fd;
    CHECK_EQ("the new file's size", got, 20000);
    bool same = got == 20000;
    for (int p = 0; same && p < 20000; p++)
        same = io[p] == pattern(p, 999);
    CHECK("the new file's bytes", same);
    if (fd >= 0)
        sys_close((int)fd);
    list_files();
    CHECK_EQ("umount again", umount_settled(), 0);
    restart("check");
}

long number(const char *p)
{
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

bool make_node(const char *name)
{
    char path[96];
    snprintf(path, sizeof(path), "/sys/class/ubi/%s/dev", name);
    long dev = user_dev_of(path);
    if (dev < 0)
        return false;
    snprintf(path, sizeof(path), "/dev/%s", name);
    return sys(__NR_mknod, path, 0020666, dev) == 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    CHECK_EQ("proc mounts", sys(__NR_mount, "proc", "/proc", "proc", 0, 0), 0);
    CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    sys(__NR_mkdir, "/mnt", 0755);
    CHECK("ubi0_0's node", make_node("ubi0_0"));
    const char *phase = argc > 1 ? argv[1] : "count";
    const long n = argc > 2 ? number(argv[2]) : 0;
    if (!strcmp(phase, "check")) {
        if (argc > 3)
            steps = (int)number(argv[3]);
        check((int)n);
    }
    const bool count_gc = !strcmp(phase, "count-gc"), cut_gc = !strcmp(phase, "cut-gc");
    if (strcmp(phase, "cut") && strcmp(phase, "count") && !count_gc && !cut_gc)
        restart("unknown phase");
    if (sys(__NR_mount, "debugfs", "/sys/kernel/debug", "debugfs", 0, 0))
        restart("debugfs");
    const long fill_kib = count_gc ? n : cut_gc && argc > 3 ? number(argv[3]) : 0;
    if (count_gc || cut_gc)
        steps = 3 * STEPS;
    run(!strcmp(phase, "cut") || cut_gc ? n : 0, count_gc || cut_gc, fill_kib);
}
