// Pipes, FIFOs, select and poll driven through the file operations:
// packets and merging, the missing reader, resizing, FIONREAD, the per-user
// slot limits, FIFO opens without a partner, and the readiness calls.
#include <morvu/ktest.h>
#include "ktest_cred.h"
#include "ktest_mmu.h"
#include "ktest_testfs.h"
#include "ktest_threads.h"
#include <morvu/anon_inodes.h>
#include <morvu/err.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/pipe.h>
#include <morvu/poll.h>
#include <morvu/signal.h>
#include <morvu/time.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/uio.h>
#include <uapi/termios.h>
#include <morvu/printk.h>
#include <morvu/pagemap.h>
#include <morvu/shmem_fs.h>
#include <morvu/splice.h>
#include <morvu/swap.h>
#include <morvu/file_rw.h>
#include <morvu/file_attr.h>
#include <morvu/memfd.h>
#include <morvu/mm_types.h>
#include "ktest_assert.h"
#include "ktest_scratch.h"

// Stops the case when the condition fails; evaluates it once.
#define PIPE_REQUIRE(cond)                             \
    do {                                               \
        const bool pipe_ok_ = (cond);                  \
        KT_EXPECT(pipe_ok_ && #cond);                  \
        if (!pipe_ok_)                                 \
            return;                                    \
    } while (0)

namespace {

constexpr int sigpipe = 13;

struct pipe_pair {
    file *f[2] = {nullptr, nullptr};
    int err;
    explicit pipe_pair(int flags = 0) : err(pipe_files_create(f, flags)) {}
    ~pipe_pair()
    {
        for (file *x : f)
            if (x)
                fput(x);
        flush_delayed_fput();
    }
    file *rd() const { return f[0]; }
    file *wr() const { return f[1]; }
    pipe_info *pipe() const { return pipe_info_of_file(f[0], false); }
    void close_end(int k)
    {
        fput(f[k]);
        f[k] = nullptr;
        flush_delayed_fput();
    }
};

ssize_t kio(file *f, void *buf, size_t n, unsigned dir)
{
    kvec v = {buf, n};
    iov_iter it;
    iov_iter_kvec(&it, dir, &v, 1, n);
    kiocb k = {};
    k.ki_filp = f;
    return dir == ITER_DEST ? f->f_ops->read_iter(&k, &it) : f->f_ops->write_iter(&k, &it);
}
ssize_t kread(file *f, void *buf, size_t n) { return kio(f, buf, n, ITER_DEST); }
ssize_t kwrite(file *f, const void *buf, size_t n) { return kio(f, const_cast<void *>(buf), n, ITER_SOURCE); }

// The data the cases write, made for each case.
constexpr size_t PATTERN_SIZE = 3 * 4096 + 200;
unsigned char *pattern;
bool fill_pattern()
{
    if (!ktest::case_buffer(&pattern, PATTERN_SIZE))
        return false;
    for (size_t k = 0; k < PATTERN_SIZE; k++)
        pattern[k] = (unsigned char)(k * 13 + k / 4096);
    return true;
}

// Takes back a signal the case provoked so later sleeps are not broken.
bool take_signal(int sig)
{
    task_struct *me = get_current();
    const bool had = me->pending.signal & sigmask64(sig);
    me->pending.signal &= ~sigmask64(sig);
    if (!me->pending.signal)
        task_flag_clear(me, TIF_SIGPENDING_MASK);
    return had;
}

// The calls that copy to and from user memory use the test user page.
constexpr unsigned long user_base = KTEST_USER_PAGE;
template <typename T> T __user *user_at(unsigned long off) { return reinterpret_cast<T __user *>(user_base + off); }

// A fresh descriptor table for the case; the old one comes back after it.
struct own_table {
    task_struct *me = get_current();
    files_table *saved = me->files;
    own_table()
    {
        files_table empty;
        files_table_init(&empty);
        int err;
        me->files = files_struct_dup(&empty, 0, &err);
    }
    ~own_table()
    {
        if (me->files)
            files_struct_put(me->files);
        me->files = saved;
        flush_delayed_fput();
    }
};

// One record of a poll array as user space lays it out.
struct test_pollfd {
    s32 fd;
    u16 events, revents;
};

int install(file *f)
{
    int fd = get_unused_fd_flags(0);
    if (fd >= 0) {
        file_get(f);
        fd_install((unsigned)fd, f);
    }
    return fd;
}

} // namespace

KTEST(pipes, writes_merge_into_a_slot_unless_direct_or_page_sized)
{
    KT_ASSERT(fill_pattern());
    unsigned char buf[100];
    {
        pipe_pair p;
        PIPE_REQUIRE(!p.err);
        KT_EXPECT_EQ(kwrite(p.wr(), pattern, 10), 10);
        KT_EXPECT_EQ(kwrite(p.wr(), pattern + 10, 20), 20);
        KT_EXPECT_EQ(p.pipe()->head - p.pipe()->tail, 1u);
        KT_EXPECT_EQ(kwrite(p.wr(), pattern + 30, 4096), 4096);
        KT_EXPECT_EQ(p.pipe()->head - p.pipe()->tail, 2u);  // "a whole page never merges"
        KT_EXPECT_EQ(kread(p.rd(), buf, 100), 100);
        KT_EXPECT(!memcmp(buf, pattern, 100));
    }
    {
        pipe_pair p(open_direct);
        PIPE_REQUIRE(!p.err);
        KT_EXPECT_EQ(kwrite(p.wr(), pattern, 10), 10);
        KT_EXPECT_EQ(kwrite(p.wr(), pattern + 10, 20), 20);
        KT_EXPECT_EQ(p.pipe()->head - p.pipe()->tail, 2u);
        KT_EXPECT_EQ(kread(p.rd(), buf, 100), 10);  // "one packet per read"
        KT_EXPECT(!memcmp(buf, pattern, 10));
        KT_EXPECT_EQ(kread(p.rd(), buf, 5), 5);
        KT_EXPECT(!memcmp(buf, pattern + 10, 5));
        KT_EXPECT_EQ(p.pipe()->head - p.pipe()->tail, 0u);  // "the rest of a packet is dropped"
        p.rd()->f_oflags |= open_nonblock;
        KT_EXPECT_EQ(kread(p.rd(), buf, 5), (ssize_t)-EAGAIN);
    }
}

// A write that put bytes stamps the modification and change times, a read
// that took some the access time; a reader opened without access times or
// a failed write leaves them.
KTEST(pipes, writes_stamp_change_times_and_reads_the_access_time)
{
    ktest_user_page up;
    // The vector read and the plain one on a user buffer end alike.
    for (unsigned way = 0; way < 2; way++) {
        const bool plain = way;
        pipe_pair p;
        PIPE_REQUIRE(!p.err);
        inode *in = file_inode(p.wr());
        const timespec64 old = {1, 0};
        in->i_atime = in->i_mtime = in->i_ctime = old;
        unsigned char c = 7;
        auto rd = [&] { return plain ? file_read(p.rd(), up.user(0), 1, nullptr) : kread(p.rd(), &c, 1); };
        KT_EXPECT_EQ(kwrite(p.wr(), &c, 1), 1);
        KT_EXPECT(in->i_mtime.tv_sec > 1 && in->i_ctime.tv_sec > 1);
        KT_EXPECT_EQ(in->i_atime.tv_sec, 1);
        KT_EXPECT_EQ(rd(), 1);
        KT_EXPECT(in->i_atime.tv_sec > 1);

        in->i_atime = in->i_mtime = in->i_ctime = old;
        p.rd()->f_oflags |= open_no_atime | open_nonblock;
        KT_EXPECT_EQ(rd(), (ssize_t)-EAGAIN);
        KT_EXPECT_EQ(kwrite(p.wr(), &c, 1), 1);
        in->i_mtime = in->i_ctime = old;
        KT_EXPECT_EQ(rd(), 1);
        KT_EXPECT_EQ(in->i_atime.tv_sec, 1);
        KT_EXPECT_EQ(in->i_mtime.tv_sec, 1);
    }
}

KTEST(pipes, without_readers_a_write_gets_sigpipe_and_epipe)
{
    pipe_pair p;
    PIPE_REQUIRE(!p.err);
    ktest::signal_accepted accept(sigpipe);
    (void)take_signal(sigpipe);
    p.close_end(0);
    KT_EXPECT_EQ(kwrite(p.wr(), "x", 1), (ssize_t)-EPIPE);
    KT_EXPECT(take_signal(sigpipe));
    KT_EXPECT_EQ(p.wr()->f_ops->poll(p.wr(), nullptr) & (POLLERR | POLLOUT), POLLERR | POLLOUT);
}

KTEST(pipes, a_reader_at_an_empty_pipe_without_writers_reads_end_of_file)
{
    pipe_pair p;
    PIPE_REQUIRE(!p.err);
    KT_EXPECT_EQ(kwrite(p.wr(), "abc", 3), 3);
    p.close_end(1);
    char buf[8];
    KT_EXPECT_EQ(kread(p.rd(), buf, sizeof(buf)), 3);
    KT_EXPECT_EQ(kread(p.rd(), buf, sizeof(buf)), 0);
    KT_EXPECT(p.rd()->f_ops->poll(p.rd(), nullptr) & POLLHUP);
}

KTEST(pipes, resizing_rounds_refuses_and_keeps_the_data_in_order)
{
    KT_ASSERT(fill_pattern());
    pipe_pair p;
    PIPE_REQUIRE(!p.err);
    const struct {
        unsigned long arg;
        long result;
    } sizes[] = {{1, 4096}, {5000, 8192}, {(1ul << 31) + 1, -EINVAL}, {65536, 65536}};
    for (const auto &c : sizes)
        KT_EXPECT_EQ(pipe_size_fcntl(p.wr(), F_SETPIPE_SZ, c.arg), c.result);
    KT_EXPECT_EQ(pipe_size_fcntl(p.rd(), F_GETPIPE_SZ, 0), 65536);
    KT_EXPECT_EQ(pipe_size_fcntl(p.rd(), 1033, 0), -EINVAL);

    // Move the ring's indices past its start, so the data wraps.
    KT_SCRATCH(unsigned char, buf, [PATTERN_SIZE]); // larger than a kernel stack allows
    for (int k = 0; k < 14; k++) {
        KT_EXPECT_EQ(kwrite(p.wr(), pattern, 4096), 4096);
        KT_EXPECT_EQ(kread(p.rd(), buf, 4096), 4096);
    }
    KT_EXPECT_EQ(kwrite(p.wr(), pattern, PATTERN_SIZE), (ssize_t)PATTERN_SIZE);
    KT_EXPECT_EQ(p.pipe()->head - p.pipe()->tail, 4u);
    KT_EXPECT_EQ(pipe_size_fcntl(p.wr(), F_SETPIPE_SZ, 8192), -EBUSY);
    KT_EXPECT_EQ(pipe_size_fcntl(p.wr(), F_SETPIPE_SZ, 16384), 16384);  // "exactly the data held"
    KT_EXPECT_EQ(p.pipe()->tail, 0u);
    KT_EXPECT_EQ(kread(p.rd(), buf, sizeof(buf)), (ssize_t)PATTERN_SIZE);
    KT_EXPECT(!memcmp(buf, pattern, PATTERN_SIZE));

    static const file_operations not_a_pipe = {};
    file *other = anon_inode_getfile("[other]", &not_a_pipe, nullptr, 0);
    PIPE_REQUIRE(!IS_ERR(other));
    KT_EXPECT_EQ(pipe_size_fcntl(other, F_GETPIPE_SZ, 0), (long)-EBADF);
    fput(other);
    flush_delayed_fput();
}

// Splices between a tmpfs file and a pipe against reads and writes: a
// page handed on by reference is marked accessed as a read marks its twin
// (first touch referenced, second active), the splice marks the access
// time as the read does, and slots written into the pipe leave it through
// their own release, which keeps the page as the spare.
KTEST(pipes, splices_with_tmpfs_mark_pages_and_times_as_reads_and_release_slots_by_their_ops)
{
    KT_ASSERT(fill_pattern());
    file *src = shmem_file_setup("splice-src", 2 * 4096, VM_NORESERVE);
    file *twin = shmem_file_setup("splice-twin", 2 * 4096, VM_NORESERVE);
    file *dst = shmem_file_setup("splice-dst", 0, VM_NORESERVE);
    PIPE_REQUIRE(!IS_ERR(src) && !IS_ERR(twin) && !IS_ERR(dst));
    pipe_pair p;
    PIPE_REQUIRE(!p.err);
    loff_t pos = 0;
    KT_EXPECT_EQ(kernel_write(src, pattern, 2 * 4096, &pos), (ssize_t)(2 * 4096));
    pos = 0;
    KT_EXPECT_EQ(kernel_write(twin, pattern, 2 * 4096, &pos), (ssize_t)(2 * 4096));
    // Both pages on their lists, so that a second touch moves each alike.
    lru_drain_local();
    page *sp = find_get_page(src->f_pagecache, 0), *tp = find_get_page(twin->f_pagecache, 0);
    PIPE_REQUIRE(sp && tp && PageLRU(sp) && PageLRU(tp));
    constexpr unsigned long marks = (1ul << PG_referenced) | (1ul << PG_active);
    static unsigned char got[2 * 4096];
    // From the start of a file into the pipe (kernel files take no offset).
    auto into = [&](file *f, size_t n) {
        f->f_offset = 0;
        return splice_files(f, nullptr, p.wr(), nullptr, n, 0);
    };
    // Both pages unreferenced, then as each round left them (referenced,
    // active, both): the splice's page ends as the read's.
    for (int round = 0; round < 4; round++) {
        if (round == 0) {
            ClearPageFlag(sp, PG_referenced);
            ClearPageFlag(tp, PG_referenced);
        }
        KT_EXPECT_EQ(sp->flags & marks, tp->flags & marks);
        PIPE_REQUIRE(into(src, 2 * 4096) == (ssize_t)(2 * 4096));
        KT_EXPECT_EQ(kread(p.rd(), got, sizeof got), (ssize_t)sizeof got);
        KT_EXPECT(!memcmp(got, pattern, sizeof got));
        loff_t off = 0;
        KT_EXPECT_EQ(kernel_read(twin, got, sizeof got, &off), (ssize_t)sizeof got);
        KT_EXPECT_EQ(sp->flags & marks, tp->flags & marks);
    }
    KT_EXPECT_EQ(sp->flags & marks, marks);
    put_page(sp);
    put_page(tp);

    inode *in = file_inode(src), *tin = file_inode(twin);
    const timespec64 old = {1, 0};
    in->i_atime = tin->i_atime = old;
    loff_t off = 0;
    KT_EXPECT_EQ(kernel_read(twin, got, 100, &off), 100);
    KT_EXPECT(tin->i_atime.tv_sec > 1);
    PIPE_REQUIRE(into(src, 100) == 100);
    KT_EXPECT(in->i_atime.tv_sec > 1);
    KT_EXPECT_EQ(kread(p.rd(), got, 100), 100);

    // Written slots, then a page-cache one: out to a file in one splice.
    KT_EXPECT_EQ(kwrite(p.wr(), pattern, 4096), 4096);
    KT_EXPECT_EQ(kwrite(p.wr(), pattern + 4096, 300), 300);
    PIPE_REQUIRE(into(src, 4096) == 4096);
    KT_EXPECT(!p.pipe()->spare_page);
    PIPE_REQUIRE(splice_files(p.rd(), nullptr, dst, nullptr, 3 * 4096, 0) == (ssize_t)(2 * 4096 + 300));
    KT_EXPECT_EQ(dst->f_offset, (loff_t)(2 * 4096 + 300));
    KT_EXPECT(p.pipe()->spare_page);
    KT_EXPECT_EQ(p.pipe()->head, p.pipe()->tail);
    static unsigned char back[2 * 4096 + 300];
    off = 0;
    KT_EXPECT_EQ(kernel_read(dst, back, sizeof back, &off), (ssize_t)sizeof back);
    KT_EXPECT(!memcmp(back, pattern, 4096 + 300) && !memcmp(back + 4096 + 300, pattern, 4096));
    fput(src);
    fput(twin);
    fput(dst);
    flush_delayed_fput();
}

// A splice out of a pipe into a tmpfs file copies straight from the slots:
// each case fills two pipes alike (written slots, page-cache slots at odd
// offsets), then splices one into a file and the other into a twin through
// the general vector write. Results, positions, sizes, contents, page
// counts and what stays in the pipes agree, a size limit's cut included.
KTEST(pipes, tmpfs_splice_writes_match_the_general_vector_write)
{
    KT_ASSERT(fill_pattern());
    file *src = shmem_file_setup("splice-from", PATTERN_SIZE, VM_NORESERVE);
    PIPE_REQUIRE(!IS_ERR(src));
    loff_t at = 0;
    KT_EXPECT_EQ(kernel_write(src, pattern, PATTERN_SIZE, &at), (ssize_t)PATTERN_SIZE);
    struct fill {
        bool cache; // spliced from the source file, else written
        u32 from, len;
    };
    struct splice_case {
        u32 pre;    // bytes the file holds before
        loff_t pos; // where the splice writes
        u32 len;
        u32 fsize_limit; // 0: none
        u32 n;
        fill fills[4];
        u32 more_at = 0, more_len = 0; // bytes the file holds there too, past a hole
        u32 emptied = 0; // 1 + the slot left empty in the ring; 0: none
        u32 seals = 0;   // set on both files before the splice
        u32 turn = 0;    // slots passed through both pipes first, so that the fills wrap the ring
        u32 falloc_at = 0, falloc_len = 0; // reserved on both files: cached pages not yet up to date
        int falloc_mode = 0;
    };
    static const splice_case cases[] = {
        // Whole pages into an empty file, then over cached pages.
        {0, 0, 3 * 4096, 0, 1, {{true, 0, 3 * 4096}}},
        {3 * 4096, 0, 3 * 4096, 0, 1, {{true, 0, 3 * 4096}}},
        // Slots at an odd offset to an odd position past a hole, the last
        // slot cut by the length.
        {0, 5000, 7000, 0, 1, {{true, 100, 3 * 4096}}},
        // Written slots and page-cache ones, pieces across slots, over part
        // of a file and past its end; the pipe runs dry before the length.
        {6000, 4000, 20000, 0, 3, {{false, 7, 300}, {true, 50, 1000}, {false, 400, 4096}}},
        // A piece of a few bytes across a file page.
        {0, 4090, 10, 0, 1, {{false, 0, 4096}}},
        // The size limit cuts the write; the next write's refusal leaves
        // the bytes moved as the answer. A first write the limit refuses
        // answers its error and leaves the position and the pipe.
        {0, 4000, 4096, 6000, 2, {{true, 0, 4096}, {false, 1, 2000}}},
        {0, 4000, 4096, 4000, 2, {{true, 0, 4096}, {false, 1, 2000}}},
        // Over cached pages, a hole, a cached page and past the end; over a
        // hole first, then cached pages.
        {2 * 4096, 100, 4 * 4096, 0, 2, {{true, 0, 3 * 4096}, {false, 0, 4096}}, 3 * 4096, 4096},
        {0, 0, 3 * 4096, 0, 1, {{true, 0, 3 * 4096}}, 4096, 2 * 4096},
        // An empty slot amid the ring is passed over, not an end; one at
        // the tail leaves the pipe before the first write.
        {0, 10, 3 * 4096, 0, 3, {{false, 0, 1000}, {true, 0, 4096}, {false, 7, 500}}, 0, 0, 2},
        {0, 10, 3 * 4096, 0, 3, {{true, 0, 4096}, {false, 0, 1000}, {true, 100, 500}}, 0, 0, 1},
        // A file sealed against growth takes the pages within its size, up
        // to the piece that would grow it; a seal it does not test leaves
        // the write growing the file.
        {2 * 4096 + 100, 4096, 3 * 4096, 0, 1, {{true, 0, 3 * 4096}}, 0, 0, 0, SEAL_NO_GROW},
        {4096, 0, 3 * 4096, 0, 1, {{true, 0, 3 * 4096}}, 0, 0, 0, SEAL_NO_SHRINK},
        // Slots that wrap the ring's end, the last cut by the length; with
        // an empty slot just past the end.
        {0, 0, 3 * 4096 + 500, 0, 3, {{true, 0, 4096}, {false, 7, 3000}, {true, 100, 2 * 4096}}, 0, 0, 0, 0, 14},
        {0, 300, 3 * 4096, 0, 3, {{false, 0, 2000}, {true, 0, 4096}, {false, 9, 4096}}, 0, 0, 2, 0, 15},
        // Whole cached pages from whole-page slots, page after page, until
        // a slot of part of a page (the ring wrapping before it), until the
        // length ends amid a page, and over reserved pages not up to date.
        {3 * 4096, 0, 5 * 4096, 0, 3, {{true, 0, 2 * 4096}, {false, 0, 1000}, {true, 4096, 2 * 4096}}, 0, 0, 0, 0, 14},
        {3 * 4096, 0, 2 * 4096 + 300, 0, 1, {{true, 0, 3 * 4096}}},
        // From a page past the file's start, the piece after the pages
        // growing the file where they end.
        {2 * 4096, 4096, 4096 + 1500, 0, 2, {{true, 0, 4096}, {false, 3, 1500}}},
        {4096, 0, 3 * 4096, 0, 1, {{true, 0, 3 * 4096}}, 0, 0, 0, 0, 0, 4096, 2 * 4096},
        {4096, 0, 3 * 4096, 0, 1, {{true, 0, 3 * 4096}}, 0, 0, 0, 0, 0, 4096, 2 * 4096, falloc_keep_size},
    };
    static unsigned char got[6 * 4096], want[6 * 4096];
    constexpr int rlimit_fsize = 1, sigxfsz = 25;
    task_struct *me = get_current();
    const auto saved_limit = me->signal->rlim[rlimit_fsize].rlim_cur;
    for (const splice_case &c : cases) {
        file *dst = shmem_file_setup("splice-direct", 0, VM_NORESERVE);
        file *twin = shmem_file_setup("splice-general", 0, VM_NORESERVE);
        PIPE_REQUIRE(!IS_ERR(dst) && !IS_ERR(twin));
        loff_t p0 = 0, p1 = 0;
        KT_EXPECT_EQ(kernel_write(dst, pattern + 3, c.pre, &p0), (ssize_t)c.pre);
        KT_EXPECT_EQ(kernel_write(twin, pattern + 3, c.pre, &p1), (ssize_t)c.pre);
        p0 = p1 = c.more_at;
        KT_EXPECT_EQ(kernel_write(dst, pattern + 5, c.more_len, &p0), (ssize_t)c.more_len);
        KT_EXPECT_EQ(kernel_write(twin, pattern + 5, c.more_len, &p1), (ssize_t)c.more_len);
        if (c.falloc_len) {
            KT_EXPECT_EQ(vfs_fallocate(dst, c.falloc_mode, c.falloc_at, c.falloc_len), 0l);
            KT_EXPECT_EQ(vfs_fallocate(twin, c.falloc_mode, c.falloc_at, c.falloc_len), 0l);
            page *reserved = find_get_page(dst->f_pagecache, c.falloc_at / 4096);
            KT_EXPECT(reserved && !PageFlag(reserved, PG_uptodate));
            if (reserved)
                put_page(reserved);
        }
        pipe_pair a, b;
        PIPE_REQUIRE(!a.err && !b.err);
        for (u32 k = 0; k < c.turn; k++) {
            unsigned char one = 0;
            PIPE_REQUIRE(kwrite(a.wr(), pattern, 1) == 1 && kread(a.rd(), &one, 1) == 1);
            PIPE_REQUIRE(kwrite(b.wr(), pattern, 1) == 1 && kread(b.rd(), &one, 1) == 1);
        }
        PIPE_REQUIRE(a.pipe()->tail == c.turn && a.pipe()->slot_count == 16);
        for (u32 k = 0; k < c.n; k++) {
            const fill &f = c.fills[k];
            const pipe_pair *both[] = {&a, &b};
            for (const pipe_pair *pp : both) {
                // Kernel files take no offset: the file's own is set.
                src->f_offset = f.from;
                PIPE_REQUIRE((f.cache ? splice_files(src, nullptr, pp->wr(), nullptr, f.len, 0)
                                      : kwrite(pp->wr(), pattern + f.from, f.len)) == (ssize_t)f.len);
            }
        }
        if (c.emptied) {
            PIPE_REQUIRE(a.pipe()->head - a.pipe()->tail == c.n);
            pipe_slot(a.pipe(), a.pipe()->tail + c.emptied - 1)->len = 0;
            pipe_slot(b.pipe(), b.pipe()->tail + c.emptied - 1)->len = 0;
        }
        *shmem_inode_seals(file_inode(dst)) |= c.seals;
        *shmem_inode_seals(file_inode(twin)) |= c.seals;
        if (c.fsize_limit)
            me->signal->rlim[rlimit_fsize].rlim_cur = c.fsize_limit;
        loff_t tpos = c.pos;
        dst->f_offset = c.pos;
        const ssize_t dr = splice_files(a.rd(), nullptr, dst, nullptr, c.len, 0);
        const loff_t dpos = dst->f_offset;
        const bool dsig = take_signal(sigxfsz);
        file_start_write(twin);
        const ssize_t tr = iter_file_splice_write(b.pipe(), twin, &tpos, c.len, 0);
        file_end_write(twin);
        const bool tsig = take_signal(sigxfsz);
        me->signal->rlim[rlimit_fsize].rlim_cur = saved_limit;
        const bool refused = c.fsize_limit && c.fsize_limit <= c.pos;
        KT_EXPECT(refused ? dr == -EFBIG : dr > 0);
        KT_EXPECT_EQ(dr, tr);
        KT_EXPECT_EQ(dsig, tsig);
        KT_EXPECT_EQ(dpos, tpos);
        KT_EXPECT_EQ(dpos, c.pos + (dr > 0 ? dr : 0));
        const loff_t size = file_inode(twin)->i_size;
        KT_EXPECT_EQ(file_inode(dst)->i_size, size);
        KT_EXPECT_EQ(file_inode(dst)->i_blocks, file_inode(twin)->i_blocks);
        KT_EXPECT_EQ(dst->f_pagecache->nrpages, twin->f_pagecache->nrpages);
        PIPE_REQUIRE(size <= (loff_t)sizeof got);
        p0 = p1 = 0;
        KT_EXPECT_EQ(kernel_read(dst, got, (size_t)size, &p0), (ssize_t)size);
        KT_EXPECT_EQ(kernel_read(twin, want, (size_t)size, &p1), (ssize_t)size);
        KT_EXPECT(!memcmp(got, want, (size_t)size));
        if (c.emptied) {
            // Every other slot's bytes, in order.
            u32 at = (u32)c.pos;
            for (u32 k = 0; k < c.n; k++) {
                if (k + 1 == c.emptied)
                    continue;
                KT_EXPECT(!memcmp(got + at, pattern + c.fills[k].from, c.fills[k].len));
                at += c.fills[k].len;
            }
            KT_EXPECT_EQ(dr, (ssize_t)(at - c.pos));
        }
        // No page keeps a reference the write took.
        lru_drain_local();
        for (unsigned long index = 0; index < (unsigned long)(size + 4095) / 4096; index++) {
            page *dp = find_get_page(dst->f_pagecache, index), *tp = find_get_page(twin->f_pagecache, index);
            KT_EXPECT_EQ(!dp, !tp);
            if (dp && tp) {
                KT_EXPECT_EQ(page_ref_count(dp), page_ref_count(tp));
                // Left unlocked, up to date, dirty and marked as the general write leaves them.
                constexpr unsigned long seen = (1ul << PG_locked) | (1ul << PG_uptodate) | (1ul << PG_dirty) |
                                               (1ul << PG_referenced) | (1ul << PG_active) | (1ul << PG_waiters);
                KT_EXPECT_EQ(dp->flags & seen, tp->flags & seen);
                KT_EXPECT(!(dp->flags & (1ul << PG_locked)));
            }
            if (dp)
                put_page(dp);
            if (tp)
                put_page(tp);
        }
        // The written bytes are the pipe's first ones (an emptied first
        // slot's bytes are gone; the check above covers that case).
        if (c.fills[0].cache && c.emptied != 1 && dr > 0)
            KT_EXPECT(!memcmp(got + c.pos, pattern + c.fills[0].from, min((size_t)dr, (size_t)c.fills[0].len)));
        // What stays in the pipes, slot by slot, then byte by byte.
        pipe_info *pa = a.pipe(), *pb = b.pipe();
        KT_EXPECT_EQ(pa->head - pa->tail, pb->head - pb->tail);
        if (pa->head != pa->tail && pb->head != pb->tail) {
            KT_EXPECT_EQ(pipe_slot(pa, pa->tail)->offset, pipe_slot(pb, pb->tail)->offset);
            KT_EXPECT_EQ(pipe_slot(pa, pa->tail)->len, pipe_slot(pb, pb->tail)->len);
        }
        // A read of an empty pipe would wait for its writer.
        a.close_end(1);
        b.close_end(1);
        const ssize_t ra = kread(a.rd(), got, sizeof got), rb = kread(b.rd(), want, sizeof want);
        KT_EXPECT_EQ(ra, rb);
        if (ra > 0 && ra == rb)
            KT_EXPECT(!memcmp(got, want, (size_t)ra));
        fput(dst);
        fput(twin);
    }
    fput(src);
    flush_delayed_fput();
}

namespace {
// A slot's own operations with a confirm that answers as set, counting
// its calls per pipe.
pipe_buf_ops confirm_slot_ops;
int confirm_slot_answer;
pipe_info *confirm_slot_first;
u32 confirm_slot_calls[2];

int confirm_slot(pipe_info *pipe, pipe_buf *)
{
    confirm_slot_calls[pipe == confirm_slot_first ? 0 : 1]++;
    return confirm_slot_answer;
}
} // namespace

// A slot with a confirm in a splice out of a pipe into a tmpfs file: the
// write counts the slots as the general vector write gathers them, the
// confirm called on the same slots, its refusal ending both alike.
KTEST(pipes, tmpfs_splice_writes_confirm_slots_as_the_general_vector_write)
{
    KT_ASSERT(fill_pattern());
    struct confirm_case {
        u32 slot;   // the slot given the confirm
        int answer; // what it answers
        bool empty; // the slot emptied
    };
    static const confirm_case cases[] = {
        {1, 0, false}, {1, -ENODATA, false}, {2, -EIO, false}, {0, -EIO, false}, {1, -EIO, true},
    };
    static unsigned char got[4 * 4096], want[4 * 4096];
    for (const confirm_case &c : cases) {
        file *dst = shmem_file_setup("confirm-direct", 0, VM_NORESERVE);
        file *twin = shmem_file_setup("confirm-general", 0, VM_NORESERVE);
        PIPE_REQUIRE(!IS_ERR(dst) && !IS_ERR(twin));
        pipe_pair a, b;
        PIPE_REQUIRE(!a.err && !b.err);
        for (u32 k = 0; k < 3; k++) {
            PIPE_REQUIRE(kwrite(a.wr(), pattern + 4096 * k, 4096) == 4096);
            PIPE_REQUIRE(kwrite(b.wr(), pattern + 4096 * k, 4096) == 4096);
        }
        pipe_buf *sa = pipe_slot(a.pipe(), a.pipe()->tail + c.slot);
        pipe_buf *sb = pipe_slot(b.pipe(), b.pipe()->tail + c.slot);
        confirm_slot_ops = *sa->ops;
        confirm_slot_ops.confirm = confirm_slot;
        confirm_slot_answer = c.answer;
        confirm_slot_first = a.pipe();
        confirm_slot_calls[0] = confirm_slot_calls[1] = 0;
        sa->ops = sb->ops = &confirm_slot_ops;
        if (c.empty)
            sa->len = sb->len = 0;
        loff_t tpos = 0;
        dst->f_offset = 0;
        const ssize_t dr = splice_files(a.rd(), nullptr, dst, nullptr, 3 * 4096, 0);
        file_start_write(twin);
        const ssize_t tr = iter_file_splice_write(b.pipe(), twin, &tpos, 3 * 4096, 0);
        file_end_write(twin);
        KT_EXPECT_EQ(dr, tr);
        KT_EXPECT_EQ(dst->f_offset, tpos);
        KT_EXPECT_EQ(confirm_slot_calls[0], confirm_slot_calls[1]);
        KT_EXPECT_EQ(confirm_slot_calls[0], c.empty ? 0u : 1u);
        // A refusal moves nothing: the confirm is made before any write.
        KT_EXPECT_EQ(dr, c.answer == -ENODATA ? 0 : c.answer < 0 && !c.empty ? c.answer : (ssize_t)(c.empty ? 2 : 3) * 4096);
        const loff_t size = file_inode(twin)->i_size;
        KT_EXPECT_EQ(file_inode(dst)->i_size, size);
        PIPE_REQUIRE(size <= (loff_t)sizeof got);
        loff_t p0 = 0, p1 = 0;
        KT_EXPECT_EQ(kernel_read(dst, got, (size_t)size, &p0), (ssize_t)size);
        KT_EXPECT_EQ(kernel_read(twin, want, (size_t)size, &p1), (ssize_t)size);
        KT_EXPECT(!memcmp(got, want, (size_t)size));
        pipe_info *pa = a.pipe(), *pb = b.pipe();
        KT_EXPECT_EQ(pa->head - pa->tail, pb->head - pb->tail);
        fput(dst);
        fput(twin);
    }
    flush_delayed_fput();
}

// A splice from a tmpfs file into a pipe answers and fills as a read of
// the same bytes: cached whole pages go by reference in runs (one across
// a tree leaf's end), a hole, the file's part page and an odd start by
// the page-at-a-time path.
KTEST(pipes, tmpfs_splices_into_a_pipe_move_what_a_read_gives)
{
    struct read_case {
        u32 pages, tail; // the file: whole pages and the bytes after them
        u32 hole;        // 1 + a page never written; 0: none
        u32 from, len;
    };
    static const read_case cases[] = {
        {80, 0, 0, 56 * 4096, 16 * 4096},
        {20, 100, 0, 8 * 4096, 16 * 4096},
        {10, 0, 4, 0, 8 * 4096},
        {6, 3000, 0, 100, 6 * 4096},
    };
    KT_SCRATCH(unsigned char, got, [16 * 4096]);
    KT_SCRATCH(unsigned char, want, [16 * 4096]);
    KT_SCRATCH(unsigned char, page_bytes, [4096]);
    for (const read_case &c : cases) {
        file *src = shmem_file_setup("splice-read", 0, VM_NORESERVE);
        PIPE_REQUIRE(!IS_ERR(src));
        for (u32 k = 0; k <= c.pages; k++) {
            const u32 n = k < c.pages ? 4096 : c.tail;
            if (k + 1 == c.hole || !n)
                continue;
            for (u32 b = 0; b < n; b++)
                page_bytes[b] = (unsigned char)(k * 7 + b);
            loff_t at = (loff_t)k * 4096;
            PIPE_REQUIRE(kernel_write(src, page_bytes, n, &at) == (ssize_t)n);
        }
        pipe_pair p;
        PIPE_REQUIRE(!p.err);
        src->f_offset = c.from;
        const ssize_t moved = splice_files(src, nullptr, p.wr(), nullptr, c.len, 0);
        loff_t off = c.from;
        const ssize_t read = kernel_read(src, want, c.len, &off);
        KT_EXPECT(moved > 0);
        KT_EXPECT_EQ(moved, read);
        KT_EXPECT_EQ(src->f_offset, (loff_t)c.from + moved);
        // Each slot of a whole cached page holds that very page.
        pipe_info *pi = p.pipe();
        for (u32 t = pi->tail; t != pi->head; t++) {
            const pipe_buf *buf = pipe_slot(pi, t);
            if (buf->ops != &pipe_buf_ops_pagecache || buf->offset || buf->len != 4096)
                continue;
            const unsigned long index = c.from / 4096 + (t - pi->tail);
            page *pg = find_get_page(src->f_pagecache, index);
            KT_EXPECT(pg == buf->page);
            if (pg)
                put_page(pg);
        }
        if (moved > 0 && moved == read) {
            KT_EXPECT_EQ(kread(p.rd(), got, (size_t)moved), moved);
            KT_EXPECT(!memcmp(got, want, (size_t)moved));
        }
        fput(src);
    }
    flush_delayed_fput();
}

KTEST(pipes, fionread_sums_every_slot)
{
    KT_ASSERT(fill_pattern());
    ktest_user_page up;
    pipe_pair p;
    PIPE_REQUIRE(!p.err);
    KT_EXPECT_EQ(kwrite(p.wr(), pattern, 100), 100);
    KT_EXPECT_EQ(kwrite(p.wr(), pattern, 4096), 4096);
    KT_EXPECT_EQ(kwrite(p.wr(), pattern, 7), 7);
    KT_EXPECT_EQ(p.pipe()->head - p.pipe()->tail, 3u);
    int n = 0;
    KT_EXPECT_EQ(pipe_file_ioctl(p.rd(), FIONREAD, user_base), 0);
    KT_EXPECT_EQ(_copy_from_user(&n, user_at<int>(0), sizeof(n)), 0ul);
    KT_EXPECT_EQ(n, 4203);
    KT_EXPECT_EQ(pipe_file_ioctl(p.rd(), FIONREAD, 0xc0000000ul), -EFAULT);
    KT_EXPECT_EQ(pipe_file_ioctl(p.rd(), 0x5401, user_base), -ENOIOCTLCMD);
}

KTEST(pipes, per_user_slot_limits_reduce_then_refuse_and_roll_back)
{
    static const cred_fs_identity plain = {1000, 1000, 0, {}, 0};
    uid_accounting *user = current_cred()->user;
    const unsigned long soft = pipe_user_pages_soft, hard = pipe_user_pages_hard;
    cred_fs_override = &plain;
    const long before = atomic_read(&user->pipe_bufs);
    pipe_user_pages_soft = (unsigned long)before + 1;
    {
        pipe_pair p;
        KT_EXPECT_EQ(p.err, 0);
        if (!p.err) {
            KT_EXPECT_EQ(pipe_size_fcntl(p.rd(), F_GETPIPE_SZ, 0), 8192);
            KT_EXPECT_EQ(atomic_read(&user->pipe_bufs), before + 2);
            KT_EXPECT_EQ(pipe_size_fcntl(p.rd(), F_SETPIPE_SZ, 16384), -EPERM);  // "no growth over the limit"
            KT_EXPECT_EQ(pipe_size_fcntl(p.rd(), F_SETPIPE_SZ, 4096), 4096);  // "shrinking always works"
            KT_EXPECT_EQ(atomic_read(&user->pipe_bufs), before + 1);
        }
        pipe_user_pages_hard = (unsigned long)before + 1;
        pipe_pair q;
        KT_EXPECT_EQ(q.err, -ENFILE);
        KT_EXPECT_EQ(atomic_read(&user->pipe_bufs), before + 1);  // "the refused charge is rolled back"
    }
    KT_EXPECT_EQ(atomic_read(&user->pipe_bufs), before);
    pipe_user_pages_soft = soft;
    pipe_user_pages_hard = hard;
    cred_fs_override = nullptr;
    {
        pipe_pair p;
        KT_EXPECT_EQ(p.err, 0);
        if (!p.err)
            KT_EXPECT_EQ(pipe_size_fcntl(p.rd(), F_GETPIPE_SZ, 0), 65536);
    }
}

KTEST(fifos, nonblocking_opens_without_a_partner)
{
    dentry *root = ktest::testfs_mount();
    PIPE_REQUIRE(root);
    mount *m = ktest::mount_record(root);
    dentry *d = ktest::testfs_child(root, "fifo", S_IFIFO | 0600);
    if (!m || !d) {
        KT_EXPECT(m && d);
        return;
    }
    init_special_inode(d_inode(d), S_IFIFO | 0600, 0);
    path p = {m, d};
    file *w = dentry_open(&p, open_write_only | open_nonblock, current_cred());
    KT_EXPECT_EQ(IS_ERR(w) ? PTR_ERR(w) : 0, -ENXIO);
    KT_EXPECT(!d_inode(d)->i_pipe);  // "a failed open leaves no pipe behind"
    file *r = dentry_open(&p, open_nonblock, current_cred());
    KT_EXPECT(!IS_ERR(r));
    if (!IS_ERR(r)) {
        KT_EXPECT_EQ(r->f_ops->poll(r, nullptr) & POLLHUP, 0u);  // "no writer has come and gone yet"
        w = dentry_open(&p, open_write_only | open_nonblock, current_cred());
        KT_EXPECT(!IS_ERR(w));
        if (!IS_ERR(w)) {
            KT_EXPECT_EQ(kwrite(w, "fifo", 4), 4);
            fput(w);
            flush_delayed_fput();
        }
        char buf[8];
        KT_EXPECT_EQ(kread(r, buf, sizeof(buf)), 4);
        KT_EXPECT(r->f_ops->poll(r, nullptr) & POLLHUP);
        fput(r);
        flush_delayed_fput();
    }
    KT_EXPECT(!d_inode(d)->i_pipe);  // "the last file frees the pipe"
    file *rw = dentry_open(&p, open_read_write | open_nonblock, current_cred());
    KT_EXPECT(!IS_ERR(rw));  // "read-write never waits"
    if (!IS_ERR(rw)) {
        fput(rw);
        flush_delayed_fput();
    }
    dput(d);
    ktest::mount_record_put(m);
    ktest::testfs_umount(root);
}

KTEST(poll, a_wake_up_reaches_the_poller_only_with_a_shared_key)
{
    pipe_pair p;
    PIPE_REQUIRE(!p.err);
    wait_queue q;
    init_waitqueue_head(&q);
    poll_wait_set set;
    poll_initwait(&set);
    set.request.key = POLLOUT;
    poll_wait_add(p.rd(), &q, &set.request);
    KT_EXPECT_EQ(set.inline_count, 1);
    __wake_up(&q, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>((uintptr_t)POLLIN));
    KT_EXPECT_EQ(set.triggered, 0);
    __wake_up(&q, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>((uintptr_t)(POLLOUT | POLLIN)));
    KT_EXPECT_EQ(set.triggered, 1);
    set.triggered = 0;
    __wake_up(&q, TASK_INTERRUPTIBLE, 1, nullptr);
    KT_EXPECT_EQ(set.triggered, 1);  // "a wake-up without a key reaches everyone"
    poll_freewait(&set);
    KT_EXPECT(!waitqueue_active(&q));
}

KTEST(poll, unopened_descriptors_report_pollnval_and_select_refuses_them)
{
    ktest_user_page up;
    own_table t;
    pipe_pair p;
    PIPE_REQUIRE(!p.err);
    const int rfd = install(p.rd());
    const int wfd = install(p.wr());
    static const file_operations no_poll_ops = {};
    int priv;
    const int both = anon_inode_getfd("[both]", &no_poll_ops, &priv, (int)open_read_write);
    PIPE_REQUIRE(rfd >= 0 && wfd >= 0 && both >= 0);
    KT_EXPECT_EQ(kwrite(p.wr(), "x", 1), 1);

    test_pollfd fds[4] = {{rfd, POLLIN, 0xffff}, {20, POLLIN, 0xffff}, {-1, POLLIN, 0xffff}, {wfd, POLLIN, 0xffff}};
    KT_EXPECT_EQ(_copy_to_user(user_at<void>(0), fds, sizeof(fds)), 0ul);
    timespec64 now_deadline = {0, 0};
    KT_EXPECT_EQ(poll_core(user_at<void>(0), 4, &now_deadline), 2);
    KT_EXPECT_EQ(_copy_from_user(fds, user_at<void>(0), sizeof(fds)), 0ul);
    KT_EXPECT_EQ(fds[0].revents, POLLIN);
    KT_EXPECT_EQ(fds[1].revents, POLLNVAL);
    KT_EXPECT_EQ(fds[2].revents, 0);
    KT_EXPECT_EQ(fds[3].revents, 0);  // "a write end is not readable"
    KT_EXPECT_EQ(fds[1].events, POLLIN);  // "only revents is written back"

    // Select: a descriptor not open is refused even with a lower one ready.
    // Descriptors past the table's capacity are not looked at.
    u32 in[2] = {(1u << rfd) | (1u << 20), 1u << 20};
    KT_EXPECT_EQ(_copy_to_user(user_at<u32>(256), in, 8), 0ul);
    KT_EXPECT_EQ(select_core(32, user_at<u32>(256), nullptr, nullptr, &now_deadline), -EBADF);
    KT_EXPECT_EQ(_copy_to_user(user_at<u32>(256), &in[1], 4), 0ul);
    KT_EXPECT_EQ(_copy_to_user(user_at<u32>(260), &in[0], 4), 0ul);
    KT_EXPECT_EQ(select_core(64, user_at<u32>(256), nullptr, nullptr, &now_deadline), -EBADF);
    in[0] = 1u << rfd;
    KT_EXPECT_EQ(_copy_to_user(user_at<u32>(256), in, 8), 0ul);
    KT_EXPECT_EQ(select_core(64, user_at<u32>(256), nullptr, nullptr, &now_deadline), 1);
    // Readable and writable in both sets counts twice.
    u32 sel[1] = {(1u << rfd) | (1u << both)}, out[1] = {1u << both};
    KT_EXPECT_EQ(_copy_to_user(user_at<u32>(256), sel, 4), 0ul);
    KT_EXPECT_EQ(_copy_to_user(user_at<u32>(264), out, 4), 0ul);
    KT_EXPECT_EQ(select_core(32, user_at<u32>(256), user_at<u32>(264), nullptr, &now_deadline), 3);
    KT_EXPECT_EQ(_copy_from_user(sel, user_at<u32>(256), 4), 0ul);
    KT_EXPECT_EQ(sel[0], (1u << rfd) | (1u << both));
    KT_EXPECT_EQ(select_core(-1, nullptr, nullptr, nullptr, &now_deadline), -EINVAL);
}

namespace {
struct late_writer_arg {
    file *w;
    int done;
};
// Started before the case takes a table and a user page of its own, so it
// shares neither; it writes once the case hands it the file.
int late_writer(void *a)
{
    auto *arg = static_cast<late_writer_arg *>(a);
    while (!READ_ONCE(arg->w)) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        (void)schedule_timeout(1);
    }
    set_current_state(TASK_UNINTERRUPTIBLE);
    (void)schedule_timeout(2);
    (void)kwrite(arg->w, "late", 4);
    ktest::mark_done(&arg->done);
    do_exit(0);
}
} // namespace

KTEST(poll, a_sleeping_poller_wakes_when_a_writer_fills_the_pipe)
{
    static late_writer_arg arg;
    arg = {nullptr, 0};
    PIPE_REQUIRE(ktest::thread_start(late_writer, &arg, "pipe-writer"));
    {
        ktest_user_page up;
        own_table t;
        pipe_pair p;
        const int rfd = p.err ? -1 : install(p.rd());
        KT_EXPECT(rfd >= 0);
        test_pollfd fd = {rfd, POLLIN, 0};
        KT_EXPECT_EQ(_copy_to_user(user_at<void>(0), &fd, sizeof(fd)), 0ul);
        WRITE_ONCE(arg.w, p.wr());
        if (rfd >= 0) {
            KT_EXPECT_EQ(poll_core(user_at<void>(0), 1, nullptr), 1);
            KT_EXPECT_EQ(_copy_from_user(&fd, user_at<void>(0), sizeof(fd)), 0ul);
            KT_EXPECT_EQ(fd.revents, POLLIN);
        }
        ktest::idle_until(&arg.done, 1);
    }
}

KTEST(poll, select_without_sets_sleeps_until_the_deadline)
{
    own_table t;
    timespec64 start, end, deadline;
    ktime_get_ts64(&start);
    KT_EXPECT_EQ(poll_timeout_to_deadline(&deadline, 0, 20 * NSEC_PER_MSEC), 0);
    KT_EXPECT_EQ(select_core(0, nullptr, nullptr, nullptr, &deadline), 0);
    ktime_get_ts64(&end);
    KT_EXPECT(timespec64_to_ns(&end) - timespec64_to_ns(&start) >= 20 * NSEC_PER_MSEC);
    const struct {
        s64 sec, nsec;
    } bad[] = {{-1, 0}, {0, 1000000000}, {0, -1}};
    for (const auto &b : bad)
        KT_EXPECT_EQ(poll_timeout_to_deadline(&deadline, b.sec, b.nsec), -EINVAL);
}

namespace {

// One step of a script run on two pipes alike: a write of user bytes at
// `off` ('w'), a read into them ('r'), writes of `len` until one is short
// ('f'), the read end closed ('c') or both ends made non-blocking ('n').
struct rw_step {
    char op;
    unsigned off;
    unsigned len;
    ssize_t want;
};

// The plain calls' user buffer as the iterator a vector call builds, on
// the file's own iterator operations.
ssize_t iter_user(file *f, char __user *buf, size_t n, unsigned dir)
{
    iovec iov = {buf, n};
    iov_iter it;
    iov_iter_init(&it, dir, &iov, 1, n);
    kiocb k;
    kiocb_init_sync(&k, f);
    return dir == ITER_DEST ? f->f_ops->read_iter(&k, &it) : f->f_ops->write_iter(&k, &it);
}

struct rw_outcome {
    ssize_t ret;
    u32 slots;
    unsigned char data[64];
};

rw_outcome run_step(pipe_pair &p, const ktest_user_page &up, const rw_step &s, bool plain)
{
    rw_outcome o = {};
    char __user *at = up.user(s.off);
    switch (s.op) {
    case 'w':
        o.ret = plain ? file_write(p.wr(), at, s.len, nullptr) : iter_user(p.wr(), at, s.len, ITER_SOURCE);
        break;
    case 'r': {
        // What lies in the page: a read may run past its end.
        const size_t in_page = min((size_t)s.len, (size_t)(4096 - s.off));
        memset(up.kernel(s.off), 0xee, in_page);
        o.ret = plain ? file_read(p.rd(), at, s.len, nullptr) : iter_user(p.rd(), at, s.len, ITER_DEST);
        memcpy(o.data, up.kernel(s.off), min(in_page, sizeof(o.data)));
        break;
    }
    case 'f':
        do {
            o.ret = plain ? file_write(p.wr(), at, s.len, nullptr) : iter_user(p.wr(), at, s.len, ITER_SOURCE);
        } while (o.ret == (ssize_t)s.len);
        break;
    case 'c':
        p.close_end(0);
        break;
    case 'n':
        p.rd()->f_oflags |= open_nonblock;
        p.wr()->f_oflags |= open_nonblock;
        break;
    }
    // The write end stays open in every script.
    const pipe_info *pipe = pipe_info_of_file(p.wr(), false);
    o.slots = pipe->head - pipe->tail;
    return o;
}

} // namespace

// file_read and file_write on a pipe take the user buffer without an
// iterator: each script gives the same answers, slots and bytes as the
// pipe's iterator operations on the same buffer, and the answers it should.
KTEST(pipes, plain_user_reads_and_writes_answer_as_the_iterator_calls)
{
    ktest_user_page up;
    ktest::signal_accepted accept(sigpipe);
    for (unsigned k = 0; k < 2048; k++)
        up.kernel(0)[k] = (u8)(k * 7 + 1);
    // The page after the user page is unmapped: offsets near 4096 fault.
    static const rw_step merge[] = {
        {'w', 0, 1, 1},       {'r', 2048, 1, 1},   {'w', 0, 0, 0},        {'r', 2048, 0, 0},
        // Single bytes from and to the unmapped page, into an empty pipe and
        // out of a one-byte one, which keeps its byte.
        {'w', 4096, 1, -EFAULT}, {'w', 0, 1, 1},   {'r', 2048, 1, 1},     {'w', 0, 1, 1},
        {'r', 4096, 1, -EFAULT}, {'r', 2048, 1, 1},
        {'w', 0, 10, 10},     {'w', 10, 20, 20},   {'w', 30, 2000, 2000}, {'r', 2048, 5, 5},
        {'r', 2048, 40, 40},  {'w', 4090, 10, -EFAULT}, {'w', 0, 2000, 2000}, {'r', 4090, 10, -EFAULT},
        {'r', 2048, 2000, 2000}, {'n', 0, 0, 0},   {'r', 2048, 2000, 1985}, {'r', 2048, 1, -EAGAIN},
        {'f', 0, 2000, -EAGAIN}, {'r', 2048, 1, 1},
    };
    static const rw_step packets[] = {
        {'w', 0, 10, 10},  {'w', 10, 20, 20}, {'r', 2048, 100, 10}, {'r', 2048, 5, 5},
        {'n', 0, 0, 0},    {'r', 2048, 5, -EAGAIN},
    };
    static const rw_step no_reader[] = {{'w', 0, 3, 3}, {'c', 0, 0, 0}, {'w', 0, 1, -EPIPE}};
    const struct {
        const rw_step *steps;
        unsigned n;
        u32 flags;
    } scripts[] = {
        {merge, sizeof(merge) / sizeof(merge[0]), 0},
        {packets, sizeof(packets) / sizeof(packets[0]), open_direct},
        {no_reader, sizeof(no_reader) / sizeof(no_reader[0]), 0},
    };
    for (const auto &sc : scripts) {
        pipe_pair a(sc.flags), b(sc.flags);
        PIPE_REQUIRE(!a.err && !b.err);
        for (unsigned i = 0; i < sc.n; i++) {
            const rw_step &s = sc.steps[i];
            const rw_outcome x = run_step(a, up, s, true);
            const bool piped = take_signal(sigpipe);
            const rw_outcome y = run_step(b, up, s, false);
            KT_EXPECT_EQ(x.ret, y.ret);
            KT_EXPECT_EQ(x.ret, s.want);
            KT_EXPECT_EQ(x.slots, y.slots);
            KT_EXPECT(!memcmp(x.data, y.data, sizeof(x.data)));
            KT_EXPECT_EQ(piped, take_signal(sigpipe));
            KT_EXPECT_EQ(piped, s.want == -EPIPE);
            if (s.op == 'r' && s.want > 0)
                KT_EXPECT(x.data[0] != 0xee);
        }
    }
}

// Guest instructions (under make bench's -icount) of a 1-byte write plus
// read through the pipe's file operations, and of a zero-timeout poll of
// one ready pipe; the smallest of five.
KTEST(pipes, bench_one_byte_round_trip_and_ready_poll)
{
    ktest_user_page up;
    own_table t;
    pipe_pair p;
    PIPE_REQUIRE(!p.err);
    const int rfd = install(p.rd());
    PIPE_REQUIRE(rfd >= 0);
    char c = 'x';
    unsigned long best = ~0ul;
    for (int i = 0; i < 5; i++) {
        unsigned long t0 = ktest::tb();
        ssize_t w = kwrite(p.wr(), &c, 1);
        ssize_t r = kread(p.rd(), &c, 1);
        unsigned long dt = ktest::tb() - t0;
        KT_EXPECT(w == 1 && r == 1);
        if (dt < best)
            best = dt;
    }
    printk("bench: pipes: 1-byte write plus read through the file operations %lu instructions\n", best * 5 / 2);

    KT_EXPECT_EQ(kwrite(p.wr(), &c, 1), 1);
    test_pollfd fd = {rfd, POLLIN, 0};
    KT_EXPECT_EQ(_copy_to_user(user_at<void>(0), &fd, sizeof(fd)), 0ul);
    best = ~0ul;
    for (int i = 0; i < 5; i++) {
        timespec64 zero = {0, 0};
        unsigned long t0 = ktest::tb();
        int n = poll_core(user_at<void>(0), 1, &zero);
        unsigned long dt = ktest::tb() - t0;
        KT_EXPECT_EQ(n, 1);
        if (dt < best)
            best = dt;
    }
    printk("bench: poll: one ready pipe, zero timeout %lu instructions\n", best * 5 / 2);
}

// The p-forms' temporary mask: a bad set size is refused before anything
// is polled, and a call that was not interrupted puts the saved mask back.
KTEST(poll, ppoll_installs_its_mask_only_for_the_call)
{
    ktest_user_page up;
    own_table t;
    task_struct *me = get_current();
    const sigset64 blocked = me->blocked;
    const sigset64 temp = sigmask64(10) | sigmask64(SIGKILL);
    KT_EXPECT_EQ(_copy_to_user(user_at<void>(64), &temp, sizeof(temp)), 0ul);
    const kernel_timespec zero = {0, 0};
    KT_EXPECT_EQ(_copy_to_user(user_at<void>(128), &zero, sizeof(zero)), 0ul);
    KT_EXPECT_EQ(ppoll_time64_syscall(user_at<void>(0), 0, user_at<void>(128), user_at<void>(64), 4), -EINVAL);
    KT_EXPECT_EQ(me->local_flags & TLF_RESTORE_SIGMASK, 0ul);
    KT_EXPECT_EQ(ppoll_time64_syscall(user_at<void>(0), 0, user_at<void>(128), user_at<void>(64), 8), 0);
    KT_EXPECT_EQ(me->blocked, blocked);
    KT_EXPECT_EQ(me->local_flags & TLF_RESTORE_SIGMASK, 0ul);
    // A time-out pointer outside user memory is refused before the mask.
    KT_EXPECT_EQ(ppoll_time64_syscall(user_at<void>(0), 0, reinterpret_cast<void __user *>(0xc0000000ul),
                                      user_at<void>(64), 8),
                 -EFAULT);
    KT_EXPECT_EQ(me->local_flags & TLF_RESTORE_SIGMASK, 0ul);
}

// An interrupted timed call restarts only when the time left reached user
// memory; otherwise, or with fixed time-outs, it ends with EINTR.
KTEST(poll, an_interrupted_call_restarts_only_with_the_time_left_written_back)
{
    ktest_user_page up;
    task_struct *me = get_current();
    ktest::signal_accepted accept(10);
    (void)send_sig(10, me, 0);
    timespec64 deadline;
    KT_EXPECT_EQ(poll_timeout_to_deadline(&deadline, 5, 0), 0);
    old_timespec32 left = {-1, -1};
    KT_EXPECT_EQ(_copy_to_user(user_at<void>(0), &left, sizeof(left)), 0ul);
    KT_EXPECT_EQ(select_poll_wrapup(&deadline, user_at<void>(0), poll_time_old_timespec, -ERESTARTNOHAND),
                 (long)-ERESTARTNOHAND);
    KT_EXPECT_EQ(_copy_from_user(&left, user_at<void>(0), sizeof(left)), 0ul);
    KT_EXPECT(left.tv_sec >= 4 && left.tv_sec <= 5 && left.tv_nsec >= 0 && left.tv_nsec < 1000000000);
    KT_EXPECT_EQ(select_poll_wrapup(&deadline, reinterpret_cast<void __user *>(0xc0000000ul),
                                    poll_time_old_timespec, -ERESTARTNOHAND),
                 (long)-EINTR);
    const unsigned int personality = me->personality;
    me->personality |= 0x4000000;
    KT_EXPECT_EQ(select_poll_wrapup(&deadline, user_at<void>(0), poll_time_timeval, -ERESTARTNOHAND), (long)-EINTR);
    me->personality = personality;
    timespec64 now_deadline = {0, 0};
    KT_EXPECT_EQ(select_poll_wrapup(&now_deadline, user_at<void>(0), poll_time_timeval, 3), 3l);
    KT_EXPECT(take_signal(10));
}
