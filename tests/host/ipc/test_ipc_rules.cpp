// The pure rules of System V IPC: identifier geometry and the sequence
// rule, the cyclic index range, access folding, the user block layouts and
// conversions, and the message search modes and fit rule.
#include <gtest/gtest.h>
#include <cstddef>
#include <vector>
#include "seam/host_names.h"
#include <morvu/msg.h>
#include <morvu/shm.h>
#include <morvu/mqueue.h>
#include <morvu/slab.h>

namespace {

// Replays the registry's sequence rule over a list of allocated indices and
// returns the identifiers they get.
std::vector<int> ids_for(const std::vector<int> &indices, int shift, u16 seq = 0, int last = -1)
{
    std::vector<int> ids;
    for (int idx : indices) {
        // The rule compares an index with the one before it, so last is updated only after the
        // call. Starting last at -1 makes the first index count as climbing, which keeps the
        // initial sequence.
        seq = ipc_next_seq(seq, idx, last, shift);
        last = idx;
        ids.push_back(ipc_make_id(seq, idx, shift));
    }
    return ids;
}

TEST(IpcRulesTest, identifiers_carry_a_sequence_that_moves_when_an_index_does_not_climb)
{
    EXPECT_EQ(ids_for({0, 1, 2}, 15), (std::vector<int>{0, 1, 2}));
    // The cycle wrapped: index 1 again is a new identifier; climbing keeps it.
    EXPECT_EQ(ids_for({0, 1, 2, 1, 5}, 15), (std::vector<int>{0, 1, 2, 32769, 32773}));
    // The second 3 does not climb above the first, so the sequence goes from 0 to 1 and adds 1 <<
    // 15 to the identifier.
    EXPECT_EQ(ids_for({3, 3}, 15), (std::vector<int>{3, 32768 + 3}));
    // Splitting and rebuilding must give the same identifier. 0x7fff7fff is the largest for shift
    // 15: index 0x7fff with sequence 65534.
    for (int id : {0, 32769, 0x7fff7fff}) {
        EXPECT_EQ(ipc_make_id((unsigned)ipc_id_seq(id, 15), ipc_id_index(id, 15), 15), id);
    }
    EXPECT_EQ(ipc_id_index(32769, 15), 1);
    EXPECT_EQ(ipc_id_seq(32769, 15), 1);
    EXPECT_EQ(ipc_id_index(0x01000005, 24), 5);
    EXPECT_EQ(ipc_id_seq(0x01000005, 24), 1);
}

TEST(IpcRulesTest, the_sequence_wraps_to_zero_below_the_sign_bit)
{
    // The largest sequence depends on how many bits the index takes: 65534 for a shift of 15 and
    // 126 for a shift of 24. The step after it gives 0, so the sign bit is never reached.
    struct {
        u16 seq;
        int shift;
        u16 want;
    } const cases[] = {
        {65533, 15, 65534}, {65534, 15, 0}, {125, 24, 126}, {126, 24, 0}, {0, 24, 1},
    };
    for (auto &c : cases) {
        // Index 0 after index 0 does not climb, so every row is forced to advance its sequence.
        EXPECT_EQ(ipc_next_seq(c.seq, 0, 0, c.shift), c.want) << c.seq << " shift " << c.shift;
        // The highest identifier stays positive.
        EXPECT_GT(ipc_make_id(c.want, (1 << c.shift) - 1, c.shift), 0);
    }
    // Even at its largest value the sequence stays put when the index climbs from 6 to 7; wrapping
    // belongs to the advance alone.
    EXPECT_EQ(ipc_next_seq(65534, 7, 6, 15), 65534) << "an index above the last keeps the sequence";
}

TEST(IpcRulesTest, indices_cycle_over_one_and_a_half_times_the_objects_within_bounds)
{
    // The end of the range is one and a half times the objects in use, raised to min_cycle and cut
    // to limit: 42 gives 63 and is raised to 64, 100 gives 150, and 30000 gives 45000 and is cut
    // to 32768.
    struct {
        int in_use, min_cycle, limit, want;
    } const cases[] = {
        {0, 64, 32768, 64},        {42, 64, 32768, 64},           {100, 64, 32768, 150},
        {30000, 64, 32768, 32768}, {0, 4096, 16777216, 4096}, {20000, 4096, 16777216, 30000},
    };
    for (auto &c : cases)
        EXPECT_EQ(ipc_cycle_end(c.in_use, c.min_cycle, c.limit), c.want) << c.in_use;
}

TEST(IpcRulesTest, access_folds_the_three_triples_and_uses_the_callers_class)
{
    // The owner, group and other bits of the request are merged into one triple and compared with
    // the single triple of the caller's class. For 0640 and a request of 0222, the group has 4 but
    // needs 2, so 2 is missing.
    struct {
        unsigned mode;
        int flag;
        ipc_class who;
        int missing;
    } const cases[] = {
        {0640, 0444, ipc_class::owner, 0},
        {0640, 0222, ipc_class::owner, 0},
        {0640, 0444, ipc_class::group, 0},
        {0640, 0222, ipc_class::group, 2},
        {0640, 0444, ipc_class::other, 4},
        {0060, 0444, ipc_class::owner, 4}, // an owner in the group still gets the owner triple
        {0004, 0400, ipc_class::other, 0}, // requested as owner bits, folded onto other
        {0600, IPC_CREAT | IPC_EXCL | 0600, ipc_class::owner, 0}, // the flag bits fold away
        {0000, 0, ipc_class::other, 0},
        {0000, 0600, ipc_class::other, 6},
    };
    for (auto &c : cases)
        EXPECT_EQ(ipc_missing_access(c.mode, (short)c.flag, c.who), c.missing) << std::oct << c.mode << " " << c.flag;
}

TEST(IpcRulesTest, user_blocks_have_the_fixed_layout)
{
    // User programs read these blocks by offset, so a field that moves breaks them even though the
    // kernel side still compiles. The numbers are written out so that a changed type or reordered
    // field fails here.
    EXPECT_EQ(offsetof(ipc64_perm_block, mode), 20u);
    EXPECT_EQ(offsetof(ipc64_perm_block, seq), 24u);
    EXPECT_EQ(offsetof(ipc64_perm_block, unused), 32u);
    EXPECT_EQ(offsetof(ipc_old_perm_block, seq), 24u);
    EXPECT_EQ(offsetof(msqid64_block, msg_stime_high), 48u);
    EXPECT_EQ(offsetof(msqid64_block, msg_ctime), 68u);
    EXPECT_EQ(offsetof(msqid64_block, msg_cbytes), 72u);
    EXPECT_EQ(offsetof(msqid64_block, msg_lrpid), 88u);
    EXPECT_EQ(offsetof(msqid_old_block, msg_stime), 36u);
    EXPECT_EQ(offsetof(msqid_old_block, msg_lcbytes), 48u);
    EXPECT_EQ(offsetof(msqid_old_block, msg_cbytes), 56u);
    // The old block packs its 16-bit counters together: msg_cbytes at 56, then two more fields of
    // two bytes each, which puts msg_lspid at 62.
    EXPECT_EQ(offsetof(msqid_old_block, msg_lspid), 62u);
    EXPECT_EQ(offsetof(msginfo_block, msgseg), 28u);
    EXPECT_EQ(offsetof(shmid64_block, shm_atime_high), 48u);
    EXPECT_EQ(offsetof(shmid64_block, shm_ctime), 68u);
    EXPECT_EQ(offsetof(shmid64_block, shm_segsz), 76u);
    EXPECT_EQ(offsetof(shmid64_block, shm_nattch), 88u);
    // The old permission block ends with a 16-bit seq at 24 and is padded to 28, where the segment
    // size follows directly.
    EXPECT_EQ(offsetof(shmid_old_block, shm_segsz), 28u);
    EXPECT_EQ(offsetof(shmid_old_block, shm_cpid), 44u);
    EXPECT_EQ(offsetof(shmid_old_block, shm_nattch), 48u);
    EXPECT_EQ(offsetof(shmid_old_block, unused2), 52u);
    EXPECT_EQ(offsetof(shm_info_block, swap_successes), 20u);
}

// High addresses (the user half's top is 0xc0000000) must not read as
// errors, and rounding to page 0 with SHM_REMAP is refused.
TEST(IpcRulesTest, attach_addresses_round_refuse_or_float)
{
    // fixed tells whether the caller's address is binding; when it is false, the place is still to
    // be chosen. An address of 0x123 with SHM_RND rounds down to page 0 and remains fixed, which
    // is different from passing address 0.
    struct row {
        unsigned long addr;
        int flags;
        int err;
        unsigned long want;
        bool fixed;
    } rows[] = {
        {0, 0, 0, 0, false},
        {0, SHM_REMAP, -22, 0, false},
        {0x10000000, 0, 0, 0x10000000, true},
        {0xb7e4e000, 0, 0, 0xb7e4e000, true},
        {0xb7e4e123, 0, -22, 0, true},
        {0xb7e4e123, SHM_RND, 0, 0xb7e4e000, true},
        {0x123, SHM_RND, 0, 0, true},
        {0x123, SHM_RND | SHM_REMAP, -22, 0, true},
        {0x5000, SHM_REMAP, 0, 0x5000, true},
    };
    for (const row &r : rows) {
        const shm_attach_place p = shm_attach_address(r.addr, r.flags);
        EXPECT_EQ(p.err, r.err) << std::hex << r.addr << " " << r.flags;
        // For a refused address only the error counts, so want and fixed in those rows are
        // placeholders that are not compared.
        if (!r.err) {
            EXPECT_EQ(p.addr, r.want) << std::hex << r.addr;
            EXPECT_EQ(p.fixed, r.fixed) << std::hex << r.addr;
        }
    }
}

TEST(IpcRulesTest, segment_pages_stay_within_shmall_without_wrapping)
{
    // The arguments are the size in bytes, the pages already in use and the page limit. Sizes
    // round up to whole pages, so 4097 bytes need two and fail a limit of one with -28, which is
    // ENOSPC.
    EXPECT_EQ(shm_pages_check(1, 0, 1), 0);
    EXPECT_EQ(shm_pages_check(4097, 0, 1), -28) << "two pages";
    // Two new pages on top of one in use make three: over a limit of 2, but exactly at the limit
    // of 3 in the next check.
    EXPECT_EQ(shm_pages_check(8192, 1, 2), -28);
    EXPECT_EQ(shm_pages_check(8192, 1, 3), 0);
    // Adding 4095 in 32 bits would turn 0xffffffff into 0xffe, which is no pages at all; the true
    // count is 0x100000.
    EXPECT_EQ(shm_pages_check(0xffffffffu, 0, 0xfeffffffu), 0) << "the page count itself does not wrap";
    // Here 0xffffffff + 2 pages would wrap to 1 and seem to fit, so the wrap itself has to be
    // refused.
    EXPECT_EQ(shm_pages_check(8192, 0xffffffffu, 0xffffffffu), -28) << "a total that wraps";

    shmid64_block st = {};
    st.shm_perm.mode = 01600;
    st.shm_segsz = 0x80000000u;
    // The old attach count and process ids have 16 bits and keep the low half: 0x10002 becomes 2
    // and 0x12345 becomes 0x2345.
    st.shm_nattch = 0x10002;
    st.shm_cpid = 0x12345;
    shmid_old_block old;
    shmid64_to_old(&st, &old);
    EXPECT_EQ(old.shm_perm.mode, 01600u);
    // The size keeps its bits and so reads as negative in the signed old field; it is not capped.
    EXPECT_EQ(old.shm_segsz, (s32)0x80000000u);
    EXPECT_EQ(old.shm_nattch, 2);
    EXPECT_EQ(old.shm_cpid, 0x2345);
    shminfo64_block info = {0xfeffffffu, 1, 4096, 4096, 0xfeffffffu, {}};
    shminfo_old_block oi;
    shminfo64_to_old(&info, &oi);
    // shmmax is capped at the largest signed value, while shmall in the next check passes through
    // with its bits unchanged. The two fields must not be given the same treatment.
    EXPECT_EQ(oi.shmmax, 0x7fffffff);
    EXPECT_EQ(oi.shmall, (s32)0xfeffffffu);
}

TEST(IpcRulesTest, conversions_truncate_cap_and_keep_the_kinds_mode_bits)
{
    msqid64_block st = {};
    // The key, ids, mode and seq are all different, so a conversion that swaps two fields is
    // noticed. seq is wider than 16 bits to show that the old form cuts it to 0x2345.
    st.msg_perm = {0x5151, 1, 2, 3, 4, 01640, 0x12345, 0, {0, 0}};
    st.msg_stime_high = 1;
    st.msg_stime = 0x80000001u;
    st.msg_cbytes = 70000;
    st.msg_qnum = 65535;
    st.msg_qbytes = 65536;
    st.msg_lspid = 0x12345;
    msqid_old_block old;
    msqid64_to_old(&st, &old);
    EXPECT_EQ(old.msg_perm.key, 0x5151);
    EXPECT_EQ(old.msg_perm.cgid, 4u);
    EXPECT_EQ(old.msg_perm.mode, 01640u);
    EXPECT_EQ(old.msg_perm.seq, 0x2345);
    EXPECT_EQ(old.msg_first, 0u);
    EXPECT_EQ(old.msg_stime, (s32)0x80000001u) << "the low word only";
    // The 70000 queued bytes do not fit in 16 bits, so the old block carries them twice: in full
    // in msg_lcbytes and capped at 65535 in msg_cbytes. Process ids are truncated instead, since a
    // capped id would name another process.
    EXPECT_EQ(old.msg_lcbytes, 70000u);
    EXPECT_EQ(old.msg_cbytes, 65535);
    EXPECT_EQ(old.msg_qnum, 65535);
    EXPECT_EQ(old.msg_qbytes, 65535);
    EXPECT_EQ(old.msg_lspid, 0x2345);

    // IPC_SET in the old form: the 16-bit qbytes wins unless it is 0.
    msqid64_block set;
    // A limit above 65535 can be passed in the old form only through msg_lqbytes, with the 16-bit
    // field left at 0 to select it.
    old.msg_qbytes = 0;
    old.msg_lqbytes = 100000;
    msqid_old_to_set(&old, &set);
    EXPECT_EQ(set.msg_qbytes, 100000u);
    EXPECT_EQ(set.msg_perm.uid, 1u);
    EXPECT_EQ(set.msg_perm.mode, 01640u);
    old.msg_qbytes = 300;
    // msg_lqbytes still holds 100000 here, so the result of 300 shows that the short field is
    // preferred.
    msqid_old_to_set(&old, &set);
    EXPECT_EQ(set.msg_qbytes, 300u);

    // Only the low nine bits come from the caller: 0177777 contributes 0777, and 01000 survives
    // from the old mode. The old permission bits are replaced, not merged, as the 0 in the next
    // check shows.
    EXPECT_EQ(ipc_set_mode(01600, 0177777), 01777) << "foreign bits stay out, kind bits stay in";
    EXPECT_EQ(ipc_set_mode(0777, 0), 0);

    int cmd = IPC_STAT | IPC_64;
    // The version flag is returned and also removed from cmd in place, so the command can be
    // compared directly afterwards. A second call finds no flag, returns 0 and leaves cmd alone.
    EXPECT_EQ(ipc_split_version(&cmd), IPC_64);
    EXPECT_EQ(cmd, IPC_STAT);
    EXPECT_EQ(ipc_split_version(&cmd), 0);
    EXPECT_EQ(cmd, IPC_STAT);
}

TEST(IpcRulesTest, receive_modes_pick_from_the_queue_in_order)
{
    // The wanted values are positions in this queue, with -1 for no match. A type of -5 takes the
    // lowest type not above 5, which is 2, and the earlier of the two equal messages, at position
    // 2. Type 7 with MSG_EXCEPT skips the head and takes position 1.
    const int types[] = {7, 3, 2, 2};
    struct {
        int type, flags, want;
    } const cases[] = {
        {0, 0, 0},              {-5, 0, 2},          {-2, 0, 2},  {-1, 0, -1}, {1, MSG_EXCEPT, 0},
        {7, MSG_EXCEPT, 1},     {2, 0, 2},           {3, 0, 1},   {9, 0, -1},  {-0x7fffffff - 1, 0, 2},
        {-0x7fffffff, 0, 2},    {0, MSG_EXCEPT, 0},
    };
    for (auto &c : cases) {
        // msg_search_mode rewrites the type it is given into the bound for the search, so it works
        // on a copy and c.type stays available for the failure text.
        int bound = c.type;
        const msg_search mode = msg_search_mode(&bound, c.flags);
        EXPECT_EQ(msg_pick(types, 4, bound, mode), c.want) << c.type << " flags " << c.flags;
    }
    // The most negative int has no positive counterpart, so plain negation would overflow. The
    // bound becomes the largest int instead, which still admits every type.
    int most_negative = -0x7fffffff - 1;
    EXPECT_EQ(msg_search_mode(&most_negative, 0), msg_search::less_equal);
    EXPECT_EQ(most_negative, 0x7fffffff);
}

TEST(IpcRulesTest, a_message_fits_by_bytes_and_by_count)
{
    // The third argument is the number of messages already queued, and it is held to the same
    // limit as the bytes. Four queued plus one new is 5 and fits; five plus one is not allowed.
    EXPECT_TRUE(msg_fits(0, 0, 4, 5));
    EXPECT_FALSE(msg_fits(0, 0, 5, 5)) << "no sixth message, even of length 0";
    // The first two arguments are added: 3 + 2 bytes reach the limit of 5 exactly, while 4 + 2 in
    // the next check exceed it.
    EXPECT_TRUE(msg_fits(3, 2, 1, 5));
    EXPECT_FALSE(msg_fits(4, 2, 1, 5));
    EXPECT_TRUE(msg_fits(16384, 0, 0, 16384));
}

} // namespace

#include <morvu/sem.h>

namespace {

// want is 0 when the whole list of operations is applied, 1 when the caller has to wait, and a
// negative error otherwise. blocking is the position of the operation that could not proceed; -1
// means the case does not check it.
struct SemCase {
    const char *what;
    std::vector<int> vals;
    std::vector<sembuf_rec> ops;
    int want;
    std::vector<int> vals_after;
    int blocking = -1;
};

TEST(IpcRulesTest, semaphore_tries_commit_all_or_nothing)
{
    constexpr s16 NW = IPC_NOWAIT;
    // Operations run in list order and each sees the effect of those before it. With a value of 1,
    // a decrement followed by a zero wait succeeds, whereas two decrements fail at the second, and
    // the first is undone so the value is 1 again.
    const SemCase cases[] = {
        {"a decrement of 0 waits", {0}, {{0, -1, 0}}, 1, {0}, 0},
        {"with IPC_NOWAIT it is EAGAIN", {0}, {{0, -1, NW}}, -EAGAIN, {0}, 0},
        {"a zero wait on a non-zero value", {2}, {{0, 0, 0}}, 1, {2}, 0},
        {"two semaphores at once", {1, 0}, {{0, -1, 0}, {1, 2, 0}}, 0, {0, 2}},
        {"the second one blocks, the first stays unchanged", {1, 0}, {{0, -1, 0}, {1, -1, 0}}, 1, {1, 0}, 1},
        {"32768 is out of range", {32767}, {{0, 1, 0}}, -ERANGE, {32767}},
        {"the same semaphore twice: rolled back", {1}, {{0, -1, 0}, {0, -1, 0}}, 1, {1}, 1},
        {"twice, and it fits", {2}, {{0, -1, 0}, {0, -1, 0}}, 0, {0}},
        {"twice, range rolled back", {32766}, {{0, 1, 0}, {0, 1, 0}}, -ERANGE, {32766}},
        {"a zero wait after the decrement in one call", {1}, {{0, -1, 0}, {0, 0, 0}}, 0, {0}},
    };
    for (const auto &c : cases) {
        // The values are changed in place, so each case works on its own copy, with one undo
        // adjustment per semaphore.
        std::vector<int> v = c.vals;
        std::vector<s16> adj(v.size(), 0);
        // The duplicate flag is worked out from the same operations that are then tried, so the
        // flag and the list always agree.
        const bool dup = sem_has_duplicates(c.ops.data(), (int)c.ops.size());
        int blocking = -1;
        EXPECT_EQ(sem_try_values(v, adj.data(), c.ops.data(), (int)c.ops.size(), dup, &blocking), c.want) << c.what;
        EXPECT_EQ(v, c.vals_after) << c.what;
        if (c.blocking >= 0) {
            EXPECT_EQ(blocking, c.blocking) << c.what;
        }
    }
}

TEST(IpcRulesTest, undo_adjustments_track_changes_within_their_range)
{
    std::vector<int> v = {0};
    std::vector<s16> adj = {0};
    int blocking;
    // An undo adjustment moves against the change: raising the value by 32767 lowers the
    // adjustment to -32767.
    const sembuf_rec up = {0, 32767, SEM_UNDO}, down = {0, -32767, 0}, two = {0, 2, SEM_UNDO};
    ASSERT_EQ(sem_try_values(v, adj.data(), &up, 1, false, &blocking), 0);
    EXPECT_EQ(adj[0], -32767);
    ASSERT_EQ(sem_try_values(v, adj.data(), &down, 1, false, &blocking), 0);
    EXPECT_EQ(adj[0], -32767) << "a change without SEM_UNDO leaves it";
    // The value could well go from 0 to 2, but the adjustment would become -32769, below what 16
    // bits hold, so the whole call is refused and nothing changes.
    EXPECT_EQ(sem_try_values(v, adj.data(), &two, 1, false, &blocking), -ERANGE) << "past -32768";
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(adj[0], -32767);
    // Rolled back together with the value.
    const sembuf_rec pair[2] = {{0, 1, SEM_UNDO}, {0, -5, SEM_UNDO}};
    // The first operation takes the value to 1 and the adjustment to -32768, which is just
    // allowed. The second then has to wait, so both must return to where they were.
    EXPECT_EQ(sem_try_values(v, adj.data(), pair, 2, true, &blocking), 1);
    EXPECT_EQ(adj[0], -32767);
    EXPECT_EQ(v[0], 0);

    // At exit the adjustment is added and the result held between 0 and 32767: 5 - 10 gives 0, and
    // 32760 + 100 gives 32767.
    struct {
        int value, adj, want;
    } const exits[] = {{5, -10, 0}, {5, 3, 8}, {32760, 100, 32767}, {0, 0, 0}};
    for (auto &e : exits)
        EXPECT_EQ(sem_clamp_exit(e.value, e.adj), e.want) << e.value << " " << e.adj;
}

TEST(IpcRulesTest, duplicates_are_changes_that_meet_an_earlier_change)
{
    const sembuf_rec a[] = {{0, 0, 0}, {0, 0, 0}};
    EXPECT_FALSE(sem_has_duplicates(a, 2)) << "zero waits set no bit";
    const sembuf_rec b[] = {{0, 1, 0}, {0, 0, 0}};
    // The second operation only waits for zero, but it looks at a semaphore the first one has
    // changed, so it counts.
    EXPECT_TRUE(sem_has_duplicates(b, 2));
    const sembuf_rec c[] = {{1, 1, 0}, {33, 1, 0}};
    // Semaphores 1 and 33 share a bit, so a true answer does not prove that the same semaphore
    // appears twice.
    EXPECT_TRUE(sem_has_duplicates(c, 2)) << "by number modulo 32";
    const sembuf_rec d[] = {{1, 1, 0}, {2, -1, 0}};
    EXPECT_FALSE(sem_has_duplicates(d, 2));
    EXPECT_EQ(offsetof(semid64_block, sem_nsems), 64u);
    EXPECT_EQ(offsetof(semid_old_block, sem_nsems), 52u);
    EXPECT_EQ(offsetof(sembuf_rec, sem_flg), 4u);
}

} // namespace

namespace {
// The messages live in the fixture and the tree only links them, so whatever a test leaves queued
// needs unlinking but no freeing.
struct tree_fixture {
    mq_prio_tree t = {RB_ROOT, nullptr, nullptr, 0};
    ipc_msg_record msgs[8] = {};
    ~tree_fixture()
    {
        // Draining comes before freeing the spare, because taking the last message of a priority
        // may itself store an emptied node in cache.
        while (mq_tree_take(&t)) {
        }
        kfree(t.cache);
    }
    ipc_msg_record *msg(int i, int prio)
    {
        msgs[i].m_type = prio;
        msgs[i].m_ts = (size_t)i;
        return &msgs[i];
    }
    int take() // the index of the message taken, or -1
    {
        ipc_msg_record *m = mq_tree_take(&t);
        // The position in msgs identifies the message, so tests can tell apart messages of equal
        // priority.
        return m ? (int)(m - msgs) : -1;
    }
};
} // namespace

TEST(IpcRulesTest, queue_tree_gives_highest_priority_first_in_arrival_order)
{
    tree_fixture f;
    const int prios[] = {5, 9, 5, 0, 9, 32767};
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(mq_tree_insert(&f.t, f.msg(i, prios[i])), 0);
    EXPECT_EQ(f.t.curmsgs, 6);
    std::vector<int> order;
    for (int i = 0; i < 6; i++)
        order.push_back(f.take());
    // Message 5 has priority 32767, 1 and 4 share 9, 0 and 2 share 5, and 3 has 0. Within a
    // priority the lower number arrived first.
    EXPECT_EQ(order, (std::vector<int>{5, 1, 4, 0, 2, 3}));
    EXPECT_EQ(f.take(), -1);
    EXPECT_EQ(f.t.curmsgs, 0);
    // A rightmost pointer left behind in an empty tree would refer to a node that is no longer in
    // it.
    EXPECT_EQ(f.t.rightmost, nullptr);
}

TEST(IpcRulesTest, queue_tree_keeps_one_spare_node_and_puts_back_at_the_head)
{
    tree_fixture f;
    ASSERT_EQ(mq_tree_insert(&f.t, f.msg(0, 3)), 0);
    ASSERT_EQ(mq_tree_insert(&f.t, f.msg(1, 1)), 0);
    EXPECT_EQ(f.t.cache, nullptr);
    EXPECT_EQ(f.take(), 0);
    mq_prio_node *spare = f.t.cache;
    ASSERT_NE(spare, nullptr) << "the emptied node is kept";
    EXPECT_EQ(f.take(), 1);
    EXPECT_EQ(f.t.cache, spare) << "a second emptied node is freed, not swapped in";
    ASSERT_EQ(mq_tree_insert(&f.t, f.msg(2, 7)), 0);
    EXPECT_EQ(f.t.cache, nullptr) << "a new priority takes the spare first";
    // Comparing addresses proves that the node for priority 7 is the kept one and not a new
    // allocation.
    EXPECT_EQ(rb_entry(f.t.rightmost, mq_prio_node, node), spare);
    ASSERT_EQ(mq_tree_insert(&f.t, f.msg(3, 7)), 0);
    // A failed copy puts the message back before the others of its priority.
    EXPECT_EQ(f.take(), 2);
    // Message 3 is still queued at priority 7. An ordinary insert would place message 2 behind it
    // and change the order of delivery.
    ASSERT_EQ(mq_tree_put_back(&f.t, &f.msgs[2]), 0);
    EXPECT_EQ(f.take(), 2);
    EXPECT_EQ(f.take(), 3);

    // A count without messages is mended, not trusted.
    f.t.curmsgs = 3;
    // The tree is empty by now, so the take must go by the tree and not by the count, and bring
    // the count back to 0.
    EXPECT_EQ(f.take(), -1);
    EXPECT_EQ(f.t.curmsgs, 0);
}

TEST(IpcRulesTest, queue_charge_counts_texts_and_per_message_records)
{
    u32 c = 0;
    EXPECT_EQ(mq_queue_charge(10, 8192, &c), 0);
    EXPECT_EQ(c, 10u * 8192 + 24 * 10 + 24 * 10);
    EXPECT_EQ(mq_queue_charge(65536, 1, &c), 0);
    // 65536 bytes of text, 24 for each message record, and tree nodes for only 32768 messages,
    // since there are no more distinct priorities than that: 2424832 in all.
    EXPECT_EQ(c, 65536u + 24 * 65536 + 24 * 32768) << "tree nodes count up to 32768";
    // 65536 times 65536 is exactly 2^32 and would wrap to 0. In the next check the texts come to
    // 0xffff0000, which still fits, and it is adding the records that overflows.
    EXPECT_EQ(mq_queue_charge(65536, 65536, &c), -75) << "the texts overflow";
    EXPECT_EQ(mq_queue_charge(65536, 65535, &c), -75) << "the records push it over";
    static_assert(sizeof(mq_attr_block) == 32 && offsetof(mq_attr_block, mq_curmsgs) == 12);
}
