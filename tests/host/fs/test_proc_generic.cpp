// The /proc entry tree and its wrapped files: name order, creation
// refusals with their warnings, link counts, removal that releases open
// files, the wrappers' missing-member and entry-gone answers, and the mount
// options.
#include <cstdio>
#include <string>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#undef EDEADLOCK
#include "seam/seam.h"
#include "../../../fs/proc/internal.h"
#include <morvu/delayed_call.h>
#include <morvu/fs_context.h>
#include <morvu/string.h>
#include "kernel/ktest_proc.h"

namespace {

// Builds small trees under /proc, opens their entries through the ktest helpers and calls the
// resulting file operations directly. Most tests work inside a dir_guard directory, whose removal
// at scope end takes everything below it along. Warnings are read back from the captured log, so
// the log is cleared before each step whose text matters. Further tests feed mount options through
// a filesystem context and check which names count as process numbers.
struct dir_guard {
    proc_dir_entry *de;
    explicit dir_guard(const char *name) : de(proc_mkdir(name, nullptr)) {}
    ~dir_guard() { proc_remove(de); }
};

// A directory that cannot be listed gives "(none)", which differs from the empty string of an
// empty directory.
std::string listing(const char *path)
{
    char buf[512];
    return ktest::proc_test_list(path, buf, sizeof buf) < 0 ? "(none)" : buf;
}

int show_hello(seq_file *m, void *) { seq_puts(m, "hello\n"); return 0; }

struct counting_ops {
    // Shared by all files opened through the counting operations, so a test must zero them before
    // its first open.
    static inline int opens, releases;
};

int count_open(inode *, file *) { counting_ops::opens++; return 0; }
int count_release(inode *, file *) { counting_ops::releases++; return 0; }

// With no member set, each call on such a file shows the wrapper's own fallback answer.
constexpr proc_ops no_read_ops = {};
constexpr proc_ops releasing_ops = {.open = count_open, .release = count_release};
constexpr proc_ops permanent_ops = {.flags = PROC_FLAG_PERMANENT, .open = count_open};

TEST(ProcEntryTree, children_list_shortest_name_first_after_dot_entries)
{
    dir_guard d("order-test");
    // Created out of order on purpose: the listing sorts by length first and by letters second, so
    // "b" comes before "bb" although it was made last.
    for (const char *n : {"bb", "a", "ccc", "b"})
        ASSERT_NE(proc_mkdir(n, d.de), nullptr) << n;
    EXPECT_EQ(listing("order-test"), "a\nb\nbb\nccc\n");

    // "." and ".." come first, at positions 0 and 1.
    struct rec {
        // Must stay the first member, because the callback gets only the context pointer and casts
        // it back to the whole record.
        dir_context ctx;
        std::string names;
    } r{{[](dir_context *ctx, const char *name, int len, loff_t pos, u64, unsigned) {
            auto *self = reinterpret_cast<rec *>(ctx);
            // The name is taken by its length, so the callback does not rely on a terminating
            // zero.
            self->names += std::string(name, (size_t)len) + "@" + std::to_string(pos) + " ";
            return true;
        }, 0}, ""};
    file f;
    ASSERT_EQ(ktest::proc_test_open("order-test", &f), 0);
    EXPECT_EQ(f.f_ops->readdir_shared(&f, &r.ctx), 1);
    EXPECT_EQ(r.names, ".@0 ..@1 a@2 b@3 bb@4 ccc@5 ");
    // A listing resumed at position 4 goes on with the third child.
    r.names.clear();
    // Positions 0 and 1 are the dot entries and 2 and 3 the first two children, so 4 is "bb".
    r.ctx.pos = 4;
    EXPECT_EQ(f.f_ops->readdir_shared(&f, &r.ctx), 1);
    EXPECT_EQ(r.names, "bb@4 ccc@5 ");
    ktest::proc_test_close(&f);
}

TEST(ProcEntryTree, creation_refusals_warn_with_their_text)
{
    dir_guard d("names-test");
    // 255 characters is the longest name accepted. The strings must outlive the table, which keeps
    // only pointers into them.
    const std::string n255(255, 'x'), n256(256, 'y');
    // A plain decimal name is refused only at the root, where the process directories live. "0123"
    // and "12a" are not process numbers and are accepted there, and "123" is fine inside a
    // subdirectory.
    struct {
        const char *name;
        bool at_root;
        const char *warning; // null: accepted
    } cases[] = {
        {n255.c_str(), false, nullptr},
        {n256.c_str(), false, "name len 256"},
        {"", false, "name len 0"},
        {".", false, "name '.'"},
        {"..", false, "name '..'"},
        {"123", true, "create '/proc/123' by hand"},
        {"0123", true, nullptr},
        {"12a", true, nullptr},
        {"123", false, nullptr},
        {"nodir/b", true, "name 'nodir/b'"},
    };
    for (const auto &c : cases) {
        seam_log_clear();
        // A null parent stands for the /proc root. Mode 0 asks for the default, which the check
        // below shows to be a regular file with 0444.
        proc_dir_entry *e = proc_create_single_data(c.name, 0, c.at_root ? nullptr : d.de, show_hello, nullptr);
        if (c.warning) {
            EXPECT_EQ(e, nullptr) << c.name;
            EXPECT_NE(strstr(seam_log(), c.warning), nullptr) << c.name << ": " << seam_log();
        } else {
            ASSERT_NE(e, nullptr) << c.name;
            EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
            EXPECT_EQ(S_ISREG(e->mode) && (e->mode & 0777) == 0444, true);
            // Entries at the root are outside the guard's directory and would stay behind after
            // the test.
            if (c.at_root)
                proc_remove(e);
        }
    }
    // A long name lives outside the record, a short one inside.
    char buf[300];
    snprintf(buf, sizeof buf, "names-test/%s", n255.c_str());
    EXPECT_EQ(ktest::proc_test_read(buf, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "hello\n");
    proc_dir_entry *shortname = proc_mkdir("short", d.de);
    // A short name points into the record's own storage, so the two addresses are equal.
    EXPECT_EQ(shortname->name, shortname->name_area);
}

TEST(ProcEntryTree, link_counts_follow_registration_not_removal_of_files)
{
    dir_guard d("links-test");
    // A directory starts at 2, and each registered entry adds one, be it a file or a directory:
    // three files make 5.
    EXPECT_EQ(d.de->link_count, 2u);
    for (const char *n : {"f1", "f2", "f3"})
        ASSERT_NE(proc_create_single_data(n, 0, d.de, show_hello, nullptr), nullptr);
    EXPECT_EQ(d.de->link_count, 5u);
    seam_log_clear();
    // A refused duplicate must leave the count as it was.
    EXPECT_EQ(proc_create_single_data("f1", 0, d.de, show_hello, nullptr), nullptr);
    EXPECT_NE(strstr(seam_log(), "proc_dir_entry 'links-test/f1' already registered"), nullptr) << seam_log();
    EXPECT_EQ(d.de->link_count, 5u);
    for (const char *n : {"f1", "f2", "f3"})
        remove_proc_entry(n, d.de);
    // Removing files does not lower the count. Only removing a directory does, as "sub" shows
    // below by going from 5 to 6 and back.
    EXPECT_EQ(d.de->link_count, 5u);
    ASSERT_NE(proc_mkdir("sub", d.de), nullptr);
    EXPECT_EQ(d.de->link_count, 6u);
    remove_proc_entry("sub", d.de);
    EXPECT_EQ(d.de->link_count, 5u);
    seam_log_clear();
    remove_proc_entry("gone", d.de);
    EXPECT_NE(strstr(seam_log(), "name 'gone'"), nullptr);
}

TEST(ProcEntryTree, permanent_entries_refuse_removal_of_themselves_and_their_subtree)
{
    dir_guard d("perm-test");
    proc_dir_entry *sub = proc_mkdir("sub", d.de);
    ASSERT_NE(proc_create("keep", 0, sub, &permanent_ops), nullptr);
    // An ordinary neighbour, there to show that a refused subtree removal spares removable entries
    // too.
    ASSERT_NE(proc_create_single_data("other", 0, sub, show_hello, nullptr), nullptr);
    seam_log_clear();
    // Two warnings are expected: one for the permanent entry, and the one that is also given for a
    // name that was not found.
    remove_proc_entry("keep", sub);
    EXPECT_NE(strstr(seam_log(), "removing permanent /proc entry 'keep'"), nullptr);
    EXPECT_NE(strstr(seam_log(), "name 'keep'"), nullptr);
    // The whole subtree is checked first: nothing is unlinked.
    seam_log_clear();
    EXPECT_EQ(remove_proc_subtree("perm-test", nullptr), -EINVAL);
    EXPECT_NE(strstr(seam_log(), "removing permanent /proc entry 'sub/keep'"), nullptr) << seam_log();
    EXPECT_EQ(listing("perm-test/sub"), "keep\nother\n");
    EXPECT_TRUE(ktest::proc_test_exists("perm-test"));
    EXPECT_EQ(remove_proc_subtree("no-such", nullptr), -ENOENT);
    // Removing null must do nothing, which a dir_guard whose mkdir failed depends on.
    proc_remove(nullptr);
    // The fixture cannot take it away either; unlink the permanent one by
    // hand so the test leaves nothing behind.
    proc_dir_entry *keep = proc_child_find(sub, "keep", 4);
    // Without the flag, the guard's destructor can remove the whole tree at scope end.
    keep->flags &= (u8)~PROC_FLAG_PERMANENT;
}

TEST(ProcEntryTree, subtree_removal_takes_everything_below)
{
    proc_dir_entry *top = proc_mkdir("tree-test", nullptr);
    proc_dir_entry *sub = proc_mkdir("sub", top);
    ASSERT_NE(proc_create_single_data("f", 0, sub, show_hello, nullptr), nullptr);
    ASSERT_NE(proc_symlink("l", top, "sub/f"), nullptr);
    // Read after the top directory was made, so its removal must take off exactly one. The entries
    // below it never counted at the root.
    u32 root_links = proc_root_entry.link_count;
    EXPECT_TRUE(ktest::proc_test_exists("tree-test/sub/f"));
    proc_remove(top);
    EXPECT_FALSE(ktest::proc_test_exists("tree-test"));
    EXPECT_EQ(proc_root_entry.link_count, root_links - 1);
}

TEST(ProcWrappers, missing_members_and_gone_entries_answer_by_the_table)
{
    dir_guard d("wrap-test");
    proc_dir_entry *e = proc_create("bare", 0, d.de, &no_read_ops);
    ASSERT_NE(e, nullptr);
    file f;
    ASSERT_EQ(ktest::proc_test_open("wrap-test/bare", &f), 0);
    // An entry without an iterator read gets the plain table, while the seq_file entry further
    // down gets the other one.
    EXPECT_EQ(f.f_ops, &proc_entry_plain_fops);
    char buf[8];
    EXPECT_EQ(f.f_ops->read(&f, buf, sizeof buf, &f.f_offset), -EIO);
    EXPECT_EQ(f.f_ops->write(&f, buf, 1, &f.f_offset), -EIO);
    // The fallback seek keeps a position itself: whence 0 sets it to 5, and whence 1 adds 2 to
    // make 7.
    EXPECT_EQ(f.f_ops->llseek(&f, 5, 0), 5);
    EXPECT_EQ(f.f_ops->llseek(&f, 2, 1), 7);
    EXPECT_EQ(f.f_ops->poll(&f, nullptr), 0x145u);
    EXPECT_EQ(f.f_ops->ioctl_op(&f, 1, 0), -ENOTTY);
    EXPECT_EQ(f.f_ops->mmap(&f, nullptr), -EIO);
    // With no member to ask, the hinted address comes back unchanged.
    EXPECT_EQ(f.f_ops->get_unmapped_area(&f, 0x1000, 4096, 0, 0), 0x1000ul);
    // The entry goes while the file is still open. Seek and get_unmapped_area now answer with
    // errors, whereas read, poll and ioctl give the same answers as for a missing member.
    remove_proc_entry("bare", d.de);
    EXPECT_EQ(f.f_ops->read(&f, buf, sizeof buf, &f.f_offset), -EIO);
    EXPECT_EQ(f.f_ops->llseek(&f, 0, 0), -EINVAL);
    EXPECT_EQ(f.f_ops->poll(&f, nullptr), 0x145u);
    EXPECT_EQ(f.f_ops->ioctl_op(&f, 1, 0), -ENOTTY);
    EXPECT_EQ(f.f_ops->get_unmapped_area(&f, 0x1000, 4096, 0, 0), (unsigned long)-EIO);
    ktest::proc_test_close(&f);

    // A seq_file entry reads through the iterator table.
    ASSERT_NE(proc_create_single_data("text", 0, d.de, show_hello, nullptr), nullptr);
    ASSERT_EQ(ktest::proc_test_open("wrap-test/text", &f), 0);
    EXPECT_EQ(f.f_ops, &proc_entry_iter_fops);
    ktest::proc_test_close(&f);
}

TEST(ProcWrappers, removal_releases_open_files_once_and_later_calls_fail)
{
    dir_guard d("release-test");
    ASSERT_NE(proc_create("f", 0, d.de, &releasing_ops), nullptr);
    counting_ops::opens = counting_ops::releases = 0;
    file a, b;
    ASSERT_EQ(ktest::proc_test_open("release-test/f", &a), 0);
    ASSERT_EQ(ktest::proc_test_open("release-test/f", &b), 0);
    EXPECT_EQ(counting_ops::opens, 2);
    ktest::proc_test_close(&a); // released by its close
    EXPECT_EQ(counting_ops::releases, 1);
    // Only b is still open, so the count rises by one and not by two.
    remove_proc_entry("f", d.de); // releases b
    EXPECT_EQ(counting_ops::releases, 2);
    char buf[4];
    EXPECT_EQ(b.f_ops->read(&b, buf, sizeof buf, &b.f_offset), -EIO);
    // The removal already ran the release, so closing the file must not run it a second time.
    ktest::proc_test_close(&b);
    EXPECT_EQ(counting_ops::releases, 2);
}

TEST(ProcWrappers, link_of_a_removed_entry_is_refused)
{
    dir_guard d("link-test");
    proc_dir_entry *l = proc_symlink("l", d.de, "target");
    ASSERT_NE(l, nullptr);
    // The size of a link is the length of its target: "target" has 6 characters.
    EXPECT_EQ(l->size, 6);
    EXPECT_EQ(l->mode, S_IFLNK | 0777);
    inode *in = ktest::proc_test_entry_inode(l);
    // Receives the cleanup that belongs to the returned text. The text must be read before that
    // cleanup runs.
    delayed_call done = {};
    const char *text = in->i_op->get_link(nullptr, in, &done);
    ASSERT_FALSE(IS_ERR(text));
    EXPECT_STREQ(text, "target");
    do_delayed_call(&done);
    remove_proc_entry("l", d.de);
    // The inode outlives its entry here, and the lookup must notice that and return an error
    // pointer instead of the old target.
    EXPECT_EQ(in->i_op->get_link(nullptr, in, &done), ERR_PTR<const char>(-EINVAL));
    ktest::proc_test_entry_inode_free(in);
}

// Gives the show function just what it follows, from root dentry to superblock to mount info, and
// returns the text it wrote.
std::string options_of(proc_mount_info *info)
{
    super_block sb = {};
    sb.s_fs_info = info;
    dentry root = {};
    root.d_sb = &sb;
    char buf[128] = {};
    seq_file m;
    m.buf = buf;
    // One byte is held back from the zeroed buffer. The string is built from the count, not from a
    // terminator.
    m.size = sizeof buf - 1;
    proc_options_show(&m, &root);
    return std::string(buf, m.count);
}

TEST(ProcMount, options_parse_and_show)
{
    // Numbers are read with their base prefix, so "0x2" is 2 and "04" is octal 4. Words work as
    // well, and "invisible" means the same as 2. Empty parts and repeats in a subset list are
    // accepted.
    struct {
        const char *key, *value;
        int err;
        u32 hide_pid;
        const char *message;
    } cases[] = {
        {"hidepid", "2", 0, 2, nullptr},
        {"hidepid", "invisible", 0, 2, nullptr},
        {"hidepid", "0x2", 0, 2, nullptr},
        {"hidepid", "04", 0, 4, nullptr},
        {"hidepid", "off", 0, 0, nullptr},
        {"hidepid", "3", -EINVAL, 0, "proc: unknown value of hidepid - 3"},
        {"hidepid", "bogus", -EINVAL, 0, "proc: unknown value of hidepid - bogus"},
        {"hidepid", nullptr, -EINVAL, 0, "proc: unexpected type of hidepid value"},
        {"subset", "pid,,pid", 0, 0, nullptr},
        {"subset", "pid,sys", -EINVAL, 0, "proc: unsupported subset option - sys"},
        {"gid", "1000", 0, 0, nullptr},
        {"gid", "x", -EINVAL, 0, nullptr},
    };
    for (const auto &c : cases) {
        seam_log_clear();
        // A new context for each case, so that an option set by one row cannot show up in the
        // next.
        fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
        ASSERT_FALSE(IS_ERR(fc));
        int err = vfs_parse_fs_string(fc, c.key, c.value, c.value ? strlen(c.value) : 0);
        EXPECT_EQ(err, c.err) << c.key << "=" << (c.value ? c.value : "(flag)");
        if (c.message) {
            std::string all = seam_log();
            // A message may land in the context's own log instead of the captured one, so both are
            // searched. Slots of the context log can be null.
            if (fc->log)
                for (char *line : fc->log->buffer)
                    if (line)
                        all += line;
            EXPECT_NE(all.find(c.message), std::string::npos) << c.message;
        }
        auto *opts = static_cast<proc_mount_options *>(fc->fs_private);
        EXPECT_EQ(opts->hide_pid, c.hide_pid) << c.key;
        const bool given = !c.err;
        // The mask tells an option given as 0 from one not given: "off" leaves hide_pid at 0 but
        // still sets the mask. A refused value leaves it clear.
        EXPECT_EQ(opts->set_mask != 0, given) << c.key;
        if (given && !strcmp(c.key, "subset")) {
            EXPECT_EQ(opts->pid_only, 1u);
        }
        put_fs_context(fc);
    }

    proc_mount_info info = {};
    // Options at their defaults are not printed. The others each start with a comma, ready to
    // follow earlier mount options.
    EXPECT_EQ(options_of(&info), "");
    info.pid_gid = 1000;
    info.hide_pid = 2;
    info.pid_only = 1;
    EXPECT_EQ(options_of(&info), ",gid=1000,hidepid=invisible,subset=pid");
}

TEST(ProcNames, only_canonical_decimal_numbers_are_process_numbers)
{
    // ~0u means "not a process number". A leading zero is refused, so no process can be reached by
    // two names. 429496729 is accepted, but 4294967294 is refused although it would fit 32 bits.
    struct {
        const char *name;
        unsigned int want;
    } cases[] = {
        {"0", 0},          {"1", 1},         {"42", 42},       {"4294967294", ~0u},
        {"429496729", 429496729u},           {"4294967295", ~0u}, {"01", ~0u},
        {"0123", ~0u},     {"12a", ~0u},     {"", ~0u},        {"-1", ~0u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(proc_name_to_number(c.name, (unsigned)strlen(c.name)), c.want) << c.name;
}

} // namespace
