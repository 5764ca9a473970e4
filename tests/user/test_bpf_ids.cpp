// Object ids, information records and the "bpf" file system from user
// space: a loaded program and an array map walked by id, opened again by
// id (a read-only map descriptor refuses updates), their information
// records with short and over-long lengths, pinning under /sys/fs/bpf and
// opening the pins, mounts with and without the mode option, and an
// ordinary user's refusals. Records are built byte by byte in big-endian
// order.
#include "lib/user.h"

namespace {

constexpr long NR_BPF = 361;
constexpr unsigned long BPF_FS_MAGIC = 0xcafe4a11;

// Shared by all the wrappers below: each one clears it, fills its own fields and issues the
// command, and the kernel's answers come back in the same bytes. An output field such as the
// length at offset 4 must therefore be read before the next wrapper runs.
alignas(8) unsigned char attr[120];
// Input and output of info(): callers set its contents before the call, and id_of() wipes it, so
// fields wanted from an earlier record must be read before asking for an id.
alignas(8) unsigned char rec[400];

// Stores the most significant byte first whatever the host's order: 208 becomes 00 00 00 d0. put64
// builds on this by storing the high word first.
void put32(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
void put64(unsigned char *p, unsigned long long v)
{
    put32(p, (unsigned)(v >> 32));
    put32(p + 4, (unsigned)v);
}
unsigned get32(const unsigned char *p)
{
    return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
}
void clear() { memset(attr, 0, sizeof(attr)); }
// The full 120 bytes are passed whatever the command, so a field left over from the previous
// command would go along too; that is why the wrappers start with clear().
long bpf(long cmd) { return sys(NR_BPF, cmd, attr, sizeof(attr)); }

struct insn {
    unsigned char code, regs;
    short off;
    int imm;
};

long load_prog()
{
    // Sets register 0 to 0 and exits. Two instructions of 8 bytes make the 16 that info_cases()
    // expects at offset 20 of the record.
    static const insn code[] = {{0xb7, 0, 0, 0}, {0x95, 0, 0, 0}};
    clear();
    put32(attr + 0, 1);
    put32(attr + 4, 2);
    put64(attr + 8, (unsigned long)code);
    memcpy(attr + 48, "ids_prog", 9);
    return bpf(5);
}

// Type 2 with 4-byte keys, 8-byte values and 4 entries, so keys 0 to 3 exist. info_cases() checks
// the type, value size and name given here.
long make_map()
{
    clear();
    put32(attr + 0, 2);
    put32(attr + 4, 4);
    put32(attr + 8, 8);
    put32(attr + 12, 4);
    memcpy(attr + 28, "ids_map", 8);
    return bpf(0);
}

// Command 15 into rec with record_len len; rec's contents are the input.
long info(long fd, unsigned len)
{
    clear();
    put32(attr + 0, (unsigned)fd);
    put32(attr + 4, len);
    put64(attr + 8, (unsigned long)rec);
    return bpf(15);
}

// A record of 8 bytes is enough, since the id occupies bytes 4 to 7. Failure gives 0, so callers
// check that an id is non-zero before comparing others with it.
unsigned id_of(long fd)
{
    memset(rec, 0, sizeof(rec));
    return info(fd, 8) == 0 ? get32(rec + 4) : 0;
}

// found is stored even when the command fails, so it means something only when the result is 0.
long next_id(long cmd, unsigned after, unsigned *found)
{
    clear();
    put32(attr + 0, after);
    const long r = bpf(cmd);
    *found = get32(attr + 4);
    return r;
}

// Walks a table from the start: whether id is met before the end.
bool walk_finds(long cmd, unsigned id)
{
    unsigned at = 0, found = 0;
    // The bound ends the walk even if objects keep being created meanwhile.
    for (int n = 0; n < 10000; n++) {
        const long r = next_id(cmd, at, &found);
        if (r == -ENOENT)
            return false;
        // Ids have to rise strictly: with ids 3 and 7 the walk asks after 0, 3 and 7, and the last
        // request gives -ENOENT. An id not above the previous one would send the walk round in
        // circles, so it counts as a failure.
        if (r || found <= at)
            return false;
        if (found == id)
            return true;
        at = found;
    }
    return false;
}

long by_id(long cmd, unsigned id, unsigned flags = 0)
{
    clear();
    put32(attr + 0, id);
    put32(attr + 8, flags);
    return bpf(cmd);
}

long map_update(long fd, unsigned key, unsigned long long value)
{
    // The record carries addresses, not values, so the key and value need storage of their own;
    // both are in the host's own layout, unlike the fields of attr.
    static unsigned k;
    static unsigned long long v;
    k = key;
    v = value;
    clear();
    put32(attr + 0, (unsigned)fd);
    put64(attr + 8, (unsigned long)&k);
    put64(attr + 16, (unsigned long)&v);
    return bpf(2);
}

// The kernel writes a whole map value through the pointer, 8 bytes for the map of make_map(),
// hence the unsigned long long.
long map_lookup(long fd, unsigned key, unsigned long long *value)
{
    static unsigned k;
    k = key;
    clear();
    put32(attr + 0, (unsigned)fd);
    put64(attr + 8, (unsigned long)&k);
    put64(attr + 16, (unsigned long)value);
    return bpf(1);
}

long pin(long fd, const char *path)
{
    clear();
    put64(attr + 0, (unsigned long)path);
    put32(attr + 8, (unsigned)fd);
    return bpf(6);
}

// The flags sit at offset 12 here, not at 8 as in by_id(): offset 8 is where pin() puts its
// descriptor, and it stays zero for this command.
long get_pinned(const char *path, unsigned flags = 0)
{
    clear();
    put64(attr + 0, (unsigned long)path);
    put32(attr + 12, flags);
    return bpf(7);
}

void id_cases(long pfd, long mfd)
{
    const unsigned pid = id_of(pfd), mid = id_of(mfd);
    CHECK("the program has an id", pid != 0);
    CHECK("the map has an id", mid != 0);
    CHECK("the program-id walk meets it", walk_finds(11, pid));
    CHECK("the map-id walk meets it", walk_finds(12, mid));
    unsigned found = 0;
    CHECK_EQ("next map id after 0x7fffffff", next_id(12, 0x7fffffff, &found), -EINVAL);

    const long p2 = by_id(13, pid);
    CHECK("command 13 opens the program", p2 >= 0);
    CHECK_EQ("with the same id", id_of(p2), pid);
    sys_close((int)p2);
    CHECK_EQ("program id 0", by_id(13, 0), -ENOENT);

    const long ro = by_id(14, mid, 0x8);
    CHECK("command 14 with 0x8 opens the map", ro >= 0);
    CHECK_EQ("the read-only descriptor refuses updates", map_update(ro, 1, 5), -EPERM);
    // Writes through one descriptor and reads through the other, which shows that both refer to
    // the same map and that the restriction belongs to the descriptor alone.
    CHECK_EQ("through the first descriptor", map_update(mfd, 1, 5), 0);
    unsigned long long v = 0;
    CHECK_EQ("the read-only descriptor reads", map_lookup(ro, 1, &v), 0);
    CHECK_EQ("the value written", (long)v, 5);
    sys_close((int)ro);
    CHECK_EQ("access flags 0x18", by_id(14, mid, 0x18), -EINVAL);
    CHECK_EQ("access flags 0x20", by_id(14, mid, 0x20), -EINVAL);
    CHECK_EQ("link id 0", by_id(30, 0), -ENOENT);
}

void info_cases(long pfd, long mfd)
{
    memset(rec, 0, sizeof(rec));
    // The kernel's record has 208 bytes, so bytes 208 to 299 are a tail it doesn't know. It
    // accepts them only when zero, which is why setting byte 250 turns the same call into -E2BIG.
    CHECK_EQ("record_len 300 with a zero tail", info(pfd, 300), 0);
    CHECK_EQ("reports the kernel's 208", get32(attr + 4), 208);
    CHECK_EQ("program type", get32(rec + 0), 1);
    CHECK_EQ("two instructions", get32(rec + 20), 16);
    CHECK("its name", !strcmp((const char *)rec + 64, "ids_prog"));
    memset(rec, 0, sizeof(rec));
    rec[250] = 1;
    CHECK_EQ("a non-zero byte at 250", info(pfd, 300), -E2BIG);
    // The pattern marks bytes the kernel must leave alone, while the first 8 are zeroed as input.
    // rec[8] is the first byte past the requested length, so it shows any overrun.
    memset(rec, 0xa5, sizeof(rec));
    memset(rec, 0, 8);
    CHECK_EQ("a short record of 8", info(pfd, 8), 0);
    CHECK_EQ("reports 8", get32(attr + 4), 8);
    CHECK_EQ("and writes no more", rec[8], 0xa5);
    memset(rec, 0, sizeof(rec));
    CHECK_EQ("map record", info(mfd, 100), 0);
    CHECK_EQ("reports 80", get32(attr + 4), 80);
    CHECK_EQ("map type", get32(rec + 0), 2);
    CHECK_EQ("value size", get32(rec + 12), 8);
    CHECK("map name", !strcmp((const char *)rec + 24, "ids_map"));
    CHECK_EQ("not a BPF descriptor", info(1, 16), -EINVAL);
}

struct stat64_rec {
    unsigned long long st_dev, st_ino;
    unsigned int st_mode, st_nlink, st_uid, st_gid;
    unsigned char rest[80];
};

// The mask keeps the sticky bit along with the permissions, so 01777 can be told from 0777. The
// failure value has bits outside the mask and can't equal a real mode.
unsigned mode_of(const char *path)
{
    stat64_rec st;
    memset(&st, 0, sizeof(st));
    if (sys(__NR_stat64, path, &st))
        return ~0u;
    return st.st_mode & 07777;
}

// The option text of the mount at dir in /proc/mounts, or null.
const char *mount_options(const char *dir)
{
    // The result points into opts, so the next call overwrites it; callers finish with one mount's
    // options before asking for another's.
    static char text[8192];
    static char opts[256];
    if (user_read_file("/proc/mounts", text, sizeof(text)) <= 0)
        return nullptr;
    const unsigned dl = (unsigned)strlen(dir);
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        char *sp = strchr(line, ' ');
        // The space required after dir keeps "/bpfmnt" from matching "/bpfmnt2". For "none /bpfmnt
        // bpf rw,mode=700 0 0", sp + 2 + dl is the start of "bpf", and the text after the next
        // space, "rw,mode=700", is returned.
        if (sp && !strncmp(sp + 1, dir, dl) && sp[1 + dl] == ' ') {
            char *o = strchr(sp + 2 + dl, ' ');
            if (o) {
                o++;
                char *oe = strchr(o, ' ');
                unsigned n = oe ? (unsigned)(oe - o) : (unsigned)strlen(o);
                if (n >= sizeof(opts))
                    n = sizeof(opts) - 1;
                memcpy(opts, o, n);
                opts[n] = 0;
                return opts;
            }
        }
        if (!end)
            break;
        line = end + 1;
    }
    return nullptr;
}

// Leaves the bpf mount and its "map" pin in place, because unprivileged_refusals() tries to open
// that pin; fs_unmount() takes them away afterwards.
void fs_cases(long pfd, long mfd)
{
    if (!path_exists("/sys/fs"))
        CHECK_EQ("mounting sysfs", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    CHECK("the mount point /sys/fs/bpf", path_exists("/sys/fs/bpf"));
    CHECK_EQ("mounting bpf on it", sys(__NR_mount, "bpf", "/sys/fs/bpf", "bpf", 0, 0), 0);
    struct {
        unsigned f_type;
        unsigned rest[20];
    } sfs = {};
    CHECK_EQ("statfs", sys(__NR_statfs, "/sys/fs/bpf", &sfs), 0);
    CHECK_EQ("its magic", sfs.f_type, BPF_FS_MAGIC);
    CHECK_EQ("the root is 01777", mode_of("/sys/fs/bpf"), 01777);
    const char *o = mount_options("/sys/fs/bpf");
    CHECK("no mode option shown", o && !strstr(o, "mode="));

    const unsigned pid = id_of(pfd), mid = id_of(mfd);
    CHECK_EQ("pinning the program", pin(pfd, "/sys/fs/bpf/prog"), 0);
    CHECK_EQ("the pin is a 0600 file", mode_of("/sys/fs/bpf/prog"), 0600);
    // A different object is used, so the refusal comes from the name being taken, not from the
    // program being pinned twice.
    CHECK_EQ("a second pin at the name", pin(mfd, "/sys/fs/bpf/prog"), -EEXIST);
    CHECK_EQ("pinning the map", pin(mfd, "/sys/fs/bpf/map"), 0);
    CHECK_EQ("a dotted name", pin(mfd, "/sys/fs/bpf/a.b"), -EPERM);
    CHECK_EQ("pinning outside a bpf file system", pin(mfd, "/pinned"), -EPERM);
    CHECK_EQ("a descriptor of no object", pin(1, "/sys/fs/bpf/other"), -EINVAL);
    CHECK_EQ("a directory in it", sys(__NR_mkdir, "/sys/fs/bpf/dir", 0755), 0);
    CHECK_EQ("pinning inside the directory", pin(pfd, "/sys/fs/bpf/dir/prog"), 0);
    CHECK_EQ("a regular file cannot be opened", sys_open("/sys/fs/bpf/map", O_RDONLY), -EIO);

    const long p2 = get_pinned("/sys/fs/bpf/dir/prog");
    CHECK("opening the pinned program", p2 >= 0);
    CHECK_EQ("the same program", id_of(p2), pid);
    sys_close((int)p2);
    const long m2 = get_pinned("/sys/fs/bpf/map", 0x8);
    CHECK("opening the pinned map with 0x8", m2 >= 0);
    CHECK_EQ("the same map", id_of(m2), mid);
    CHECK_EQ("read-only: no update", map_update(m2, 2, 9), -EPERM);
    sys_close((int)m2);
    CHECK_EQ("both access flags", get_pinned("/sys/fs/bpf/map", 0x18), -EINVAL);
    CHECK_EQ("a missing pin", get_pinned("/sys/fs/bpf/none"), -ENOENT);

    // 0100 is octal for O_CREAT. The file lies outside any bpf mount, so command 7 finds a path
    // that exists but holds no pinned object.
    const long f = sys(__NR_open, "/bpf_ids_file", 0100 | O_RDWR, 0644);
    CHECK("a regular file of the root", f >= 0);
    sys_close((int)f);
    CHECK_EQ("command 7 on it", get_pinned("/bpf_ids_file"), -EACCES);
    sys(__NR_unlink, "/bpf_ids_file");

    CHECK_EQ("unlinking a pin", sys(__NR_unlink, "/sys/fs/bpf/dir/prog"), 0);
    CHECK_EQ("it is gone", get_pinned("/sys/fs/bpf/dir/prog"), -ENOENT);

    CHECK_EQ("a directory of the root", sys(__NR_mkdir, "/bpfmnt", 0755), 0);
    CHECK_EQ("mounting with mode 700", sys(__NR_mount, "none", "/bpfmnt", "bpf", 0, "mode=700"), 0);
    o = mount_options("/bpfmnt");
    CHECK("the option shown", o && strstr(o, ",mode=700"));
    // The option replaces the permission bits only; the sticky bit of the default 01777 remains,
    // giving 01700.
    CHECK_EQ("its root", mode_of("/bpfmnt"), 01700);
    CHECK_EQ("the same map pinned again here", pin(mfd, "/bpfmnt/map"), 0);
    CHECK_EQ("unmounting drops the pin", sys(__NR_umount2, "/bpfmnt", 0), 0);
    CHECK_EQ("a second directory", sys(__NR_mkdir, "/bpfmnt2", 0755), 0);
    CHECK_EQ("an unknown option mounts", sys(__NR_mount, "none", "/bpfmnt2", "bpf", 0, "size=1"), 0);
    CHECK_EQ("and unmounts", sys(__NR_umount2, "/bpfmnt2", 0), 0);
    sys(__NR_rmdir, "/bpfmnt");
    sys(__NR_rmdir, "/bpfmnt2");
}

void fs_unmount()
{
    CHECK_EQ("unmounting /sys/fs/bpf", sys(__NR_umount2, "/sys/fs/bpf", 0), 0);
}

// run_in_child() is given a function without arguments, so the descriptor reaches it through this
// variable, which must be set before the child starts.
long unpriv_pin_fd = -1;

// Returns 0 when every refusal is as expected, otherwise the number of the first step that
// differs, which the parent's CHECK_EQ then shows.
int unprivileged_refusals()
{
    if (sys(__NR_setresuid, 65534, 65534, 65534))
        return 1;
    unsigned found;
    if (next_id(11, 0, &found) != -EPERM)
        return 2;
    if (next_id(12, 0, &found) != -EPERM)
        return 3;
    if (next_id(31, 0, &found) != -EPERM)
        return 4;
    // The range is checked before the privilege: this id gives -EINVAL, as it does for root, while
    // a start of 0 gives -EPERM.
    if (next_id(12, 0x7fffffff, &found) != -EINVAL)
        return 5;
    if (by_id(13, 1) != -EPERM)
        return 6;
    // Tells the order of the checks: 0x18, which root sees refused with -EINVAL, gives -EPERM
    // here, so privilege comes before the conflict of the two flags. The unknown 0x20 is still
    // -EINVAL, so it is refused before privilege.
    if (by_id(14, 1, 0x18) != -EPERM)
        return 7;
    if (by_id(14, 1, 0x20) != -EINVAL)
        return 8;
    if (by_id(30, 1) != -EPERM)
        return 9;
    // The record of a program it holds: the identity, but no counts.
    memset(rec, 0, sizeof(rec));
    // Offset 20 holds the instruction size, 16 when root asks in info_cases(); here it must read 0
    // although the call succeeds and the id is present.
    if (info(unpriv_pin_fd, 208) != 0 || get32(rec + 4) == 0 || get32(rec + 20) != 0)
        return 10;
    if (strcmp((const char *)rec + 64, "ids_prog"))
        return 11;
    if (get_pinned("/sys/fs/bpf/map") != -EACCES)
        return 12;
    return 0;
}

// Needs the gate open; an earlier program of the same boot may have left
// it at 1, which nothing can undo.
void unprivileged_cases(long pfd)
{
    const char *knob = "/proc/sys/kernel/unprivileged_bpf_disabled";
    char text[16];
    CHECK("the gate reads", user_read_file(knob, text, sizeof(text)) > 0);
    if (!strcmp(text, "1\n")) {
        printf("  SKIP an ordinary user's refusals: the gate was left at 1\n");
        return;
    }
    CHECK("the gate is at 2", !strcmp(text, "2\n"));
    unpriv_pin_fd = pfd;
    CHECK_EQ("opening the gate", user_write_file(knob, "0"), 1);
    CHECK_EQ("an ordinary user's refusals", run_in_child(unprivileged_refusals), 0);
    CHECK_EQ("closing it again", user_write_file(knob, "2"), 1);
}

} // namespace

int main(int, char **, char **)
{
    const long pfd = load_prog();
    CHECK("a program loads", pfd >= 0);
    const long mfd = make_map();
    CHECK("an array map is made", mfd >= 0);
    // The later cases need both descriptors, so going on would only add failures that follow from
    // this one.
    if (pfd < 0 || mfd < 0)
        return 1;
    id_cases(pfd, mfd);
    info_cases(pfd, mfd);
    // /sys is left as it was found: later programs mount sysfs themselves.
    const bool own_sysfs = !path_exists("/sys/fs");
    fs_cases(pfd, mfd);
    unprivileged_cases(pfd);
    // Has to follow the unprivileged cases, which use a pin, and precede the unmounting of /sys,
    // which this mount lies inside.
    fs_unmount();
    if (own_sysfs)
        CHECK_EQ("unmounting sysfs", sys(__NR_umount2, "/sys", 0), 0);
    return 0;
}
