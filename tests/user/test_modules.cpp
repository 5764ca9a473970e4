// Loadable modules as a program sees them: loading from a descriptor and
// from memory, parameters, /proc/modules and /sys/module, a module using
// another's export, failures that leave nothing behind, damaged objects,
// removal, module requests through the loader program, and the switch that
// ends module loading for good (last).
#include "lib/user.h"

namespace {

// Shared scratch space: klog() and many of the file reads overwrite it, so a pointer returned by
// klog() is good only until the next use of buf.
char buf[16384];
// Holds a whole module object for init_module. exports_and_holders and damaged_objects each fill
// it anew, and disabling_is_final passes whatever is left in it.
char image[65536];
constexpr int O_NONBLOCK_FLAG = 04000;

// Gives the number of bytes written or a negative error from either open or write, so a caller
// testing for < 0 sees a refusal at both places. The file has to exist already.
long write_text(const char *path, const char *s)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = sys_write((int)fd, s, strlen(s));
    sys_close((int)fd);
    return n;
}

// An error from opening the object is returned just like one from the loader. A missing .ko file
// therefore also gives -ENOENT, and tests expecting that code from the loader need the log line as
// well.
long finit(const char *name, const char *args, int flags = 0)
{
    char path[96];
    snprintf(path, sizeof path, "/lib/modules/test/%s.ko", name);
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = sys(__NR_finit_module, fd, args, flags);
    sys_close((int)fd);
    return r;
}

long remove(const char *name) { return sys(__NR_delete_module, name, O_NONBLOCK_FLAG); }

// The kernel log since the last clear.
const char *klog()
{
    // Action 3 reads the records without consuming them, so repeated calls see the same text. One
    // byte is kept back for the terminator, and a failed read gives an empty string.
    long n = sys(__NR_syslog, 3, buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}
// Action 5 moves the point from which klog() reads. Call it before the action under test, or lines
// from an earlier load can satisfy the search.
void klog_clear() { sys(__NR_syslog, 5, 0, 0); }

// Compares at line starts and requires a space after the name. With mod_user loaded, the line of
// mod_export contains "mod_user," as its holder, and a plain strstr would take that for an entry.
// An unreadable file counts as not listed.
bool listed(const char *name)
{
    static char mods[4096];
    if (user_read_file("/proc/modules", mods, sizeof mods) < 0)
        return false;
    size_t len = strlen(name);
    for (const char *p = mods; *p;) {
        if (strncmp(p, name, len) == 0 && p[len] == ' ')
            return true;
        const char *nl = strchr(p, '\n');
        if (!nl)
            break;
        p = nl + 1;
    }
    return false;
}

// Busy areas of /proc/vmallocinfo (freed ones waiting for the lazy purge
// do not count): the module areas must all go again.
long vmalloc_areas()
{
    // Static because 128 KB is too much to put on the stack.
    static char info[131072];
    if (user_read_file("/proc/vmallocinfo", info, sizeof info) < 0)
        return -1;
    long lines = 0;
    for (const char *p = info; *p;) {
        const char *nl = strchr(p, '\n');
        size_t len = nl ? (size_t)(nl - p) : strlen(p);
        // The search is bounded by the length of this line, so that the word in a later line does
        // not hide a busy area here.
        if (!strnstr(p, "unpurged", len))
            lines++;
        if (!nl)
            break;
        p = nl + 1;
    }
    // The number itself means little, since other areas are counted too; callers compare it before
    // and after an operation.
    return lines;
}

void load_with_parameters()
{
    klog_clear();
    CHECK_EQ("finit_module mod_hello", finit("mod_hello", "count=3 who=world"), 0);
    CHECK("init logs its parameters", strstr(klog(), "mod_hello: hello world 3") != nullptr);
    CHECK("its debug site is silent", !strstr(klog(), "mod_hello: debug"));
    static char ctl[8192];
    user_read_file("/proc/dynamic_debug/control", ctl, sizeof ctl);
    // The control file shows the format's newline as a backslash and 012, hence the doubled
    // backslash. "=_" means that no flag is set, and "=p" further down that the site prints.
    CHECK("the debug site is listed, off",
          strstr(ctl, " [mod_hello]hello_init =_ \"mod_hello: debug %d\\012\"\n") != nullptr);
    static char mods[4096];
    user_read_file("/proc/modules", mods, sizeof mods);
    const char *line = strstr(mods, "mod_hello ");
    CHECK("/proc/modules lists it", line != nullptr);
    // The fields after the size are the use count, the holders, where "-" stands for none, the
    // state and the address.
    CHECK("line form: size, no users, live, hidden address",
          line && strstr(line, " 0 - Live 0x00000000\n") != nullptr);
    // The two bytes are the digit and a newline.
    CHECK_EQ("count reads 3", user_read_file("/sys/module/mod_hello/parameters/count", buf, sizeof buf), 2);
    CHECK("count text", strcmp(buf, "3\n") == 0);
    user_read_file("/sys/module/mod_hello/parameters/who", buf, sizeof buf);
    CHECK("who text", strcmp(buf, "world\n") == 0);
    // Written without a newline, yet the file reads back with one, because the text is made from
    // the stored number.
    CHECK_EQ("count written", write_text("/sys/module/mod_hello/parameters/count", "7"), 1);
    user_read_file("/sys/module/mod_hello/parameters/count", buf, sizeof buf);
    CHECK("count reads back 7", strcmp(buf, "7\n") == 0);
    user_read_file("/sys/module/mod_hello/initstate", buf, sizeof buf);
    CHECK("initstate live", strcmp(buf, "live\n") == 0);
    user_read_file("/sys/module/mod_hello/refcnt", buf, sizeof buf);
    CHECK("refcnt 0", strcmp(buf, "0\n") == 0);
    user_read_file("/sys/module/mod_hello/initsize", buf, sizeof buf);
    CHECK("init area freed after init", strcmp(buf, "0\n") == 0);
    CHECK("coresize file", path_exists("/sys/module/mod_hello/coresize"));
    CHECK("taint file", path_exists("/sys/module/mod_hello/taint"));
    CHECK("holders directory", path_exists("/sys/module/mod_hello/holders"));

    CHECK_EQ("second load", finit("mod_hello", ""), -EEXIST);
    // The module is still loaded here, so -EINVAL in place of -EEXIST shows that the flags are
    // checked before the name.
    CHECK_EQ("unknown finit flag", finit("mod_hello", "", 4), -EINVAL);

    klog_clear();
    CHECK_EQ("delete_module", remove("mod_hello"), 0);
    CHECK("exit logs", strstr(klog(), "mod_hello: bye") != nullptr);
    CHECK("gone from /proc/modules", !listed("mod_hello"));
    CHECK("gone from /sys/module", !path_exists("/sys/module/mod_hello"));
    CHECK_EQ("removing it again", remove("mod_hello"), -ENOENT);
    user_read_file("/proc/dynamic_debug/control", ctl, sizeof ctl);
    CHECK("its debug sites went with it", !strstr(ctl, "[mod_hello]"));

    // "dyndbg" is dynamic debug's parameter: the site prints from init.
    klog_clear();
    // A bare dyndbg switches the module's sites on before init runs, so the message from init
    // itself appears, with count=5 as its number. The unknown parameter is logged but does not
    // fail the load.
    CHECK_EQ("load with dyndbg", finit("mod_hello", "dyndbg count=5 bogus=1"), 0);
    CHECK("the site printed", strstr(klog(), "mod_hello: debug 5") != nullptr);
    CHECK("an unknown parameter is reported",
          strstr(klog(), "mod_hello: unknown parameter 'bogus' ignored") != nullptr);
    CHECK("and not dyndbg", !strstr(klog(), "unknown parameter 'dyndbg'"));
    user_read_file("/proc/dynamic_debug/control", ctl, sizeof ctl);
    CHECK("listed on", strstr(ctl, " [mod_hello]hello_init =p \"mod_hello: debug %d\\012\"\n") != nullptr);
    CHECK_EQ("and removed", remove("mod_hello"), 0);
}

void exports_and_holders()
{
    klog_clear();
    // Has to come before mod_export is loaded, as the missing symbol is what makes the load fail.
    // The -2 in the log line is the same ENOENT.
    CHECK_EQ("mod_user without mod_export", finit("mod_user", ""), -ENOENT);
    CHECK("unknown symbol line", strstr(klog(), "mod_user: Unknown symbol mod_export_add (err -2)") != nullptr);
    CHECK("nothing of mod_user listed", !listed("mod_user") && !path_exists("/sys/module/mod_user"));

    // mod_export through init_module, from memory.
    long fd = sys_open("/lib/modules/test/mod_export.ko", O_RDONLY);
    // If the open fails, len takes the negative error and the size check below reports it.
    long len = fd >= 0 ? sys_read((int)fd, image, sizeof image) : fd;
    sys_close((int)fd);
    // An ELF32 header alone is 52 bytes, so a usable object must be longer.
    CHECK("read mod_export.ko", len > 52);
    CHECK_EQ("init_module mod_export", sys(__NR_init_module, image, len, ""), 0);
    klog_clear();
    CHECK_EQ("mod_user after mod_export", finit("mod_user", ""), 0);
    CHECK("mod_user called the export", strstr(klog(), "mod_user: 2 + 3 = 5") != nullptr);
    CHECK("holder link", path_exists("/sys/module/mod_export/holders/mod_user"));
    static char mods[4096];
    user_read_file("/proc/modules", mods, sizeof mods);
    const char *line = strstr(mods, "mod_export ");
    // The use count 1 is followed by the holder's name with a trailing comma, where a module
    // without users shows "-".
    CHECK("mod_export lists its user", line && strstr(line, " 1 mod_user, Live") != nullptr);
    // The non-blocking flag in remove() turns a module in use into an immediate error. The user
    // has to be unloaded first, as the next step does.
    CHECK_EQ("removing a used module", remove("mod_export"), -EWOULDBLOCK);
    CHECK_EQ("remove mod_user", remove("mod_user"), 0);
    CHECK("holder link gone", !path_exists("/sys/module/mod_export/holders/mod_user"));
    // Taken by name at load, given back by address at unload.
    static char refs[16];
    CHECK_EQ("mod_symget takes mod_export's function", finit("mod_symget", ""), 0);
    CHECK("and calls it", strstr(klog(), "mod_symget: 2 + 3 = 5") != nullptr);
    user_read_file("/sys/module/mod_export/refcnt", refs, sizeof refs);
    // mod_user is already gone, so this one reference can only be the one mod_symget took.
    CHECK("mod_export counts one user", strcmp(refs, "1\n") == 0);
    CHECK_EQ("remove mod_symget", remove("mod_symget"), 0);
    user_read_file("/sys/module/mod_export/refcnt", refs, sizeof refs);
    CHECK("symbol_put_addr gave it back", strcmp(refs, "0\n") == 0);
    CHECK_EQ("remove mod_export", remove("mod_export"), 0);
}

void failed_init_leaves_nothing()
{
    // Counted before the load, so that memory kept by the failed module shows as a difference
    // afterwards.
    long before = vmalloc_areas();
    CHECK_EQ("init returning -EINVAL", finit("mod_fail", "fail_value=9"), -EINVAL);
    CHECK("not listed", !listed("mod_fail"));
    CHECK("no sysfs object", !path_exists("/sys/module/mod_fail"));
    CHECK_EQ("no module area left", vmalloc_areas(), before);
}

// Damaged copies of mod_hello, made in memory: each -ENOEXEC with the
// loader's line, and nothing left behind.
void damaged_objects()
{
    long fd = sys_open("/lib/modules/test/mod_hello.ko", O_RDONLY);
    long len = fd >= 0 ? sys_read((int)fd, image, sizeof image) : fd;
    sys_close((int)fd);
    // A length equal to the buffer size could mean that the object was cut off, so it has to be
    // strictly smaller.
    CHECK("read mod_hello.ko", len > 52 && len < (long)sizeof image);
    static char copy[sizeof image];
    // Puts the word together from single bytes, so the position needs no alignment. Going through
    // unsigned char keeps bytes from 0x80 up from being sign-extended into the higher ones.
    auto be32 = [](const char *p) {
        const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
        return (u32)u[0] << 24 | (u32)u[1] << 16 | (u32)u[2] << 8 | u[3];
    };
    auto put32 = [](char *p, u32 v) {
        p[0] = (char)(v >> 24), p[1] = (char)(v >> 16), p[2] = (char)(v >> 8), p[3] = (char)v;
    };
    // In an ELF32 header the section table's offset is at byte 32 and the 16-bit number of its
    // entries at byte 48.
    const u32 shoff = be32(image + 32);
    const unsigned shnum = (unsigned char)image[48] << 8 | (unsigned char)image[49];
    // The first section with data, the symbol table and a RELA section.
    unsigned data_sec = 0, symtab = 0, rela = 0;
    // Entry 0 of a section table is the reserved null section, which also lets 0 mean "not found"
    // in the three variables.
    for (unsigned i = 1; i < shnum; i++) {
        // Each section header takes 40 bytes with its type at byte 4: 1 is program data, 2 the
        // symbol table and 4 relocations with addends.
        u32 type = be32(image + shoff + i * 40 + 4);
        if (!data_sec && type == 1)
            data_sec = i;
        if (type == 2)
            symtab = i;
        if (!rela && type == 4)
            rela = i;
    }
    // One damaged object: the length handed to the loader and one word to overwrite, where at = 0
    // means no overwrite. Length 60 keeps the 52-byte header whole but cuts off the section table.
    // The word at 16 covers two halves, so 0x00010003 leaves the type relocatable and changes the
    // machine to 3.
    struct Damage {
        const char *what;
        long length;
        unsigned at;
        // Stored big-endian at the given position. For the symbol row it is a relocation's info
        // word: the table size divided by 16 bytes per symbol gives the count, 5 more lies past
        // its end, and the shift by 8 leaves the low byte for relocation type 1.
        u32 value;
    } cases[] = {
        {"truncated section table", 60, 0, 0},
        {"wrong machine", len, 16, 0x00010003},
        {"section offset past the end", len, shoff + data_sec * 40 + 16, (u32)len + 64},
        {"symbol index past the table", len, be32(image + shoff + rela * 40 + 16) + 4,
         ((be32(image + shoff + symtab * 40 + 20) / 16) + 5) << 8 | 1},
        {"relocation offset past its section", len, be32(image + shoff + rela * 40 + 16), 0x00100000},
        {"REL section", len, shoff + rela * 40 + 4, 9},
    };
    long areas = vmalloc_areas();
    for (const Damage &d : cases) {
        // Every case starts from the undamaged image, so that the damages do not add up and each
        // error belongs to its own row.
        memcpy(copy, image, (size_t)len);
        if (d.at)
            put32(copy + d.at, d.value);
        // Clears the previous case's message, which would otherwise satisfy the log check for this
        // one.
        klog_clear();
        long r = sys(__NR_init_module, copy, d.length, "");
        CHECK_EQ(d.what, r, -ENOEXEC);
        const char *log = klog();
        CHECK(d.what, strstr(log, "Module has invalid ELF structures") || strstr(log, "Invalid ELF section") ||
                          strstr(log, "REL relocation unsupported"));
        CHECK("nothing listed", !listed("mod_hello") && !path_exists("/sys/module/mod_hello"));
    }
    CHECK_EQ("no module area left", vmalloc_areas(), areas);
    // The damage was done in copy, so image still holds the good object, and loading it shows that
    // the refused attempts do not block the name.
    CHECK_EQ("a good load still works", sys(__NR_init_module, image, len, "count=1"), 0);
    CHECK_EQ("and unloads", remove("mod_hello"), 0);
}

void disabling_is_final()
{
    CHECK_EQ("modules_disabled=1", write_text("/proc/sys/kernel/modules_disabled", "1"), 1);
    CHECK_EQ("loads refused", finit("mod_export", ""), -EPERM);
    // The permission is checked before the contents, so 100 bytes of a cut-off object give -EPERM
    // and not -ENOEXEC.
    CHECK_EQ("memory loads refused", sys(__NR_init_module, image, 100, ""), -EPERM);
    CHECK("cannot be set back", write_text("/proc/sys/kernel/modules_disabled", "0") < 0);
    user_read_file("/proc/sys/kernel/modules_disabled", buf, sizeof buf);
    CHECK("still 1", strcmp(buf, "1\n") == 0);
}

// A missing file-system type starts /sbin/modprobe for "fs-NAME"; an empty
// loader path turns requests off.
void module_requests()
{
    static char log[1024];
    (void)sys(__NR_mkdir, "/run", 0755);
    (void)sys(__NR_unlink, "/run/modprobe.log"); // earlier programs' requests
    user_read_file("/proc/sys/kernel/modprobe", buf, sizeof buf);
    CHECK("loader path", strcmp(buf, "/sbin/modprobe\n") == 0);
    // The loader is started and waited for inside the mount call, so its log can be read right
    // afterwards. It brings no such file system, so the mount still fails.
    CHECK_EQ("unknown type", sys(__NR_mount, "none", "/run", "testfs", 0, 0), -ENODEV);
    // The log holds the loader's arguments, and comparing the whole text also proves that it ran
    // exactly once.
    CHECK("the loader ran for fs-testfs", user_read_file("/run/modprobe.log", log, sizeof log) > 0 &&
                                              strcmp(log, "-q -- fs-testfs\n") == 0);
    CHECK_EQ("empty loader path", write_text("/proc/sys/kernel/modprobe", "\n"), 1);
    CHECK_EQ("unknown type, no loader", sys(__NR_mount, "none", "/run", "testfs", 0, 0), -ENODEV);
    user_read_file("/run/modprobe.log", log, sizeof log);
    // The log was not removed in between, so a second run would have added a line and broken the
    // equality.
    CHECK("no second run", strcmp(log, "-q -- fs-testfs\n") == 0);
    // The path's 14 characters and the newline make 15. requests_beyond_the_slots needs the loader
    // path in place again.
    CHECK_EQ("loader path back", write_text("/proc/sys/kernel/modprobe", "/sbin/modprobe\n"), 15);
}

long seconds_now()
{
    long ts[2] = {};
    (void)sys(__NR_clock_gettime, 1, ts); // monotonic
    return ts[0];
}

// Counts occurrences anywhere in the text, not only whole lines; the search resumes one character
// after each match.
int count_lines(const char *text, const char *line)
{
    int n = 0;
    for (const char *p = strstr(text, line); p; p = strstr(p + 1, line))
        n++;
    return n;
}

// 50 loaders held in flight use every slot: the next request says it is
// throttled, waits five seconds for a slot and gives up.
void requests_beyond_the_slots()
{
    static char log[8192];
    (void)sys(__NR_unlink, "/run/modprobe.log");
    klog_clear();
    long pids[50];
    // Each child blocks inside its mount call while its loader runs, and so keeps one slot
    // occupied. It exits with 0 once the mount is answered with -ENODEV.
    for (long &pid : pids) {
        pid = sys_fork();
        if (pid == 0)
            sys_exit(sys(__NR_mount, "none", "/run", "hold", 0, 0) == -ENODEV ? 0 : 1);
    }
    // Every holder has started once the log has its 50 lines.
    int started = 0;
    // Polls every 50 ms and gives up after 30 seconds, so that a loader that never starts fails
    // the check below and does not hang the test.
    for (long end = seconds_now() + 30; seconds_now() < end;) {
        if (user_read_file("/run/modprobe.log", log, sizeof log) > 0)
            started = count_lines(log, "-q -- fs-hold\n");
        if (started == 50)
            break;
        const long tick[2] = {0, 50000000};
        (void)sys(__NR_nanosleep, tick, 0);
    }
    CHECK_EQ("50 loaders in flight", started, 50);
    // A request killed while it waits for a slot gives up at once.
    const long waiter = sys_fork();
    // Both exit codes are non-zero and neither sets the low seven bits of the wait status, so a
    // normal end cannot pass for death by signal 9.
    if (waiter == 0)
        sys_exit(sys(__NR_mount, "none", "/run", "killed", 0, 0) == -ENODEV ? 3 : 4);
    // A separate process has to send the signal, because this one is about to block in its own
    // mount. One second lets the waiter reach its wait and is well short of the five after which
    // it would give up by itself.
    const long killer = sys_fork();
    if (killer == 0) {
        const long second[2] = {1, 0};
        (void)sys(__NR_nanosleep, second, 0);
        sys_exit(sys(__NR_kill, waiter, 9) == 0 ? 0 : 1);
    }
    const long before = seconds_now();
    CHECK_EQ("the 51st gives up", sys(__NR_mount, "none", "/run", "testfs", 0, 0), -ENODEV);
    const long waited = seconds_now() - before;
    // The clock is read in whole seconds, so a wait of just over five can show as 5 or 6; the
    // range leaves a second of room on each side.
    CHECK("it waited five seconds", waited >= 4 && waited <= 6);
    // k points into buf and is used until the check on the killed request, so nothing in between
    // may read into buf.
    const char *k = klog();
    // The waiter is throttled as well, but its line names fs-killed, so the full text with
    // fs-testfs counts this process's request alone.
    CHECK_EQ("throttled once",
             count_lines(k, "request_module: kmod_concurrent_max (0) close to 0 (max_modprobes: 50), "
                            "for module fs-testfs, throttling..."),
             1);
    CHECK("busy line", strstr(k, "request_module: modprobe fs-testfs cannot be processed, kmod busy with 50 "
                                 "threads for more than 5 seconds now") != nullptr);
    int st = 0;
    CHECK("the killer ran", sys_wait4((int)killer, &st, 0, nullptr) == killer && st == 0);
    // The low seven bits of the status hold the signal that ended the process.
    CHECK("the killed waiter died of the signal", sys_wait4((int)waiter, &st, 0, nullptr) == waiter && (st & 0x7f) == 9);
    CHECK("and said so", strstr(k, "request_module: sigkill sent for modprobe fs-killed, giving up") != nullptr);
    int failed = 0;
    // Collects all the holders before the log is read for the last time.
    for (long pid : pids) {
        int status = 0;
        if (sys_wait4((int)pid, &status, 0, nullptr) != pid || status != 0)
            failed++;
    }
    CHECK_EQ("holders' mounts answered", failed, 0);
    user_read_file("/run/modprobe.log", log, sizeof log);
    CHECK("the 51st started no loader", !strstr(log, "fs-testfs") && !strstr(log, "fs-killed"));
}

} // namespace

int main(int, char **, char **)
{
    // The checks under /sys/module need this mount, so it precedes all the groups.
    CHECK_EQ("sysfs mounts on /sys", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    load_with_parameters();
    exports_and_holders();
    failed_init_leaves_nothing();
    damaged_objects();
    module_requests();
    requests_beyond_the_slots();
    // Has to stay behind every group that loads a module, since no load succeeds after it.
    disabling_is_final();
    CHECK_EQ("sysfs unmounts", sys(__NR_umount2, "/sys", 0), 0);
    // The number of failed checks becomes the exit status, so 0 means that everything passed.
    return check_failures;
}
