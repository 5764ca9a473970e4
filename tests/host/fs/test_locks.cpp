// POSIX record locks on one inode: the range arithmetic of a request over
// the locks already held (split, merge, coalesce, conflict), and the
// deadlock detector over the chains of waiting owners.
#include <gtest/gtest.h>
#include <cerrno>
#include <set>
#include <tuple>
#include <vector>
#include "seam/host_names.h"
#include <morvu/file_lock.h>
#include <morvu/fs.h>

namespace {

// Sends POSIX record lock requests to a bare inode and compares the locks it then holds with the
// expected ones. locked_inode names owners by letter: request() builds and submits a lock, and
// held() copies the inode's list into plain records. Requests that may wait are built with fill()
// as locals of the test, because a waiting lock stays linked to its blocker until it is woken or
// deleted.
constexpr s64 eof = OFFSET_MAX;
// The result of posix_lock_file when a request with FL_SLEEP has been queued behind a conflicting
// lock.
constexpr int deferred = 1;

// Both ends are inclusive, so 0 to 9 covers ten bytes and a single byte has start equal to end.
struct held_lock {
    char owner;
    u8 type;
    s64 start, end;
    bool operator==(const held_lock &) const = default;
    // Compares all four fields, as equality does, so the multisets treat two locks as equivalent
    // just when they are equal.
    bool operator<(const held_lock &o) const
    {
        return std::tie(owner, start, end, type) < std::tie(o.owner, o.start, o.end, o.type);
    }
};

std::ostream &operator<<(std::ostream &os, const held_lock &h)
{
    // Indexing works because F_RDLCK, F_WRLCK and F_UNLCK are 0, 1 and 2. A write lock of A on the
    // first ten bytes prints as A:W[0,9].
    return os << h.owner << ":" << "RWU"[h.type] << "[" << h.start << "," << h.end << "]";
}

struct locked_inode {
    inode in{};
    file f{};
    // Owners are the addresses of these letters, as a files table would be.
    char owners[26] = {};

    locked_inode()
    {
        // A function-local static is initialized once per process, so the caches are set up by the
        // first object and later ones skip it.
        static const bool once = (filelock_caches_init(), true);
        (void)once;
        f.f_inode = &in;
    }
    ~locked_inode()
    {
        // Every owner's locks are dropped over the whole range before the context that lists them
        // is freed.
        for (char o = 'A'; o <= 'Z'; o++)
            request(o, F_UNLCK, 0, eof);
        lock_context_free(&in);
    }
    // Valid for 'A' to 'Z' alone; each letter gives a distinct address, which held() turns back
    // into the letter.
    void *owner(char o) { return &owners[o - 'A']; }
    void fill(file_lock &fl, char o, u8 type, s64 start, s64 end, u32 flags)
    {
        // Must come first, since initializing resets the fields set below. It also lets a test
        // fill the same lock again.
        locks_init_lock(&fl);
        fl.fl_flags = FL_POSIX | flags;
        fl.fl_owner = owner(o);
        // The letter's code doubles as the pid, so a reported conflict can be traced to its owner.
        fl.fl_pid = (u32)o;
        fl.fl_type = type;
        fl.owner_file = &f;
        fl.range_start = start;
        fl.range_end = end;
    }
    int request(char o, u8 type, s64 start, s64 end, u32 flags = 0)
    {
        // A local is enough here: no caller passes FL_SLEEP, so the request is never left queued
        // after the return.
        file_lock fl;
        fill(fl, o, type, start, end, flags);
        return posix_lock_file(&f, &fl, nullptr);
    }
    std::vector<held_lock> held()
    {
        std::vector<held_lock> out;
        // An inode has no lock context until one is needed, which counts as holding nothing.
        if (!in.i_flctx)
            return out;
        file_lock *fl;
        list_for_each_entry(fl, &in.i_flctx->flc_posix, context_link)
            out.push_back({(char)('A' + ((char *)fl->fl_owner - owners)), fl->fl_type, fl->range_start, fl->range_end});
        return out;
    }
};

} // namespace

TEST(posix_locks, a_request_over_held_ranges_gives_the_resulting_ranges)
{
    // Ranges of one owner and type merge when they touch: 0-9 and 10-19 become 0-19, while 11-19
    // leaves byte 10 free and stays separate. A different type cuts what it covers, so a read lock
    // on 3-5 inside a write lock on 0-9 leaves 0-2 and 6-9. Rows ending at eof matter because end
    // + 1 would overflow there.
    const struct case_t {
        const char *what;
        std::vector<held_lock> before;
        held_lock req;
        int result;
        std::vector<held_lock> after;
    } cases[] = {
        {"first lock", {}, {'A', F_WRLCK, 0, 9}, 0, {{'A', F_WRLCK, 0, 9}}},
        {"adjacent same type merges", {{'A', F_WRLCK, 0, 9}}, {'A', F_WRLCK, 10, 19}, 0, {{'A', F_WRLCK, 0, 19}}},
        {"adjacent below merges", {{'A', F_RDLCK, 10, 19}}, {'A', F_RDLCK, 0, 9}, 0, {{'A', F_RDLCK, 0, 19}}},
        {"a gap does not merge",
         {{'A', F_WRLCK, 0, 9}},
         {'A', F_WRLCK, 11, 19},
         0,
         {{'A', F_WRLCK, 0, 9}, {'A', F_WRLCK, 11, 19}}},
        {"other type inside splits in three",
         {{'A', F_WRLCK, 0, 9}},
         {'A', F_RDLCK, 3, 5},
         0,
         {{'A', F_WRLCK, 0, 2}, {'A', F_RDLCK, 3, 5}, {'A', F_WRLCK, 6, 9}}},
        {"one request coalesces three",
         {{'A', F_RDLCK, 0, 4}, {'A', F_RDLCK, 10, 14}},
         {'A', F_RDLCK, 5, 9},
         0,
         {{'A', F_RDLCK, 0, 14}}},
        {"other type over the boundary trims and merges",
         {{'A', F_RDLCK, 0, 9}, {'A', F_WRLCK, 10, 19}},
         {'A', F_WRLCK, 5, 14},
         0,
         {{'A', F_RDLCK, 0, 4}, {'A', F_WRLCK, 5, 19}}},
        {"request covering locks replaces them",
         {{'A', F_RDLCK, 2, 3}, {'A', F_WRLCK, 6, 7}},
         {'A', F_RDLCK, 0, 9},
         0,
         {{'A', F_RDLCK, 0, 9}}},
        {"unlock all", {{'A', F_WRLCK, 0, 9}}, {'A', F_UNLCK, 0, 9}, 0, {}},
        {"unlock the tail", {{'A', F_WRLCK, 0, 9}}, {'A', F_UNLCK, 5, eof}, 0, {{'A', F_WRLCK, 0, 4}}},
        {"unlock the middle of a lock to the end of file",
         {{'A', F_WRLCK, 0, eof}},
         {'A', F_UNLCK, 100, 199},
         0,
         {{'A', F_WRLCK, 0, 99}, {'A', F_WRLCK, 200, eof}}},
        {"unlock where nothing is held", {{'A', F_WRLCK, 0, 9}}, {'A', F_UNLCK, 20, 29}, 0, {{'A', F_WRLCK, 0, 9}}},
        {"merge up to the end of file does not overflow",
         {{'A', F_WRLCK, 100, eof}},
         {'A', F_WRLCK, 0, 99},
         0,
         {{'A', F_WRLCK, 0, eof}}},
        {"other owners' locks stay apart",
         {{'A', F_WRLCK, 0, 9}, {'B', F_WRLCK, 20, 29}},
         {'A', F_WRLCK, 10, 19},
         0,
         {{'A', F_WRLCK, 0, 19}, {'B', F_WRLCK, 20, 29}}},
        {"read under another's read is shared",
         {{'B', F_RDLCK, 0, 9}},
         {'A', F_RDLCK, 5, 5},
         0,
         {{'A', F_RDLCK, 5, 5}, {'B', F_RDLCK, 0, 9}}},
        {"read under another's write conflicts", {{'B', F_WRLCK, 0, 9}}, {'A', F_RDLCK, 9, 20}, -EAGAIN,
         {{'B', F_WRLCK, 0, 9}}},
        {"write next to another's write is free",
         {{'B', F_WRLCK, 0, 9}},
         {'A', F_WRLCK, 10, eof},
         0,
         {{'A', F_WRLCK, 10, eof}, {'B', F_WRLCK, 0, 9}}},
        {"another's unlock leaves ours", {{'A', F_WRLCK, 0, 9}}, {'B', F_UNLCK, 0, eof}, 0, {{'A', F_WRLCK, 0, 9}}},
    };
    for (const auto &c : cases) {
        locked_inode li;
        // The starting locks are requests too, so a row must list ones that neither conflict nor
        // merge with each other.
        for (const auto &h : c.before)
            ASSERT_EQ(li.request(h.owner, h.type, h.start, h.end), 0) << c.what;
        EXPECT_EQ(li.request(c.req.owner, c.req.type, c.req.start, c.req.end), c.result) << c.what;
        const auto held = li.held();
        // The table does not promise an order between owners, so contents are compared without
        // one; the loop below checks order within an owner.
        const std::multiset<held_lock> got(held.begin(), held.end()), want(c.after.begin(), c.after.end());
        EXPECT_EQ(got, want) << c.what;
        // One owner's locks sit together, sorted by start.
        auto order = li.held();
        for (size_t i = 1; i < order.size(); i++) {
            if (order[i].owner == order[i - 1].owner) {
                // Strictly less also rules out overlap, as the ends are inclusive: 0-4 before 5-19
                // passes because 4 < 5.
                EXPECT_LT(order[i - 1].end, order[i].start) << c.what;
            }
        }
    }
}

TEST(posix_locks, test_lock_reports_the_first_conflict)
{
    locked_inode li;
    ASSERT_EQ(li.request('B', F_RDLCK, 10, 19), 0);
    file_lock probe;
    li.fill(probe, 'A', F_WRLCK, 0, eof, 0);
    // The probe is overwritten with the conflicting lock, B's read lock on 10-19, and nothing is
    // added to the inode.
    posix_test_lock(&li.f, &probe);
    EXPECT_EQ(probe.fl_type, F_RDLCK);
    EXPECT_EQ(probe.range_start, 10);
    EXPECT_EQ(probe.range_end, 19);
    EXPECT_EQ(probe.fl_pid, (u32)'B');
    // Filled again because the last call replaced its contents. Two read locks can share a range,
    // so the type now comes back as F_UNLCK.
    li.fill(probe, 'A', F_RDLCK, 0, eof, 0);
    posix_test_lock(&li.f, &probe);
    EXPECT_EQ(probe.fl_type, F_UNLCK);
}

TEST(posix_locks, deadlock_detector_closes_no_cycle)
{
    locked_inode li;
    // Each of A, B and C holds one byte.
    ASSERT_EQ(li.request('A', F_WRLCK, 0, 0), 0);
    ASSERT_EQ(li.request('B', F_WRLCK, 1, 1), 0);
    ASSERT_EQ(li.request('C', F_WRLCK, 2, 2), 0);

    // A waits for B, B waits for C: a chain, not a cycle.
    file_lock a_waits, b_waits;
    li.fill(a_waits, 'A', F_WRLCK, 1, 1, FL_SLEEP);
    ASSERT_EQ(posix_lock_file(&li.f, &a_waits, nullptr), deferred);
    li.fill(b_waits, 'B', F_WRLCK, 2, 2, FL_SLEEP);
    ASSERT_EQ(posix_lock_file(&li.f, &b_waits, nullptr), deferred);

    // C asking for A's byte would close A -> B -> C -> A.
    file_lock c_waits;
    li.fill(c_waits, 'C', F_WRLCK, 0, 0, FL_SLEEP);
    EXPECT_EQ(posix_lock_file(&li.f, &c_waits, nullptr), -EDEADLK);
    // A refused request is not queued, so c_waits needs no unlinking at the end.
    EXPECT_EQ(c_waits.blocker, nullptr);
    // So would B asking for A's byte (B -> A -> B), while D may wait.
    file_lock b_again, d_waits;
    li.fill(b_again, 'B', F_WRLCK, 0, 0, FL_SLEEP);
    // A already waits for B, so following the owner of byte 0 leads straight back to the
    // requester.
    EXPECT_EQ(posix_lock_file(&li.f, &b_again, nullptr), -EDEADLK);
    li.fill(d_waits, 'D', F_WRLCK, 0, 0, FL_SLEEP);
    // The chain from A runs through B to C, which waits for nobody, so it never reaches D.
    EXPECT_EQ(posix_lock_file(&li.f, &d_waits, nullptr), deferred);
    // Without FL_SLEEP the conflict is only -EAGAIN.
    EXPECT_EQ(li.request('C', F_WRLCK, 0, 0), -EAGAIN);
    // Open-file-description locks are not checked for cycles.
    file_lock ofd;
    li.fill(ofd, 'C', F_WRLCK, 0, 0, FL_SLEEP | FL_OFDLCK);
    // The same range and owner gave -EDEADLK above; FL_OFDLCK alone makes the difference.
    EXPECT_EQ(posix_lock_file(&li.f, &ofd, nullptr), deferred);

    // C's unlock wakes B's waiter, and the waiter's retry takes the byte.
    EXPECT_NE(b_waits.blocker, nullptr);
    ASSERT_EQ(li.request('C', F_UNLCK, 2, 2), 0);
    EXPECT_EQ(b_waits.blocker, nullptr);
    // Waking does not grant the lock; the same request has to be submitted again. Success here
    // leaves A waiting, since B still holds byte 1.
    EXPECT_EQ(posix_lock_file(&li.f, &b_waits, nullptr), 0);
    EXPECT_NE(a_waits.blocker, nullptr);
    // Waiting locks must be unlinked before these locals go out of scope, and before the
    // destructor of li releases the locks they wait for.
    for (file_lock *w : {&a_waits, &b_waits, &d_waits, &ofd})
        locks_delete_block(w);
}
