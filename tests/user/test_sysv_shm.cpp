// System V shared memory from user space: the get rules, attach address
// rules, sharing across fork with the attach count, removal while attached,
// forced removal at the creator's exit, detach rules, status and info
// blocks, /proc/sysvipc/shm, locking, the multiplexer and the sysctls.
#include "lib/user.h"

namespace {
constexpr long IPC_CREAT = 0x200, IPC_EXCL = 0x400;
constexpr long IPC_RMID = 0, IPC_SET = 1, IPC_STAT = 2, IPC_INFO = 3, IPC_64 = 0x100;
constexpr long SHM_HUGETLB = 0x800, SHM_RDONLY = 0x1000, SHM_RND = 0x2000, SHM_REMAP = 0x4000;
constexpr long SHM_LOCK = 11, SHM_UNLOCK = 12, SHM_STAT = 13, SHM_INFO = 14;
// Protection 3 is read plus write, and 0x22 combines MAP_PRIVATE (2) with MAP_ANONYMOUS (0x20).
constexpr long PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;

// This mirrors the kernel's layout, so field order and widths must not change. It takes 48 bytes:
// eight 32-bit words and two 64-bit ones.
struct perm64 {
    s32 key;
    u32 uid, gid, cuid, cgid, mode, seq, pad;
    u64 unused[2];
};
// After the 48 bytes of perm come fourteen 32-bit words, 56 bytes, which gives the 104 asserted
// below. Each time is split in two words, high word first, and the tests read only the low one.
struct shmid64 {
    perm64 perm;
    u32 atime_high, atime, dtime_high, dtime, ctime_high, ctime;
    u32 unused4, segsz;
    s32 cpid, lpid;
    u32 nattch, unused5, unused6, pad;
};
static_assert(sizeof(shmid64) == 104);
struct shminfo64 {
    u32 shmmax, shmmin, shmmni, shmseg, shmall, unused[4];
};
// The fields are signed here, so a limit above 0x7fffffff has no valid form in this layout.
// status_and_info checks that such a limit arrives capped.
struct shminfo_old {
    s32 shmmax, shmmin, shmmni, shmseg, shmall;
};
struct shm_info {
    s32 used_ids;
    u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};

long shmget(long key, unsigned long size, long flags) { return sys(__NR_shmget, key, size, flags); }
long shmat(long id, unsigned long addr, long flags) { return sys(__NR_shmat, id, addr, flags); }
long shmdt(unsigned long addr) { return sys(__NR_shmdt, addr); }
long shmctl(long id, long cmd, void *buf) { return sys(__NR_shmctl, id, cmd, buf); }
// The pointer goes fifth and the extra argument sixth, after the three integers. The calls used
// below are 21 SHMAT, 22 SHMDT, 23 SHMGET and 24 SHMCTL.
long ipc(unsigned long call, long first, long second, long third, const void *ptr, long fifth = 0)
{
    return sys(__NR_ipc, call, first, second, third, ptr, fifth);
}
unsigned long map_anon(unsigned long len)
{
    return (unsigned long)sys(__NR_mmap, 0, len, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
}
long unmap(unsigned long addr, unsigned long len) { return sys(__NR_munmap, addr, len); }

// A failed IPC_STAT gives 0xffffffff, which no expected count equals, so a check on the result
// fails instead of passing by chance.
u32 nattch(long id)
{
    shmid64 st = {};
    return shmctl(id, IPC_STAT, &st) == 0 ? st.nattch : 0xffffffffu;
}

// Gives the exit code only if this very child was reaped and ended by exiting. A failed wait or a
// death by signal gives -1, so comparing with 0 covers all three cases.
int wait_child(long pid)
{
    int status = -1;
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid || !wait_exited(status))
        return -1;
    return wait_exit_code(status);
}

void get_rules()
{
    // Size 0 is below the minimum of 1, but that matters only when a segment is created. The
    // lookup of the existing key with size 0 further down succeeds.
    CHECK_EQ("a new key with size 0", shmget(0x6161, 0, IPC_CREAT | 0600), -EINVAL);
    const long id = shmget(0x6161, 8192, IPC_CREAT | 0600);
    CHECK("a keyed segment is made", id >= 0);
    CHECK_EQ("the key with size 0 finds it", shmget(0x6161, 0, 0), id);
    CHECK_EQ("a size above the segment's", shmget(0x6161, 8193, 0), -EINVAL);
    // The size is below the segment's 8192, so the error can come only from the key being taken.
    CHECK_EQ("IPC_EXCL on the key", shmget(0x6161, 4096, IPC_CREAT | IPC_EXCL | 0600), -EEXIST);
    CHECK_EQ("SHM_HUGETLB", shmget(0, 4096, SHM_HUGETLB | 0600), -EINVAL);
    // 0xff000000 is one above the limit 0xfeffffff that status_and_info reads back.
    CHECK_EQ("a size above shmmax", shmget(0, 0xff000000ul, 0600), -EINVAL);
    shmid64 st = {};
    CHECK_EQ("IPC_STAT", shmctl(id, IPC_STAT, &st), 0);
    CHECK("the status block", st.perm.key == 0x6161 && st.perm.mode == 0600 && st.segsz == 8192 && st.nattch == 0);
    CHECK_EQ("cpid", st.cpid, sys_getpid());
    CHECK("no attach yet", st.lpid == 0 && st.atime == 0 && st.dtime == 0);
    const long now = sys(__NR_time, nullptr);
    // One second of slack covers the clock ticking over between the creation and this call.
    CHECK("a creation time of now", (long)st.ctime <= now && (long)st.ctime >= now - 1);
    // The block still holds what IPC_STAT returned, so IPC_SET writes the owner back unchanged and
    // only the mode differs.
    st.perm.mode = 0640;
    CHECK_EQ("IPC_SET", shmctl(id, IPC_SET, &st), 0);
    CHECK_EQ("IPC_STAT after it", shmctl(id, IPC_STAT, &st), 0);
    CHECK_EQ("changed only the permission bits", st.perm.mode, 0640);
    CHECK_EQ("IPC_RMID unattached", shmctl(id, IPC_RMID, nullptr), 0);
    CHECK_EQ("destroys it at once", shmctl(id, IPC_STAT, &st), -EINVAL);
    // Without IPC_CREAT a missing key is reported; with it this call would make a new segment and
    // hide the result.
    CHECK_EQ("and frees the key", shmget(0x6161, 0, 0), -ENOENT);
}

void attach_rules()
{
    const long id = shmget(0, 8192, 0600);
    // Mapping three pages and unmapping them at once yields a page-aligned address with room for
    // the two-page segment. Nothing may be mapped in between, or the range could be taken.
    const unsigned long free_area = map_anon(3 * 4096);
    unmap(free_area, 3 * 4096);
    CHECK_EQ("an address 0x123 above a page", shmat(id, free_area + 0x123, 0), -EINVAL);
    // SHM_RND rounds the address down, dropping the 0x123.
    const long a = shmat(id, free_area + 0x123, SHM_RND);
    CHECK_EQ("SHM_RND attaches at the page", a, (long)free_area);
    char *p = reinterpret_cast<char *>(a);
    // Marks the first and last byte of the two pages. They stay in the segment after the detach
    // and identify it in the later attaches.
    p[0] = 'x';
    p[8191] = 'y';
    CHECK_EQ("SHM_REMAP without an address", shmat(id, 0, SHM_REMAP), -EINVAL);
    CHECK_EQ("shmdt inside the attachment", shmdt((unsigned long)a + 4096), -EINVAL);
    CHECK_EQ("shmdt of an unaligned address", shmdt((unsigned long)a + 1), -EINVAL);
    CHECK_EQ("shmdt of the start", shmdt((unsigned long)a), 0);
    CHECK_EQ("a second shmdt", shmdt((unsigned long)a), -EINVAL);

    // Over an existing mapping only SHM_REMAP attaches.
    const unsigned long taken = map_anon(2 * 4096);
    *reinterpret_cast<volatile char *>(taken) = 'a';
    CHECK_EQ("over a mapping without SHM_REMAP", shmat(id, taken, 0), -EINVAL);
    CHECK_EQ("the mapping is kept", *reinterpret_cast<volatile char *>(taken), 'a');
    CHECK_EQ("with SHM_REMAP", shmat(id, taken, SHM_REMAP), (long)taken);
    CHECK("the segment replaced it", reinterpret_cast<char *>(taken)[0] == 'x' &&
                                         reinterpret_cast<char *>(taken)[8191] == 'y');
    // The baseline for the read-only attach: one attachment, the one at taken. The labels of this
    // check and the next two read as one sentence.
    CHECK_EQ("a read-only attach", nattch(id), 1);
    const long ro = shmat(id, 0, SHM_RDONLY);
    // Errors come back as small negative numbers, which as unsigned values lie above 0xfffff000,
    // so a lower value is a real address.
    CHECK("works", (unsigned long)ro < 0xfffff000ul && reinterpret_cast<char *>(ro)[8191] == 'y');
    CHECK_EQ("and counts", nattch(id), 2);
    shmdt((unsigned long)ro);
    shmdt(taken);
    CHECK_EQ("detaches count down", nattch(id), 0);
    shmctl(id, IPC_RMID, nullptr);
}

// The child writes through its copy of the mapping; nattch counts it. A
// pipe each way: over one pipe the child could read back its own byte and
// leave the parent waiting for ever.
void fork_sharing()
{
    const long id = shmget(0, 4096, 0600);
    // Volatile makes the compiler read the byte again after the child has changed it.
    volatile char *p = reinterpret_cast<volatile char *>(shmat(id, 0, 0));
    p[0] = 0;
    int up[2], down[2];
    CHECK_EQ("a pipe to the parent", sys(__NR_pipe, up), 0);
    CHECK_EQ("a pipe to the child", sys(__NR_pipe, down), 0);
    const long pid = sys_fork();
    if (pid == 0) {
        // The parent's 0 must be read before the next line overwrites it. The child reports 'k' if
        // it saw the 0 and 'e' if not.
        const char c = p[0] == 0 ? 'k' : 'e';
        p[0] = 'c';
        sys_write(up[1], &c, 1);
        char hold;
        // Blocks until the parent has read nattch. If the child exited earlier, its attachment
        // would be gone and the count would be 1 instead of 2.
        sys_read(down[0], &hold, 1);
        sys_exit(0);
    }
    char c = 0;
    // Returns once the child has sent its byte, which it does after storing 'c', so the checks
    // below don't race with the child.
    sys_read(up[0], &c, 1);
    CHECK_EQ("the child saw the parent's byte", c, 'k');
    CHECK_EQ("the parent sees the child's write", p[0], 'c');
    CHECK_EQ("fork raised nattch", nattch(id), 2);
    sys_write(down[1], &c, 1);
    CHECK_EQ("the child ends", wait_child(pid), 0);
    // The child never calls shmdt; its exit drops the attachment. This holds only after the wait
    // above.
    CHECK_EQ("its exit lowered nattch", nattch(id), 1);
    shmid64 st = {};
    shmctl(id, IPC_STAT, &st);
    CHECK_EQ("lpid is the last detacher", st.lpid, pid);
    sys_close(up[0]);
    sys_close(up[1]);
    sys_close(down[0]);
    sys_close(down[1]);
    shmdt((unsigned long)p);
    shmctl(id, IPC_RMID, nullptr);
}

void removal_while_attached()
{
    const long id = shmget(0x6162, 4096, IPC_CREAT | 0600);
    char *p = reinterpret_cast<char *>(shmat(id, 0, 0));
    p[10] = 'r';
    CHECK_EQ("IPC_RMID while attached", shmctl(id, IPC_RMID, nullptr), 0);
    shmid64 st = {};
    CHECK_EQ("IPC_STAT by identifier still works", shmctl(id, IPC_STAT, &st), 0);
    // 0x200 in the mode is the pending-destruction flag. The same number is IPC_CREAT in shmget's
    // flags.
    CHECK("and shows SHM_DEST with a private key", (st.perm.mode & 0x200) && st.perm.key == 0);
    const long fresh = shmget(0x6162, 4096, IPC_CREAT | 0600);
    CHECK("the key makes a new segment", fresh >= 0 && fresh != id);
    CHECK_EQ("the old one still works", p[10], 'r');
    CHECK_EQ("the last shmdt", shmdt((unsigned long)p), 0);
    CHECK_EQ("destroys it", shmctl(id, IPC_STAT, &st), -EINVAL);
    // The old segment went with its last detach, so only the new one is left to remove.
    shmctl(fresh, IPC_RMID, nullptr);
}

// Runs as a child that neither attaches nor removes the segment, so what becomes of it is decided
// by the forced removal setting when the child exits.
int make_segment_and_exit()
{
    return shmget(0x6163, 4096, IPC_CREAT | 0600) >= 0 ? 0 : 1;
}

void forced_removal()
{
    CHECK_EQ("shm_rmid_forced 2", user_write_file("/proc/sys/kernel/shm_rmid_forced", "2"), -EINVAL);
    CHECK_EQ("a creator exits with forced removal off", run_in_child(make_segment_and_exit), 0);
    const long orphan = shmget(0x6163, 0, 0);
    CHECK("its segment stays as an orphan", orphan >= 0);
    const long attached = shmget(0x6164, 4096, IPC_CREAT | 0600);
    const long kept = shmat(attached, 0, 0);
    // The result is the number of bytes written. Turning the setting on also sweeps up segments
    // whose creator has already gone, as the next check shows.
    CHECK_EQ("writing 1", user_write_file("/proc/sys/kernel/shm_rmid_forced", "1"), 1);
    CHECK_EQ("destroys the orphan", shmget(0x6163, 0, 0), -ENOENT);
    CHECK_EQ("but not the live creator's", shmget(0x6164, 0, 0), attached);
    CHECK_EQ("a creator exits with forced removal on", run_in_child(make_segment_and_exit), 0);
    CHECK_EQ("its unattached segment goes with it", shmget(0x6163, 0, 0), -ENOENT);
    // Forced removal also destroys at the last detach.
    CHECK_EQ("shmdt", shmdt((unsigned long)kept), 0);
    CHECK_EQ("with forced removal the last detach destroys", shmget(0x6164, 0, 0), -ENOENT);
    // Puts back the setting the first creator check relied on. No IPC_RMID is needed here, since
    // both keys are already gone.
    CHECK_EQ("writing 0", user_write_file("/proc/sys/kernel/shm_rmid_forced", "0"), 1);
}

// Reads in pieces of step bytes, so a small step makes the file resume in mid-line. The loop
// condition keeps room for the terminator: with size 4096 and step 10 the last read starts at 4085
// at most and ends at 4095. A failed open returns its error; a failed read just ends the loop.
long read_all(const char *path, char *buf, long size, long step)
{
    const long fd = sys_open(path, 0);
    if (fd < 0)
        return fd;
    long total = 0, n;
    while (total + step < size && (n = sys_read((int)fd, buf + total, (unsigned long)step)) > 0)
        total += n;
    buf[total] = 0;
    sys_close((int)fd);
    return total;
}

void status_and_info()
{
    const long id = shmget(0x6165, 3 * 4096, IPC_CREAT | 0604);
    char *p = reinterpret_cast<char *>(shmat(id, 0, 0));
    // Touches two of the three pages. So the size is 12288 bytes and three pages, but the resident
    // part is 8192 bytes and two pages.
    p[0] = 1;
    p[4096] = 2;
    static char text[4096];
    CHECK("/proc/sysvipc/shm read 10 bytes at a time", read_all("/proc/sysvipc/shm", text, sizeof(text), 10) > 0);
    const char header[] = "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime "
                          "     dtime      ctime        rss       swap\n";
    CHECK("the header line", strncmp(text, header, sizeof(header) - 1) == 0);
    char want[96];
    // The key is printed in decimal, 0x6165 as 24933. This process both created and last attached
    // the segment, so its pid appears twice. The text stops before the times, which can't be
    // predicted.
    snprintf(want, sizeof(want), "%10d %10ld   604      12288 %5ld %5ld      1     0     0     0     0 ", 0x6165, id,
             sys_getpid(), sys_getpid());
    const char *line = strstr(text, want);
    CHECK("the segment's line", line != nullptr);
    if (line) {
        const char *end = strchr(line, '\n');
        // The last two columns are ten wide with a space between, 21 characters, so they are found
        // from the line's end without knowing the times.
        CHECK("rss in bytes, no swap", end && strncmp(end - 21, "      8192          0", 21) == 0);
    }
    shm_info info = {};
    const long top = shmctl(0, SHM_INFO, &info);
    CHECK("SHM_INFO returns the highest index", top >= 0);
    // A count of one holds only if the tests before this one removed all their segments.
    CHECK("SHM_INFO counts pages", info.used_ids == 1 && info.shm_tot == 3 && info.shm_rss == 2 && info.shm_swp == 0);
    shmid64 st = {};
    CHECK_EQ("SHM_STAT by index returns the identifier", shmctl(top, SHM_STAT, &st), id);
    shminfo64 limits = {};
    CHECK("IPC_INFO", shmctl(0, IPC_INFO, &limits) >= 0);
    CHECK("the limits", limits.shmmax == 0xfeffffffu && limits.shmmin == 1 && limits.shmmni == 4096 &&
                            limits.shmseg == 4096 && limits.shmall == 0xfeffffffu);
    shminfo_old old = {};
    // Leaving out IPC_64 selects the old layout; multiplexer sets the bit to get the new one.
    CHECK("ipc(SHMCTL) IPC_INFO in the old format", ipc(24, 0, IPC_INFO, 0, &old) >= 0);
    CHECK_EQ("caps shmmax", old.shmmax, 0x7fffffff);
    CHECK_EQ("SHM_LOCK", shmctl(id, SHM_LOCK, nullptr), 0);
    shmctl(id, IPC_STAT, &st);
    CHECK("shows SHM_LOCKED", st.perm.mode & 0x400);
    CHECK_EQ("SHM_UNLOCK", shmctl(id, SHM_UNLOCK, nullptr), 0);
    shmctl(id, IPC_STAT, &st);
    CHECK("clears it", !(st.perm.mode & 0x400));
    CHECK_EQ("an unknown command", shmctl(id, 99, &st), -EINVAL);
    CHECK_EQ("a negative identifier", shmat(-1, 0, 0), -EINVAL);
    shmdt((unsigned long)p);
    shmctl(id, IPC_RMID, nullptr);
}

void multiplexer()
{
    const long id = ipc(23, 0, 4096, 0600, nullptr);
    CHECK("ipc(SHMGET)", id >= 0);
    u32 addr = 0;
    CHECK_EQ("ipc(SHMAT) returns 0", ipc(21, id, 0, (long)&addr, nullptr), 0);
    CHECK("and stores the address at third", addr != 0);
    reinterpret_cast<char *>((unsigned long)addr)[0] = 'm';
    // The version sits in the upper 16 bits of the call number, so this passes 0x10015. The attach
    // count of 1 checked below shows that it attached nothing.
    CHECK_EQ("ipc(SHMAT) version 1", ipc(21 | 1 << 16, id, 0, (long)&addr, nullptr), -EINVAL);
    shmid64 st = {};
    CHECK_EQ("ipc(SHMCTL) with the format bit", ipc(24, id, IPC_STAT | IPC_64, 0, &st), 0);
    CHECK_EQ("sees the attach", st.nattch, 1);
    CHECK_EQ("ipc(SHMDT)", ipc(22, 0, 0, 0, reinterpret_cast<void *>((unsigned long)addr)), 0);
    CHECK_EQ("ipc(SHMCTL) IPC_RMID", ipc(24, id, IPC_RMID, 0, nullptr), 0);
}

void limits()
{
    CHECK_EQ("shmmni above 32768", user_write_file("/proc/sys/kernel/shmmni", "32769"), -EINVAL);
    CHECK_EQ("shmmni 1", user_write_file("/proc/sys/kernel/shmmni", "1"), 1);
    // Takes the only slot, which must be free, so no segment may be left over from the earlier
    // tests.
    const long a = shmget(0, 4096, 0600);
    CHECK_EQ("a second segment past shmmni", shmget(0, 4096, 0600), -ENOSPC);
    // Must come before the shmall check, or the next shmget would fail with the same -ENOSPC
    // because of the slot limit.
    user_write_file("/proc/sys/kernel/shmmni", "4096");
    CHECK_EQ("shmall 2", user_write_file("/proc/sys/kernel/shmall", "2"), 1);
    // The first segment already uses one page, and two more make three, past the limit of 2.
    CHECK_EQ("pages past shmall", shmget(0, 8192, 0600), -ENOSPC);
    // This is 0xfeffffff in decimal, the value status_and_info found.
    user_write_file("/proc/sys/kernel/shmall", "4278190079");
    shmctl(a, IPC_RMID, nullptr);
}
// A fresh name space sees none of this one's segments; it goes away with
// its last task while a segment of it is still attached and another is
// only removed-pending.
int in_new_namespace()
{
    // 0x08000000 is CLONE_NEWIPC. Each failing step returns its own number, so the exit code tells
    // which one it was.
    if (sys(__NR_unshare, 0x08000000))
        return 1;
    // main holds a segment under this key while the child runs, so finding it here would mean the
    // name spaces are not separate.
    if (shmget(0x6170, 0, 0) != -ENOENT)
        return 2;
    // The first identifier in a fresh name space is 0.
    if (shmget(0, 4096, 0600) != 0)
        return 3;
    const long id = shmget(0x6170, 8192, IPC_CREAT | 0600);
    char *p = reinterpret_cast<char *>(shmat(id, 0, 0));
    if ((unsigned long)p >= 0xfffff000ul)
        return 4;
    p[0] = 1;
    const long pending = shmget(0, 4096, 0600);
    shmat(pending, 0, 0);
    shmctl(pending, IPC_RMID, nullptr);
    // Returns without any detach, leaving the cleanup of all three segments to the exit.
    return 0;
}
} // namespace

int main(int, char **, char **)
{
    get_rules();
    attach_rules();
    fork_sharing();
    removal_while_attached();
    forced_removal();
    status_and_info();
    multiplexer();
    limits();
    // Uses the key the child looks up and then creates for itself, so the lookup afterwards shows
    // that neither the child's segment nor its teardown touched this one.
    const long kept = shmget(0x6170, 4096, IPC_CREAT | 0600);
    CHECK_EQ("a new IPC name space", run_in_child(in_new_namespace), 0);
    CHECK_EQ("leaves this one's segment", shmget(0x6170, 0, 0), kept);
    shmctl(kept, IPC_RMID, nullptr);
    return check_failures ? 1 : 0;
}
