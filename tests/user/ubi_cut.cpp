// Process 1 of the two UBI power-cut boots over one flash file (not run by
// the test init). The first boot arms the test flash's power cut at a
// chosen program and makes a change; the cut tears that program and drops
// the rest, and the machine restarts. The second boot looks at what the
// attach made of it. The change is picked by the boot option "ubi_cut":
// - "update" (the default): an update of the dynamic volume "data"
//   (ubi0_1) with three LEBs. The second boot finds the update marker: the
//   volume opens but does not read until a full update, which it makes.
// - "changeN": an atomic change of LEB 0 of "data" from an old to a new
//   pattern, cut at its Nth program. The second boot reads wholly the old
//   or wholly the new pattern.
// - "mkvolN": the creation of volume "made", cut at the Nth program of the
//   table's two copies. The second boot has the volume or not; the test
//   compares the two copies on the flash file.
#include "lib/user.h"

namespace {

constexpr int EBADF_ = 9;
constexpr u32 vol_update = 0x80084f00, vol_change = 0x80044f02, vol_map = 0x80084f03, vol_is_mapped = 0x40044f05,
              mkvol = 0x80986f00;
constexpr int leb = 129024;
constexpr const char *flash_dir = "/sys/kernel/debug/kt_ram_flash/ktflash1/";

struct [[gnu::packed]] change_rec {
    s32 lnum, bytes;
    s8 dtype, pad[7];
};
struct [[gnu::packed]] mkvol_rec {
    s32 vol_id, alignment;
    s64 bytes;
    s8 vol_type;
    u8 flags;
    s16 name_len;
    s8 pad[4];
    char name[128];
};
static_assert(sizeof(change_rec) == 16 && sizeof(mkvol_rec) == 152);

bool attr_is(const char *path, const char *want)
{
    char buf[64];
    return user_read_file(path, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

// A node for the device /sys/class/ubi/NAME stands for, opened.
long open_node(const char *name, int flags)
{
    char path[64], text[32];
    snprintf(path, sizeof(path), "/sys/class/ubi/%s/dev", name);
    if (user_read_file(path, text, sizeof(text)) <= 0)
        return -1000;
    const char *p = text;
    long major = 0, minor = 0;
    while (*p >= '0' && *p <= '9')
        major = major * 10 + (*p++ - '0');
    p++;
    while (*p >= '0' && *p <= '9')
        minor = minor * 10 + (*p++ - '0');
    snprintf(path, sizeof(path), "/dev/%s", name);
    sys(__NR_unlink, path);
    if (sys(__NR_mknod, path, 0020600, (unsigned long)(minor & 0xff) | (unsigned long)major << 8))
        return -1001;
    return sys_open(path, flags);
}

long open_data(int flags) { return open_node("ubi0_1", flags); }

long flash_counter(const char *file)
{
    char path[80], text[24];
    snprintf(path, sizeof(path), "%s%s", flash_dir, file);
    if (user_read_file(path, text, sizeof(text)) <= 0)
        return -1;
    long v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

// Waits until the background erasures stop programming EC headers, so
// that the cut counts only the change's own programs.
void quiesce()
{
    const long ts[2] = {0, 200 * 1000 * 1000};
    long before = -2;
    for (int i = 0; i < 50; i++) {
        const long now = flash_counter("programs");
        if (now == before)
            return;
        before = now;
        sys(__NR_nanosleep, ts, 0);
    }
}

bool arm_cut(int n)
{
    quiesce();
    char path[80], text[16];
    snprintf(path, sizeof(path), "%scut_after", flash_dir);
    snprintf(text, sizeof(text), "%d", n);
    return user_write_file(path, text) > 0;
}

const char *option(char **envp, const char *name)
{
    const size_t len = strlen(name);
    for (; envp && *envp; envp++)
        if (!memcmp(*envp, name, len) && (*envp)[len] == '=')
            return *envp + len + 1;
    return "update";
}

int number_after(const char *text, const char *prefix)
{
    int n = 0;
    for (const char *p = text + strlen(prefix); *p >= '0' && *p <= '9'; p++)
        n = n * 10 + (*p - '0');
    return n;
}

constexpr int change_bytes = 4096;

void fill(u8 *buf, int len, u8 seed)
{
    for (int i = 0; i < len; i++)
        buf[i] = (u8)(i * 7 + seed);
}

// An atomic change of LEB 0 of "data" to the pattern of `seed`.
long change(long v, u8 seed)
{
    static u8 buf[change_bytes];
    fill(buf, change_bytes, seed);
    change_rec r{};
    r.lnum = 0;
    r.bytes = change_bytes;
    long err = sys(__NR_ioctl, v, vol_change, &r);
    return err ? err : sys_write((int)v, buf, change_bytes);
}

void leb_change_case(int cut)
{
    long v = open_data(O_RDWR);
    CHECK("data opens for writing", v >= 0);
    s32 lnum = 0;
    if (sys(__NR_ioctl, v, vol_is_mapped, &lnum) == 0) {
        CHECK_EQ("the old pattern", change(v, 1), change_bytes);
        CHECK("the cut is armed", arm_cut(cut));
        change(v, 2);
        printf("ubi_cut: first boot done\n");
        return;
    }
    static u8 back[change_bytes], old_p[change_bytes], new_p[change_bytes];
    fill(old_p, change_bytes, 1);
    fill(new_p, change_bytes, 2);
    CHECK_EQ("LEB 0 reads", sys(__NR_pread64, v, back, change_bytes, 0, 0, 0), (long)change_bytes);
    const bool was_old = !memcmp(back, old_p, change_bytes), is_new = !memcmp(back, new_p, change_bytes);
    CHECK("LEB 0 is wholly old or wholly new", was_old || is_new);
    printf("ubi_cut: second boot %s %s\n", check_failures ? "FAIL" : "PASS", is_new ? "new" : "old");
}

// LEB 1 of "data", mapped by the first boot before the cut, tells the
// boots apart: the volume may or may not exist after the cut.
void mkvol_case(int cut)
{
    long v = open_data(O_RDWR);
    CHECK("data opens for writing", v >= 0);
    long dev = open_node("ubi0", O_RDONLY);
    CHECK("ubi0 opens", dev >= 0);
    s32 lnum = 1;
    static char name[16];
    if (sys(__NR_ioctl, v, vol_is_mapped, &lnum) == 0) {
        s32 map[2] = {1, 0}; // LEB 1, no data type
        CHECK_EQ("the boot marker", sys(__NR_ioctl, v, vol_map, map), 0);
        CHECK("the cut is armed", arm_cut(cut));
        mkvol_rec r{};
        r.vol_id = 2;
        r.alignment = 1;
        r.bytes = leb;
        r.vol_type = 3;
        r.name_len = 4;
        strcpy(r.name, "made");
        sys(__NR_ioctl, dev, mkvol, &r);
        printf("ubi_cut: first boot done\n");
        return;
    }
    const bool made = user_read_file("/sys/class/ubi/ubi0_2/name", name, sizeof(name)) > 0;
    CHECK("the volume is whole if it is there", !made || !strcmp(name, "made\n"));
    char count[16];
    CHECK("the volume count reads", user_read_file("/sys/class/ubi/ubi0/volumes_count", count, sizeof(count)) > 0);
    CHECK("and counts it", !strcmp(count, made ? "3\n" : "2\n"));
    printf("ubi_cut: second boot %s %s\n", check_failures ? "FAIL" : "PASS", made ? "new" : "old");
}

u8 data[3 * leb];

void update_case()
{
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (u8)(i * 11 + 5);
    if (attr_is("/sys/class/ubi/ubi0_1/upd_marker", "0\n")) {
        long v = open_data(O_RDWR);
        CHECK("data opens for writing", v >= 0);
        s64 size = sizeof(data);
        // Past the table's two copies: the cut falls among the data.
        CHECK("the cut is armed", user_write_file("/sys/kernel/debug/kt_ram_flash/ktflash1/cut_after", "7") > 0);
        CHECK_EQ("an update of three LEBs", sys(__NR_ioctl, v, vol_update, &size), 0);
        sys_write((int)v, data, sizeof(data));
        printf("ubi_cut: first boot done\n");
    } else {
        CHECK("the marker survived the cut", attr_is("/sys/class/ubi/ubi0_1/upd_marker", "1\n"));
        long v = open_data(O_RDWR);
        CHECK("the damaged volume opens", v >= 0);
        u8 b[16];
        CHECK_EQ("but does not read", sys_read((int)v, b, sizeof(b)), -EBADF_);
        s64 size = sizeof(data);
        CHECK_EQ("a full update", sys(__NR_ioctl, v, vol_update, &size), 0);
        CHECK_EQ("takes the data", sys_write((int)v, data, sizeof(data)), (long)sizeof(data));
        CHECK("and clears the marker", attr_is("/sys/class/ubi/ubi0_1/upd_marker", "0\n"));
        static u8 back[4096];
        CHECK_EQ("reads again", sys(__NR_pread64, v, back, sizeof(back), 0, 0, (long)leb - 100), (long)sizeof(back));
        CHECK("the new data", !memcmp(back, data + leb - 100, sizeof(back)));
        printf("ubi_cut: second boot %s\n", check_failures ? "FAIL" : "PASS");
    }
}

} // namespace

int main(int, char **, char **envp)
{
    CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    CHECK_EQ("debugfs mounts", sys(__NR_mount, "debugfs", "/sys/kernel/debug", "debugfs", 0, 0), 0);
    const char *what = option(envp, "ubi_cut");
    if (!memcmp(what, "change", 6))
        leb_change_case(number_after(what, "change"));
    else if (!memcmp(what, "mkvol", 5))
        mkvol_case(number_after(what, "mkvol"));
    else
        update_case();
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
