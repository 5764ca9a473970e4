// Futex buckets, the wake and requeue walks on model buckets, and the
// wake-op word.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include <morvu/futex.h>
#include <morvu/sched.h>
#include <uapi/errno.h>

namespace {

// lookup3 over three words, written out here so the table is checked
// against the formula and not against itself.
u32 rol(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }
u32 lookup3_three(u32 k0, u32 k1, u32 k2, u32 seed)
{
    // The three words start equal, from lookup3's constant plus the length in bytes (3 words of 4,
    // so 12) plus the seed.
    u32 a = 0xdeadbeef + 12 + seed, b = a, c = a;
    a += k0;
    b += k1;
    c += k2;
    // This is lookup3's final mix. Each step uses the word changed just before it, so neither the
    // order nor the rotation counts can change. The counts run from 4 to 25, which keeps both
    // shifts in rol below 32.
    c ^= b; c -= rol(b, 14);
    a ^= c; a -= rol(c, 11);
    b ^= a; b -= rol(a, 25);
    c ^= b; c -= rol(b, 16);
    a ^= c; a -= rol(c, 4);
    b ^= a; b -= rol(a, 14);
    c ^= b; c -= rol(b, 24);
    return c;
}

TEST(Futex, bucket_follows_lookup3_over_three_words_seeded_by_offset)
{
    const futex_match_key keys[] = {
        {0, 0, 0, 0},
        {0xc1234000, 0, 0x10000000, 0x10},
        {0xc1234000, 0, 0x10000000, 0x12}, // same word, shared anonymous
        {0x00000000, 7, 3, 0x11},          // file page
        {0xffffffff, 0xffffffff, 0xfffff000, 0xffc},
    };
    for (const auto &k : keys) {
        const u32 want = lookup3_three(k.id_hi, k.id_lo, k.word, k.offset);
        // The bucket count is a power of two, so the index is the hash masked with count - 1: the
        // low eight bits for 256 buckets, the low four for 16.
        EXPECT_EQ(futex_bucket_index(k, 256), want & 255) << std::hex << k.id_hi << ' ' << k.offset;
        EXPECT_EQ(futex_bucket_index(k, 16), want & 15);
    }
    // The offset seeds the hash: one word, two kinds of key.
    EXPECT_NE(lookup3_three(1, 0, 0x1000, 0), lookup3_three(1, 0, 0x1000, 2));
}

TEST(Futex, wake_op_word_decodes_into_signed_fields)
{
    // Bit 31 is the shift flag, bits 28-30 the operation, 24-27 the comparison, 12-23 the operand
    // and 0-11 the comparison operand, both sign-extended from 12 bits. 0x4ffff800 splits into
    // operation 4, comparison 15, 0xfff = -1 and 0x800 = -2048.
    struct {
        u32 encoded;
        bool shift;
        u32 op, cmp;
        s32 oparg, cmparg;
    } cases[] = {
        {0x00000000, false, 0, 0, 0, 0},
        {0x10001000, false, 1, 0, 1, 0},           // add 1, compare equal 0
        {0x8028000f, true, 0, 0, 0x280, 15},
        {0x4ffff800, false, 4, 15, -1, -2048},
        {0x70800fff, false, 7, 0, -2048, -1},
        {0x3a7ff7ff, false, 3, 10, 2047, 2047},
    };
    for (const auto &c : cases) {
        const futex_wake_op_fields f = futex_wake_op_decode(c.encoded);
        EXPECT_EQ(f.shift, c.shift) << std::hex << c.encoded;
        EXPECT_EQ(f.op, c.op) << std::hex << c.encoded;
        EXPECT_EQ(f.cmp, c.cmp) << std::hex << c.encoded;
        EXPECT_EQ(f.oparg, c.oparg) << std::hex << c.encoded;
        EXPECT_EQ(f.cmparg, c.cmparg) << std::hex << c.encoded;
    }
}

TEST(Futex, wake_op_shift_wraps_out_of_range_arguments)
{
    // With the shift flag the operand becomes 1 << (oparg & 31): 40 counts as 8, 32 as 0 and -1 as
    // 31, each with a warning. Without the flag the operand is used as it is, and 40 raises no
    // warning.
    struct {
        bool shift;
        s32 oparg;
        u32 want;
        bool warn;
    } cases[] = {
        {false, 40, 40, false}, {false, -3, 0xfffffffd, false}, {true, 0, 1, false},
        {true, 31, 0x80000000, false}, {true, 40, 1u << 8, true}, {true, -1, 0x80000000, true},
        {true, 32, 1, true},
    };
    for (const auto &c : cases) {
        futex_wake_op_fields f{c.shift, 0, 0, c.oparg, 0};
        // The flag starts as the opposite of what is expected, so the function has to write it in
        // both cases.
        bool warn = !c.warn;
        EXPECT_EQ(futex_wake_op_arg(f, &warn), c.want) << c.oparg;
        EXPECT_EQ(warn, c.warn) << c.oparg;
    }
}

TEST(Futex, wake_op_operations_and_signed_comparisons)
{
    // In order the operations are set, add, or, and-not and exclusive or. The addition wraps:
    // 0xffffffff + 2 is 1.
    struct {
        u32 op, old, arg, want;
    } ops[] = {
        {0, 5, 9, 9}, {1, 0xffffffff, 2, 1}, {2, 0x10, 0x01, 0x11}, {3, 0xff, 0x0f, 0xf0}, {4, 0xff, 0x0f, 0xf0},
    };
    for (const auto &c : ops) {
        u32 r = 0xdead;
        EXPECT_EQ(futex_wake_op_apply(c.op, c.old, c.arg, &r), 0);
        EXPECT_EQ(r, c.want) << c.op;
    }
    u32 r = 0x1234;
    // An unknown operation returns the error and leaves the result word as it was.
    EXPECT_EQ(futex_wake_op_apply(5, 1, 1, &r), -ENOSYS);
    EXPECT_EQ(r, 0x1234u);

    // Comparisons 0 to 5 are equal, not equal, less, less or equal, greater, and greater or equal,
    // with the old word taken as signed: 0x80000000 is not greater than -2048. The result can also
    // be negative, so a caller must test for the error before using it as a truth value.
    struct {
        u32 cmp, old;
        s32 arg;
        int want;
    } cmps[] = {
        {0, 0, 0, 1},           {0, 1, 0, 0},  {1, 1, 0, 1}, {2, 0xffffffff, 0, 1}, // -1 < 0 signed
        {3, 5, 5, 1},           {4, 5, 5, 0},  {5, 5, 5, 1}, {4, 0x80000000, -2048, 0},
        {6, 0, 0, -ENOSYS},     {15, 0, 0, -ENOSYS},
    };
    for (const auto &c : cmps)
        EXPECT_EQ(futex_wake_op_compare(c.cmp, c.old, c.arg), c.want) << c.cmp << ' ' << c.old;
}

TEST(Futex, op_word_decodes_command_and_flags)
{
    // The private and clock bits are stripped to get the command, and a missing private bit
    // becomes FLAGS_SHARED. For -1 that leaves ~0x180, with only the clock flag set. The clock bit
    // is refused for a plain wait but accepted for the bitset and PI requeue waits. Without
    // atomic_ok the PI commands here fail, while FUTEX_WAKE_OP does not need it.
    struct {
        int op;
        bool atomic_ok;
        int err, cmd;
        unsigned flags;
    } cases[] = {
        {FUTEX_WAIT, true, 0, 0, FLAGS_SHARED},
        {FUTEX_WAKE | FUTEX_PRIVATE_FLAG, true, 0, 1, 0},
        {FUTEX_FD, true, -ENOSYS, 2, FLAGS_SHARED},
        {FUTEX_WAIT | FUTEX_CLOCK_REALTIME, true, -ENOSYS, 0, FLAGS_SHARED | FLAGS_CLOCKRT},
        {FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME | FUTEX_PRIVATE_FLAG, true, 0, 9, FLAGS_CLOCKRT},
        {FUTEX_WAIT_REQUEUE_PI | FUTEX_CLOCK_REALTIME, true, 0, 11, FLAGS_SHARED | FLAGS_CLOCKRT},
        {FUTEX_LOCK_PI, false, -ENOSYS, 6, FLAGS_SHARED},
        {FUTEX_LOCK_PI, true, 0, 6, FLAGS_SHARED},
        {FUTEX_CMP_REQUEUE_PI, false, -ENOSYS, 12, FLAGS_SHARED},
        {FUTEX_WAKE_OP, false, 0, 5, FLAGS_SHARED},
        {13, true, -ENOSYS, 13, FLAGS_SHARED},
        {-1, true, -ENOSYS, ~0x180, FLAGS_CLOCKRT},
    };
    for (const auto &c : cases) {
        // The odd starting values show that command and flags are written even when the call
        // returns an error.
        int cmd = -100;
        unsigned flags = 0xdead;
        EXPECT_EQ(futex_op_decode(c.op, &cmd, &flags, c.atomic_ok), c.err) << c.op;
        EXPECT_EQ(cmd, c.cmd) << c.op;
        EXPECT_EQ(flags, c.flags) << c.op;
    }
}

TEST(Futex, wake_op_on_a_word_refuses_op_first_then_cmp)
{
    // The comparison looks at the old word and not the new one: 0x10001000 turns 0 into 1 and
    // still finds the word equal to 0. 0x26004000 has already computed 1 | 4 = 5 when comparison 6
    // is refused, so an error does not mean that the word is unchanged.
    struct {
        u32 encoded, old, want_new;
        int want;
    } cases[] = {
        {0x10001000, 0, 1, 1},          // add 1, equal to 0
        {0x26004000, 1, 5, -ENOSYS},    // or 4, cmp 6: changed, then refused
        {0x50001000, 9, 9, -ENOSYS},    // op 5: untouched
        {0x80028000, 0, 0x100, 1},      // shift by 40 taken as 8
        {0x34fff001, 0xf0, 0x00, 1},    // and-not all ones, greater than 1
    };
    for (const auto &c : cases) {
        u32 nv = 0xdead;
        bool warn;
        EXPECT_EQ(futex_wake_op_compute(c.encoded, c.old, &nv, &warn), c.want) << std::hex << c.encoded;
        // For the refused operation the new value equals the old one, 9, so storing it would
        // change nothing.
        EXPECT_EQ(nv, c.want_new) << std::hex << c.encoded;
    }
}

// A model table of buckets with waiters that never sleep.
class FutexBuckets : public ::testing::Test {
protected:
    static constexpr unsigned N = 256;
    futex_bucket table[N];
    // Task i belongs to entry i. Entries and the wake list hold pointers into this vector, and
    // woken() turns them back into indexes, so it must not grow during a test.
    std::vector<task_struct> tasks = std::vector<task_struct>(8);
    futex_waiter_entry entries[8] = {};
    futex_bucket *saved_table;
    unsigned saved_count;
    wakeq wake;

    void SetUp() override
    {
        // The globals point at the model table before anything calls futex_bucket_of, and TearDown
        // puts them back because the table goes away with the fixture.
        saved_table = futex_buckets;
        saved_count = futex_bucket_count;
        futex_buckets = table;
        futex_bucket_count = N;
        for (auto &b : table)
            plist_head_init(&b.waiters);
        for (auto &t : tasks) {
            // Each count starts at 1, so a reference held by the wake list shows as 2.
            atomic_set(&t.usage, 1);
            t.normal_prio = 120;
            t.wake_q_next = nullptr;
        }
        wakeq_init(&wake);
    }
    void TearDown() override
    {
        futex_buckets = saved_table;
        futex_bucket_count = saved_count;
    }
    futex_waiter_entry *queue(int i, const futex_match_key &key, int normal_prio = 120, u32 bitset = ~0u)
    {
        // The priority is set first because futex_waiter_prio derives the queueing priority from
        // the task. The default bitset has all bits set and so overlaps with each wake mask used
        // here.
        tasks[i].normal_prio = normal_prio;
        futex_waiter_entry *e = &entries[i];
        e->key = key;
        e->bitset = bitset;
        e->task = &tasks[i];
        futex_queue_locked(e, futex_bucket_of(key), futex_waiter_prio(&tasks[i]));
        return e;
    }
    // Indexes of the tasks on the wake list, in order.
    std::vector<int> woken()
    {
        std::vector<int> out;
        // The list ends at WAKEQ_TAIL and not at null, so a loop that tests for null would run
        // past the end.
        for (task_struct *t = wake.first; t != WAKEQ_TAIL; t = t->wake_q_next)
            out.push_back(static_cast<int>(t - tasks.data()));
        return out;
    }
    std::vector<int> waiting(const futex_match_key &key)
    {
        std::vector<int> out;
        futex_waiter_entry *e;
        list_for_each_entry(e, &futex_bucket_of(key)->waiters.node_list, list.node_list) {
            // Different keys can hash to one bucket, so entries are filtered by key and not only
            // by list.
            if (futex_keys_match(e->key, key))
                out.push_back(static_cast<int>(e - entries));
        }
        return out;
    }
};

const futex_match_key K1{0xc0100000, 0, 0x10000000, 0};
// The two keys differ only in the offset, so that field alone has to tell their waiters apart,
// even if they share a bucket.
const futex_match_key K2{0xc0100000, 0, 0x10000000, 4};

TEST_F(FutexBuckets, wake_order_is_priority_then_arrival_and_counts_as_signed)
{
    queue(0, K1);      // normal
    queue(1, K1, 49);  // real-time, kernel priority 50
    queue(2, K1, 130); // lower normal priority still queues as 100
    queue(3, K1, 10);
    int count = 0;
    // nr 0 wakes one, as nr 1 does.
    ASSERT_EQ(futex_wake_collect(futex_bucket_of(K1), K1, 0, ~0u, &wake, &count), 0);
    ASSERT_EQ(futex_wake_collect(futex_bucket_of(K1), K1, 1, ~0u, &wake, &count), 0);
    ASSERT_EQ(futex_wake_collect(futex_bucket_of(K1), K1, 5, ~0u, &wake, &count), 0);
    // The count adds up over the calls, 1 + 1 + 2. A limit of 5 simply ends with the queue.
    EXPECT_EQ(count, 4);
    // Tasks 0 and 2 both queue as 100 in spite of 120 and 130, so between them arrival decides.
    EXPECT_EQ(woken(), (std::vector<int>{3, 1, 0, 2}));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(entries[i].bucket, nullptr);
        EXPECT_EQ(atomic_read(&tasks[i].usage), 2) << "the wake list holds a reference";
    }
    EXPECT_TRUE(plist_head_empty(&futex_bucket_of(K1)->waiters));
}

TEST_F(FutexBuckets, wake_skips_other_keys_and_disjoint_bitsets_and_stops_at_pi_waiters)
{
    queue(0, K1, 120, 0x1);
    queue(1, K2);
    queue(2, K1, 120, 0x3);
    int count = 0;
    // The mask 0x2 misses 0x1 and overlaps 0x3, so of the two waiters on this key only the later
    // one is woken.
    ASSERT_EQ(futex_wake_collect(futex_bucket_of(K1), K1, 5, 0x2, &wake, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(woken(), (std::vector<int>{2}));
    EXPECT_EQ(waiting(K1), (std::vector<int>{0}));
    EXPECT_EQ(waiting(K2), (std::vector<int>{1}));

    futex_pi_record dummy{};
    // Entry 0 is still queued from the first half and now counts as a PI waiter. Entry 3 arrives
    // behind it at the same priority, so the walk meets the PI waiter first and stops.
    entries[0].pi_state = &dummy;
    queue(3, K1);
    // The walk adds to the count, so it has to be cleared to show that this call woke nobody.
    count = 0;
    EXPECT_EQ(futex_wake_collect(futex_bucket_of(K1), K1, 5, ~0u, &wake, &count), -EINVAL);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(waiting(K1), (std::vector<int>{0, 3})) << "nothing past the PI waiter is woken";
}

// The one-waiter wake takes what the walk with nr 1 would mark, and no
// reference: it wakes at once.
TEST_F(FutexBuckets, the_one_waiter_wake_takes_the_walk_s_first_match)
{
    queue(0, K1, 120, 0x1);
    queue(1, K2);
    queue(2, K1, 120, 0x3);
    queue(3, K1, 49);
    EXPECT_EQ(futex_wake_one(futex_bucket_of(K1), K1, 0x2), 1) << "the real-time waiter first";
    EXPECT_EQ(waiting(K1), (std::vector<int>{0, 2}));
    EXPECT_EQ(entries[3].bucket, nullptr);
    // Taken off as a fresh node of its priority: its sleeper's own
    // unqueue check sees it gone.
    EXPECT_TRUE(plist_node_empty(&entries[3].list));
    EXPECT_TRUE(list_empty(&entries[3].list.prio_list));
    EXPECT_EQ(entries[3].list.prio, 49);
    EXPECT_EQ(futex_wake_one(futex_bucket_of(K1), K1, 0x2), 1) << "past a disjoint bitset";
    EXPECT_EQ(waiting(K1), (std::vector<int>{0}));
    EXPECT_EQ(entries[2].bucket, nullptr);
    // One after the first of its priority: as fresh a node as the first.
    EXPECT_TRUE(plist_node_empty(&entries[2].list));
    EXPECT_EQ(entries[2].list.prio, 100);
    EXPECT_EQ(entries[0].bucket, futex_bucket_of(K1));
    // Only waiter 0 is left on this key, and its bitset 0x1 does not overlap 0x2, so the result is
    // 0 and not an error.
    EXPECT_EQ(futex_wake_one(futex_bucket_of(K1), K1, 0x2), 0);
    EXPECT_EQ(waiting(K2), (std::vector<int>{1}));
    for (auto &t : tasks)
        EXPECT_EQ(atomic_read(&t.usage), 1);
    EXPECT_TRUE(woken().empty());

    futex_pi_record dummy{};
    entries[0].pi_state = &dummy;
    // The full mask makes entry 0 a match, so the refusal comes from its PI state and not from its
    // bitset.
    EXPECT_EQ(futex_wake_one(futex_bucket_of(K1), K1, ~0u), -EINVAL);
    EXPECT_EQ(waiting(K1), (std::vector<int>{0}));
}

TEST_F(FutexBuckets, compare_requeue_wakes_then_moves_and_keeps_the_rest)
{
    for (int i = 0; i < 5; i++)
        queue(i, K1);
    // The limits are one wake and two moves. Waiter 0 is woken, 1 and 2 move, 3 and 4 stay, and
    // the result counts both kinds: 1 + 2 = 3.
    EXPECT_EQ(futex_requeue_walk(futex_bucket_of(K1), K1, futex_bucket_of(K2), K2, 1, 2, &wake), 3);
    EXPECT_EQ(woken(), (std::vector<int>{0}));
    EXPECT_EQ(waiting(K1), (std::vector<int>{3, 4}));
    // waiting() filters by key, so this also shows that the moved entries carry the new key and
    // kept their order.
    EXPECT_EQ(waiting(K2), (std::vector<int>{1, 2}));
    for (int i : {1, 2})
        EXPECT_EQ(entries[i].bucket, futex_bucket_of(K2));
}

TEST_F(FutexBuckets, requeue_onto_itself_keeps_entries_in_place)
{
    for (int i = 0; i < 4; i++)
        queue(i, K1);
    // The three entries count as requeued although nothing moves. Taking them off and appending
    // them again would leave the order 3, 0, 1, 2.
    EXPECT_EQ(futex_requeue_walk(futex_bucket_of(K1), K1, futex_bucket_of(K1), K1, 0, 3, &wake), 3);
    EXPECT_TRUE(woken().empty());
    EXPECT_EQ(waiting(K1), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(FutexBuckets, requeue_stops_at_a_pi_waiter_with_earlier_wakes_kept)
{
    queue(0, K1);
    pi_mutex_waiter dummy{};
    // Here the pi_waiter field marks the PI waiter, where the wake tests use pi_state; the requeue
    // walk has to stop at this one too.
    queue(1, K1)->pi_waiter = &dummy;
    queue(2, K1);
    // The error replaces the count, but waiter 0 is already off the bucket and on the wake list. A
    // caller has to wake that list even on failure, or the task would sleep on with nobody left to
    // find it.
    EXPECT_EQ(futex_requeue_walk(futex_bucket_of(K1), K1, futex_bucket_of(K2), K2, 1, 5, &wake), -EINVAL);
    EXPECT_EQ(woken(), (std::vector<int>{0}));
    EXPECT_EQ(waiting(K1), (std::vector<int>{1, 2}));
}

} // namespace
