// The in-memory /proc stand-in: directories, single-show files and record
// iterators, listing, reading and removal.
#include "irq/irq_fixture.h"
#include <morvu/proc_fs.h>

namespace {

// Exercises the in-memory proc tree with two kinds of file: one whose show function prints once,
// and one driven by an iterator over three records. The iterator passes the position pointer
// itself as the record, so show prints the position, and the walk ends when the position reaches
// 3. The tests build directories, read the files back as text and then check the two ways of
// removal.
void *start(seq_file *, loff_t *pos) { return *pos < 3 ? pos : nullptr; }
void *next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return *pos < 3 ? pos : nullptr;
}
void stop(seq_file *, void *) {}
int show(seq_file *m, void *v)
{
    seq_printf(m, "record %lld of %s\n", (long long)*static_cast<loff_t *>(v),
               static_cast<const char *>(m->private_data) ? "state" : "none");
    return 0;
}
constexpr seq_operations three_records = {start, stop, next, show};

int hello(seq_file *m, void *)
{
    seq_printf(m, "hello %s\n", static_cast<const char *>(pde_data_of(m)));
    return 0;
}

TEST(proc_standin, entries_can_be_listed_read_and_removed)
{
    proc_dir_entry *dir = proc_mkdir("standin-test", nullptr);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(proc_mkdir("standin-test", nullptr), nullptr); // names are unique
    static char who[] = "world";
    ASSERT_NE(proc_create_single_data("greeting", 0444, dir, hello, who), nullptr);
    // The 16 asks for per-open state, which show sees as a non-null private_data and prints as
    // "state".
    ASSERT_NE(proc_create_seq_private("records", 0444, dir, &three_records, 16, nullptr), nullptr);

    char buf[256];
    // "greeting" and "records" with their newlines are 9 + 8 = 17 bytes; the terminator is not
    // counted.
    EXPECT_EQ(proc_standin_list("standin-test", buf, sizeof buf), 17);
    EXPECT_STREQ(buf, "greeting\nrecords\n");
    EXPECT_GT(proc_standin_read("/standin-test/greeting", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "hello world\n");
    EXPECT_GT(proc_standin_read("standin-test/records", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "record 0 of state\nrecord 1 of state\nrecord 2 of state\n");
    EXPECT_EQ(proc_standin_read("standin-test", buf, sizeof buf), -1);
    EXPECT_EQ(proc_standin_read("standin-test/missing", buf, sizeof buf), -1);
    // A short buffer keeps a terminated prefix.
    char small[8];
    // Eight bytes hold seven characters and the terminator, and the result is the length stored,
    // not the full length of the text.
    EXPECT_EQ(proc_standin_read("standin-test/greeting", small, sizeof small), 7);
    EXPECT_STREQ(small, "hello w");

    // A directory with entries stays; an empty one goes.
    seam_log_clear();
    remove_proc_entry("standin-test", nullptr);
    EXPECT_NE(proc_standin_lookup("standin-test"), nullptr);
    // The children go first, because the removal of a directory that still has entries has no
    // effect.
    remove_proc_entry("greeting", dir);
    remove_proc_entry("records", dir);
    remove_proc_entry("standin-test", nullptr);
    EXPECT_EQ(proc_standin_lookup("standin-test"), nullptr);
}

TEST(proc_standin, proc_remove_takes_the_subtree)
{
    proc_dir_entry *dir = proc_mkdir("standin-tree", nullptr);
    proc_dir_entry *sub = proc_mkdir("sub", dir);
    // The null data is never printed, since this file is only looked up and not read.
    ASSERT_NE(proc_create_single_data("f", 0444, sub, hello, nullptr), nullptr);
    EXPECT_NE(proc_standin_lookup("standin-tree/sub/f"), nullptr);
    proc_remove(dir);
    EXPECT_EQ(proc_standin_lookup("standin-tree"), nullptr);
}

} // namespace
