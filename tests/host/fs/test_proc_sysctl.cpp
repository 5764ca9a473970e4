// The sysctl registry: directories shared and removed with their tables,
// the table check's messages, paths, the handler-call path and the boot
// arguments over a recording seam.
#include <cerrno>
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <morvu/uio.h>
#include "../../../fs/proc/sysctl_registry.h"

// Registers small tables in the sysctl registry, reads and writes them through the handler call,
// and checks values, error codes and log text. A path read goes lookup, handler, leave. The
// registry outlives a case, so a case unregisters what it registered, while the fixture clears the
// log before each case and puts the ids back around it. The boot argument case takes another way
// and feeds a command line to the parser over recording functions, so nothing real is mounted or
// opened.
void cred_standin_ids_set(u32 euid, bool in_group0);

namespace {

bool log_has(const char *s) { return strstr(seam_log(), s) != nullptr; }

int int_a = 1, int_b = 2, int_c = 3;

// The fields go by position: name, data, size, mode, child table, handler, poll record and two
// left null. The entry keeps the pointers, so name and v must outlive the registration.
sysctl_entry int_entry(const char *name, int *v, unsigned short mode = 0644)
{
    return {name, v, sizeof(int), mode, nullptr, proc_dointvec, nullptr, nullptr, nullptr};
}

// One handler call over a single kernel buffer, which is the source of a write and the destination
// of a read. The position belongs to the caller, who sets it back to 0 before a new transfer.
ssize_t io(sysctl_table_header *h, const sysctl_entry *e, char *buf, size_t len, int write, loff_t *pos)
{
    kvec v = {buf, len};
    iov_iter it;
    iov_iter_kvec(&it, write ? ITER_SOURCE : ITER_DEST, &v, 1, len);
    return sysctl_call_handler(h, e, &it, pos, write);
}

std::string read_path(const char *path)
{
    const sysctl_entry *e;
    sysctl_table_header *h = sysctl_path_lookup(path, &e);
    if (!h)
        return "<none>";
    char buf[64];
    loff_t pos = 0;
    ssize_t n = io(h, e, buf, sizeof(buf), 0, &pos);
    // The leave pairs with the successful lookup and is made when the handler failed too. The
    // entry is not used after it.
    sysctl_header_leave(h);
    return n < 0 ? "<err>" : std::string(buf, (size_t)n);
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        seam_log_clear();
        // Cases start as user 0 in group 0. TearDown sets this again, so a case that stops early
        // cannot hand its other user to the next.
        cred_standin_ids_set(0, true);
    }
    void TearDown() override { cred_standin_ids_set(0, true); }
};

TEST_F(Registry, tables_share_a_directory_that_goes_with_the_last)
{
    // The empty entry ends the table.
    sysctl_entry t1[] = {int_entry("ta", &int_a), {}};
    sysctl_entry t2[] = {int_entry("tb", &int_b), {}};
    sysctl_table_header *h1 = register_sysctl("hosttest", t1);
    sysctl_table_header *h2 = register_sysctl("hosttest", t2);
    ASSERT_TRUE(h1 && h2);
    EXPECT_EQ(h1->parent, h2->parent);
    // The count follows the tables in the directory, 2 here, so removing h1 must leave the
    // directory in place for tb.
    EXPECT_EQ(h1->parent->header.reg_count, 2);
    EXPECT_EQ(read_path("hosttest/ta"), "1\n");
    // A leading slash and a doubled one do not change what is found.
    EXPECT_EQ(read_path("/hosttest//tb"), "2\n");
    unregister_sysctl_table(h1);
    EXPECT_EQ(read_path("hosttest/ta"), "<none>");
    EXPECT_EQ(read_path("hosttest/tb"), "2\n");
    unregister_sysctl_table(h2);
    sysctl_table_header *top;
    // The name is passed with its length, 8 for "hosttest". With both tables gone the directory
    // itself must be gone from the top.
    EXPECT_EQ(sysctl_dir_find_entry(&sysctl_global_root.default_set.top_dir, "hosttest", 8, &top), nullptr);
    // A null header is accepted and does nothing that would fail the case.
    unregister_sysctl_table(nullptr);
}

TEST_F(Registry, duplicate_name_fails_whole_and_leaves_the_first)
{
    sysctl_entry t1[] = {int_entry("x", &int_a), {}};
    // The entry y stands before the clashing x, so it would be found below if a refused table were
    // left half inserted.
    sysctl_entry t2[] = {int_entry("y", &int_b), int_entry("x", &int_c), {}};
    sysctl_table_header *h1 = register_sysctl("duptest", t1);
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(register_sysctl("duptest", t2), nullptr);
    EXPECT_TRUE(log_has("sysctl duplicate entry: /duptest/x\n"));
    EXPECT_EQ(read_path("duptest/x"), "1\n");
    EXPECT_EQ(read_path("duptest/y"), "<none>");
    // The refused registration gave back its share of the directory: 1, not 2.
    EXPECT_EQ(h1->parent->header.reg_count, 1);
    unregister_sysctl_table(h1);
}

TEST_F(Registry, table_check_reports_each_failure)
{
    // Two elements make 8 bytes, which the u case offers to a handler that takes a single unsigned
    // int.
    unsigned int u[2] = {};
    static const sysctl_entry child[] = {{}};
    // The absent text must not be logged for that entry, or is null where nothing is excluded.
    // Entry h has null data as well, yet the missing handler must not bring "No data" with it.
    struct check_case {
        sysctl_entry e;
        const char *message;
        const char *absent;
    };
    // Mode 01644 has a bit outside 0777, and c has a child table where only files are accepted.
    const check_case cases[] = {
        {{"m", &int_a, sizeof(int), 01644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
         "sysctl table check failed: chk/m bogus .mode 01644\n", nullptr},
        {{"h", nullptr, 0, 0444, nullptr, nullptr, nullptr, nullptr, nullptr},
         "sysctl table check failed: chk/h No proc_handler\n", "No data"},
        {{"u", u, 8, 0644, nullptr, proc_douintvec, nullptr, nullptr, nullptr},
         "sysctl table check failed: chk/u array not allowed\n", nullptr},
        {{"z", u, 0, 0644, nullptr, proc_douintvec, nullptr, nullptr, nullptr},
         "sysctl table check failed: chk/z No maxlen\n", "array not allowed"},
        {{"d", nullptr, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
         "sysctl table check failed: chk/d No data\n", nullptr},
        {{"c", nullptr, 0, 0555, child, nullptr, nullptr, nullptr, nullptr},
         "sysctl table check failed: chk/c Not a file\n", nullptr},
    };
    for (const check_case &c : cases) {
        // Without this, "array not allowed" from the u case would still be in the log when z
        // checks that it is absent.
        seam_log_clear();
        sysctl_entry table[] = {c.e, {}};
        EXPECT_EQ(register_sysctl("chk", table), nullptr) << c.e.name;
        EXPECT_TRUE(log_has(c.message)) << seam_log();
        if (c.absent) {
            EXPECT_FALSE(log_has(c.absent)) << seam_log();
        }
    }
    EXPECT_EQ(read_path("chk/m"), "<none>");
}

TEST_F(Registry, path_arrays_are_refused_at_4095_bytes)
{
    // Components of 98 characters and a slash each, plus one shorter.
    static std::string parts[42];
    std::vector<sysctl_path_part> path;
    auto build = [&](size_t total) {
        path.clear();
        size_t left = total, i = 0;
        while (left) {
            size_t n = left > 99 ? 99 : left;
            // One byte of n is the slash, hence n - 1 characters.
            parts[i] = std::string(n - 1, 'a' + (char)(i % 26));
            path.push_back({parts[i].c_str()});
            left -= n;
            i++;
        }
        // A null name ends the path.
        path.push_back({nullptr});
    };
    sysctl_entry t[] = {int_entry("v", &int_a), {}};
    build(4095);
    EXPECT_EQ(register_sysctl_paths(path.data(), t), nullptr);
    // One byte less is accepted, which puts the limit exactly between 4094 and 4095.
    build(4094);
    sysctl_table_header *h = register_sysctl_paths(path.data(), t);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->caller_table, t);
    unregister_sysctl_table(h);
}

TEST_F(Registry, nested_tables_descend_or_make_a_group)
{
    sysctl_entry files[] = {int_entry("w", &int_a), {}};
    sysctl_entry inner[] = {{"inotify_t", nullptr, 0, 0555, files, nullptr, nullptr, nullptr, nullptr}, {}};
    sysctl_entry outer[] = {{"fs_t", nullptr, 0, 0555, inner, nullptr, nullptr, nullptr, nullptr}, {}};
    sysctl_table_header *h = register_sysctl_table(outer);
    ASSERT_NE(h, nullptr);
    // The header remembers the outermost table, and a single unregister takes the whole nest away.
    EXPECT_EQ(h->caller_table, outer);
    EXPECT_EQ(read_path("fs_t/inotify_t/w"), "1\n");
    unregister_sysctl_table(h);
    EXPECT_EQ(read_path("fs_t/inotify_t/w"), "<none>");

    // A file beside a child directory, so both have to appear under grp_t. The files table can be
    // used again because its first registration has ended.
    sysctl_entry mixed[] = {int_entry("f", &int_b), {"sub", nullptr, 0, 0555, files, nullptr, nullptr, nullptr, nullptr},
                            {}};
    sysctl_path_part top[] = {{"grp_t"}, {nullptr}};
    sysctl_table_header *g = register_sysctl_paths(top, mixed);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(read_path("grp_t/f"), "2\n");
    EXPECT_EQ(read_path("grp_t/sub/w"), "1\n");
    unregister_sysctl_table(g);
    EXPECT_EQ(read_path("grp_t/f"), "<none>");
}

TEST_F(Registry, handler_call_checks_access_size_and_copies_once)
{
    int v = 5;
    sysctl_entry t[] = {int_entry("v", &v), {}};
    sysctl_table_header *h = register_sysctl("calltest", t);
    ASSERT_NE(h, nullptr);
    char buf[16] = "42";
    loff_t pos = 0;
    // Two bytes without a newline are a complete value.
    EXPECT_EQ(io(h, &t[0], buf, 2, 1, &pos), 2);
    EXPECT_EQ(v, 42);
    pos = 0;
    EXPECT_EQ(io(h, &t[0], buf, 0, 0, &pos), 0) << "an empty read still reaches the handler";

    // For another user mode 0644 leaves the read bit only: the write fails, the read still returns
    // the 3 bytes of "42\n".
    cred_standin_ids_set(1000, false);
    pos = 0;
    EXPECT_EQ(io(h, &t[0], buf, 2, 1, &pos), -EPERM);
    pos = 0;
    EXPECT_EQ(io(h, &t[0], buf, sizeof(buf), 0, &pos), 3);
    // Here 2 asks for write. The check itself answers -EACCES, while the handler call above gave
    // -EPERM for the same refusal.
    EXPECT_EQ(sysctl_access_check(h, &t[0], 2), -EACCES);
    cred_standin_ids_set(0, true);

    // User 0 is back, so the refusal comes from the size, and v must keep its 42.
    std::vector<char> big(4194304, '1');
    pos = 0;
    EXPECT_EQ(io(h, &t[0], big.data(), big.size(), 1, &pos), -ENOMEM);
    EXPECT_EQ(v, 42);
    unregister_sysctl_table(h);
}

// Kept in a global because the functions below get no context argument. Each part of the case
// resets it.
struct recorded {
    std::vector<std::string> opened, written;
    int mounts = 0, unmounts = 0, mount_result = 0;
} rec;

int rec_mount() { rec.mounts++; return rec.mount_result; }
// The path is recorded before the result is chosen, so a refused open shows too. The handle is a
// made-up pointer that is handed around but not dereferenced.
int rec_open(const char *path, sysctl_arg_file **f)
{
    rec.opened.push_back(path);
    *f = reinterpret_cast<sysctl_arg_file *>(1);
    return strstr(path, "missing") ? -ENOENT : 0;
}
ssize_t rec_write(sysctl_arg_file *, const char *buf, size_t len)
{
    rec.written.push_back(std::string(buf, len));
    return (ssize_t)len;
}
int rec_close(sysctl_arg_file *) { return 0; }
void rec_unmount() { rec.unmounts++; }
const sysctl_arg_ops rec_ops = {rec_mount, rec_open, rec_write, rec_close, rec_unmount};

TEST_F(Registry, boot_arguments_map_names_to_paths)
{
    rec = {};
    // Three spellings reach a file: dots, slashes and the bare hung_task_panic. The words quiet,
    // sysctlx.a and eth0.vlan are passed over, and nothing after "--" is taken.
    char line[] = "quiet sysctl.kernel.hung_task_panic=1 sysctl/vm/x=2 hung_task_panic=3 sysctlx.a=1 "
                  "sysctl.kernel.missing=4 sysctl.a.b sysctl.c.d= eth0.vlan=5 -- sysctl.after=6";
    sysctl_args_apply(line, &rec_ops);
    const std::vector<std::string> paths = {"sys/kernel/hung_task_panic", "sys/vm/x", "sys/kernel/hung_task_panic",
                                            "sys/kernel/missing"};
    EXPECT_EQ(rec.opened, paths);
    // Four opens but three writes, as the missing path fails at open. The two arguments without a
    // value are not opened at all.
    const std::vector<std::string> values = {"1", "2", "3"};
    EXPECT_EQ(rec.written, values);
    // One mount serves the four opens.
    EXPECT_EQ(rec.mounts, 1);
    EXPECT_EQ(rec.unmounts, 1);
    EXPECT_TRUE(log_has("Failed to set sysctl parameter 'kernel.missing=4': parameter not found\n"));
    EXPECT_TRUE(log_has("Setting sysctl args: `' invalid for parameter `sysctl.a.b'"));
    EXPECT_TRUE(log_has("Setting sysctl args: `' invalid for parameter `sysctl.c.d'"));

    // A failed mount is never used nor unmounted, and is not retried.
    rec = {};
    rec.mount_result = -ENODEV;
    // Two arguments, so a second try at mounting would show as a count of 2.
    char line2[] = "sysctl.a=1 sysctl.b=2";
    seam_log_clear();
    sysctl_args_apply(line2, &rec_ops);
    EXPECT_EQ(rec.mounts, 1);
    EXPECT_TRUE(rec.opened.empty());
    EXPECT_EQ(rec.unmounts, 0);
    EXPECT_TRUE(log_has("Failed to find procfs to set sysctl from command line\n"));
}

} // namespace
