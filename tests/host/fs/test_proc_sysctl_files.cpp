// /proc/sys as files: lookup and listing over the registry, reads and
// writes through the handler with the access checks, attributes, poll, and
// a table unregistered under an open file.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
#undef EDEADLOCK
#include "seam/seam.h"
#include "../../../fs/proc/internal.h"
#include "../../../fs/proc/sysctl_registry.h"
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include "kernel/ktest_proc.h"

// Drives a table of two entries through the inode and file operations of /proc/sys, with a fresh
// registration for each case. The proc directory is made once and stays, while the fixture
// registers the table, resets value_a and restores the ids. A case closes the files it opens, and
// reads, writes and polls on them go through the registry to the entry. The poll record is not
// reset between cases, so the poll case judges by what happens after its own open.
void cred_standin_ids_set(u32 euid, bool in_group0);
extern const inode_operations sysctl_dir_inode_ops;
extern const file_operations sysctl_dir_file_ops;

namespace {

int value_a = 10, value_b = 20;
sysctl_poll poll_rec = {{0}, WAIT_QUEUE_INIT(poll_rec.wait)};

// The entries are out of name order, so the listing has to sort them. Only alpha is writable and
// has a poll record.
sysctl_entry files_table[] = {
    {"beta", &value_b, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"alpha", &value_a, sizeof(int), 0644, nullptr, proc_dointvec, &poll_rec, nullptr, nullptr},
    {},
};

class SysctlFiles : public ::testing::Test {
protected:
    // A case that unregisters the table itself sets this to null, so TearDown does not unregister
    // it a second time.
    sysctl_table_header *h = nullptr;
    void SetUp() override
    {
        cred_standin_ids_set(0, true);
        // The image makes /proc/sys at start-up; the host makes it once.
        static bool made;
        if (!made) {
            proc_dir_entry *sys = proc_mkdir("sys", nullptr);
            ASSERT_NE(sys, nullptr);
            // With these operations replaced, lookups and listings below sys go to the registry
            // instead of proc's own entries.
            sys->inode_ops = &sysctl_dir_inode_ops;
            sys->dir_fops = &sysctl_dir_file_ops;
            sys->link_count = 0;
            made = true;
        }
        // Cases write alpha, so its value is set again. beta is read-only and needs no reset.
        value_a = 10;
        h = register_sysctl("hostfiles", files_table);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        unregister_sysctl_table(h);
        cred_standin_ids_set(0, true);
    }
};

// Calls write_iter directly with the text, without its terminator. The file offset moves only
// after a write that took bytes, so a refused write can be followed by another at the same place.
// The const_cast holds because the buffer is only a source.
ssize_t write_file(file *f, const char *text)
{
    kvec v = {const_cast<char *>(text), strlen(text)};
    iov_iter iter;
    iov_iter_kvec(&iter, ITER_SOURCE, &v, 1, v.iov_len);
    kiocb iocb = {};
    iocb.ki_filp = f;
    iocb.ki_pos = f->f_offset;
    ssize_t n = f->f_ops->write_iter(&iocb, &iter);
    if (n > 0)
        f->f_offset = iocb.ki_pos;
    return n;
}

TEST_F(SysctlFiles, files_read_write_and_list_in_name_order)
{
    char buf[64];
    EXPECT_EQ(ktest::proc_test_read("sys/hostfiles/alpha", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "10\n");
    // "alpha\n" is 6 bytes and "beta\n" 5, together 11.
    EXPECT_EQ(ktest::proc_test_list("sys/hostfiles", buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "alpha\nbeta\n");
    file f;
    ASSERT_EQ(ktest::proc_test_open("sys/hostfiles/alpha", &f), 0);
    EXPECT_EQ(write_file(&f, "42"), 2);
    EXPECT_EQ(value_a, 42);
    // The first write moved the offset, and the bad text has to be tried from the start to be
    // judged as a new value.
    f.f_offset = 0;
    EXPECT_EQ(write_file(&f, "abc"), -EINVAL);
    EXPECT_EQ(value_a, 42);
    ktest::proc_test_close(&f);
    EXPECT_FALSE(ktest::proc_test_exists("sys/hostfiles/gamma"));
}

TEST_F(SysctlFiles, permission_attributes_and_access_test)
{
    dentry *d = ktest::proc_test_walk("sys/hostfiles/alpha");
    ASSERT_NE(d, nullptr);
    inode *in = d_inode(d);
    EXPECT_EQ(in->i_mode, S_IFREG | 0644);
    // Execute is refused whatever the mode; the top directory refuses write.
    EXPECT_EQ(in->i_op->permission(in, 1), -EACCES);
    EXPECT_EQ(in->i_op->permission(in, 2), 0);
    dentry *sys = ktest::proc_test_walk("sys");
    inode *top = d_inode(sys);
    EXPECT_EQ(top->i_op->permission(top, 2), -EACCES);
    EXPECT_EQ(top->i_op->permission(top, 4 | 1), 0);
    dput(sys);
    iattr chmod = {};
    // Only the attributes named in ia_valid are asked for. Mode and owner changes are both refused
    // although the caller is user 0.
    chmod.ia_valid = CHG_MODE;
    chmod.ia_mode = 0600;
    EXPECT_EQ(in->i_op->setattr(d, &chmod), -EPERM);
    iattr chown = {};
    chown.ia_valid = CHG_UID;
    EXPECT_EQ(in->i_op->setattr(d, &chown), -EPERM);

    // Another user: the permission check refuses write with -EACCES, an
    // already open file's write with -EPERM.
    file f;
    ASSERT_EQ(ktest::proc_test_open("sys/hostfiles/alpha", &f), 0);
    cred_standin_ids_set(1000, false);
    EXPECT_EQ(in->i_op->permission(in, 2), -EACCES);
    EXPECT_EQ(write_file(&f, "1"), -EPERM);
    cred_standin_ids_set(0, true);
    ktest::proc_test_close(&f);
    dput(d);
}

TEST_F(SysctlFiles, poll_reports_a_change_once)
{
    file f;
    ASSERT_EQ(ktest::proc_test_open("sys/hostfiles/alpha", &f), 0);
    EXPECT_EQ(f.f_ops->poll(&f, nullptr), 0x145u);
    sysctl_poll_notify(&poll_rec);
    // The notify changes the answer for one poll. That poll takes note of the event, so the next
    // is back at the default mask.
    EXPECT_EQ(f.f_ops->poll(&f, nullptr), 0x4bu);
    EXPECT_EQ(f.f_ops->poll(&f, nullptr), 0x145u);
    ktest::proc_test_close(&f);
    // An entry without a poll record always answers the default mask.
    ASSERT_EQ(ktest::proc_test_open("sys/hostfiles/beta", &f), 0);
    // This notify goes to alpha's record, with which beta has no link.
    sysctl_poll_notify(&poll_rec);
    EXPECT_EQ(f.f_ops->poll(&f, nullptr), 0x145u);
    ktest::proc_test_close(&f);
}

TEST_F(SysctlFiles, unregistered_table_under_an_open_file)
{
    file f;
    ASSERT_EQ(ktest::proc_test_open("sys/hostfiles/alpha", &f), 0);
    // The unregister returns although f is open, so an open file does not hold its table. Later
    // calls through f must notice that the table has gone.
    unregister_sysctl_table(h);
    h = nullptr;
    char buf[8];
    EXPECT_EQ(ktest::proc_test_read_file(&f, buf, sizeof buf), -ENOENT);
    EXPECT_EQ(write_file(&f, "1"), -ENOENT);
    EXPECT_EQ(f.f_ops->poll(&f, nullptr), 0x18u);
    EXPECT_FALSE(ktest::proc_test_exists("sys/hostfiles/alpha"));
    // Closing must still work after the entry has gone.
    ktest::proc_test_close(&f);
}

} // namespace
