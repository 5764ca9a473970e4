// Whole-file reading for the loaders: a buffer made to the file's size, a
// caller's buffer filled from an offset, the size limits, writers denied
// while reading (and allowed again after), and the refusals of each entry.
#include <morvu/ktest.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_struct.h>
#include <morvu/mm_util.h>
#include <morvu/remap_range.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include "ktest_tmpfs.h"
#include "ktest_scratch.h"

// Stops the case when the condition fails: what follows needs it.
#define KRF_REQUIRE(cond)                              \
    do {                                               \
        KT_EXPECT(cond);                               \
        if (!(cond))                                   \
            return;                                    \
    } while (0)

namespace {

constexpr auto id = kernel_read_file_id::firmware;

// A tmpfs made the working directory for the case's lifetime.
struct read_dir : ktest::tmpfs_mount {
    path saved_pwd = {};
    read_dir()
    {
        if (!mnt)
            return;
        fs_struct *fs = get_current()->fs;
        saved_pwd = fs->pwd;
        fs->pwd = {mnt, root};
    }
    ~read_dir()
    {
        if (mnt)
            get_current()->fs->pwd = saved_pwd;
    }
    bool put(const char *name, const void *bytes, size_t len)
    {
        file *f = file_open_root(root, mnt, name, open_creat | open_trunc | open_write_only, 0644);
        if (IS_ERR(f))
            return false;
        kvec kv = {const_cast<void *>(bytes), len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, len);
        kiocb iocb = {};
        iocb.ki_filp = f;
        ssize_t n = len ? f->f_ops->write_iter(&iocb, &it) : 0;
        fput(f);
        flush_delayed_fput();
        return n == (ssize_t)len;
    }
    file *open(const char *name, u32 flags) { return file_open_root(root, mnt, name, flags, 0); }
};

// The cases' file content, made for each case that writes it.
constexpr size_t PATTERN_SIZE = 10000;
u8 *pattern;

} // namespace

KTEST(kernel_read_file, whole_files_and_pieces)
{
    read_dir d;
    KRF_REQUIRE(d.mnt);
    KRF_REQUIRE(ktest::case_buffer(&pattern, PATTERN_SIZE));
    for (unsigned i = 0; i < PATTERN_SIZE; i++)
        pattern[i] = (u8)(i * 13 + (i >> 8));
    KRF_REQUIRE(d.put("blob", pattern, PATTERN_SIZE));

    void *buf = nullptr;
    size_t size = 0;
    KT_EXPECT_EQ(kernel_read_file_from_path("blob", 0, &buf, 0x7fffffff, &size, id), (ssize_t)PATTERN_SIZE);
    KT_EXPECT_EQ(size, PATTERN_SIZE);
    KT_EXPECT(buf && !memcmp(buf, pattern, PATTERN_SIZE));
    kvfree(buf);

    // A whole file that does not fit, with no size to report: nothing left behind.
    buf = nullptr;
    KT_EXPECT_EQ(kernel_read_file_from_path("blob", 0, &buf, 4096, nullptr, id), -EFBIG);
    KT_EXPECT(buf == nullptr);

    // A piece into the caller's buffer from an offset, the size reported.
    static u8 piece[1000];
    void *mine = piece;
    size = 0;
    KT_EXPECT_EQ(kernel_read_file_from_path("blob", 4096, &mine, sizeof piece, &size, id), (ssize_t)sizeof piece);
    KT_EXPECT_EQ(size, PATTERN_SIZE);
    KT_EXPECT(!memcmp(piece, pattern + 4096, sizeof piece));
    // The last piece is short, and from beyond the end there is nothing.
    KT_EXPECT_EQ(kernel_read_file_from_path("blob", 9500, &mine, sizeof piece, &size, id), 500);
    KT_EXPECT(!memcmp(piece, pattern + 9500, 500));
    KT_EXPECT_EQ(kernel_read_file_from_path("blob", 20000, &mine, sizeof piece, &size, id), 0);
    // An offset needs the caller's buffer and a size pointer.
    buf = nullptr;
    KT_EXPECT_EQ(kernel_read_file_from_path("blob", 4096, &buf, sizeof piece, &size, id), -EINVAL);
    KT_EXPECT_EQ(kernel_read_file_from_path("blob", 4096, &mine, sizeof piece, nullptr, id), -EINVAL);
    d.put("empty", nullptr, 0);
    KT_EXPECT_EQ(kernel_read_file_from_path("empty", 0, &buf, 4096, &size, id), -EINVAL);
    KT_EXPECT_EQ(kernel_read_file_from_path(".", 0, &buf, 4096, &size, id), -EINVAL);
    KT_EXPECT_EQ(kernel_read_file_from_path("missing", 0, &buf, 4096, &size, id), -ENOENT);
    KT_EXPECT_EQ(kernel_read_file_from_path("", 0, &buf, 4096, &size, id), -EINVAL);
    KT_EXPECT(buf == nullptr);
}

KTEST(kernel_read_file, writers_are_denied_while_reading)
{
    read_dir d;
    KRF_REQUIRE(d.mnt);
    KRF_REQUIRE(ktest::case_buffer(&pattern, PATTERN_SIZE));
    KRF_REQUIRE(d.put("fw", pattern, 100));
    file *w = d.open("fw", open_write_only);
    KRF_REQUIRE(!IS_ERR(w));
    void *buf = nullptr;
    size_t size = 0;
    KT_EXPECT_EQ(kernel_read_file_from_path("fw", 0, &buf, 4096, &size, id), -ETXTBSY);
    fput(w);
    flush_delayed_fput();
    file *r = d.open("fw", 0);
    KRF_REQUIRE(!IS_ERR(r));
    const int writers = atomic_read(&file_inode(r)->i_writecount);
    KT_EXPECT_EQ(kernel_read_file(r, 0, &buf, 4096, &size, id), 100);
    KT_EXPECT_EQ(atomic_read(&file_inode(r)->i_writecount), writers);
    kvfree(buf);
    fput(r);
    flush_delayed_fput();
}
