// The robust-list walk and the owner-died step over a model user memory.
#include <gtest/gtest.h>
#include <map>
#include <vector>
#include "seam/host_names.h"
#include <morvu/futex.h>
#include <uapi/errno.h>

namespace {

// Drives the robust-list walk and the owner-died step through tables of callbacks that all receive
// the same model object as their context. Memory is a map of words. In walk tests the owner-died
// callback only records its arguments, so order and flags can be compared as a list; in word tests
// the real step runs against a compare-and-swap that can be told to fault or lose a race. Tests
// fill the map, set the knobs, call walk() or owner_died(), then check the result, the memory and
// the counters.
struct call {
    u32 uaddr;
    bool pi, pending;
    bool operator==(const call &) const = default;
};

struct model {
    // An address missing from this map is unmapped memory to read(), which looks it up with find()
    // so that a failed read does not create the word.
    std::map<u32, u32> mem;         // readable words
    std::vector<call> calls;
    // The size is compared after the call is recorded, so it starts at 1 and the default of -1
    // never stops a walk.
    int stop_after = -1;            // owner_died answers 1 at this call
    unsigned wakes = 0;
    int cas_faults = 0;             // compare-and-swaps that fault first
    bool fault_in_fails = false;
    int races = 0;                  // compare-and-swaps that find the word changed first
    unsigned cas_done = 0;

    static model &of(void *c) { return *static_cast<model *>(c); }
    static int read(void *c, u32 a, u32 *v)
    {
        auto &m = of(c);
        auto it = m.mem.find(a);
        if (it == m.mem.end())
            return -EFAULT;
        *v = it->second;
        return 0;
    }
    static int died(void *c, u32 a, bool pi, bool pending)
    {
        auto &m = of(c);
        m.calls.push_back({a, pi, pending});
        return static_cast<int>(m.calls.size()) == m.stop_after;
    }
    static void resched(void *) {}
    static int cas(void *c, u32 a, u32 expected, u32 nv, u32 *seen)
    {
        auto &m = of(c);
        // Faults are spent before races, and a faulting swap leaves both *seen and the word alone.
        if (m.cas_faults) {
            m.cas_faults--;
            return -EFAULT;
        }
        // A lost race changes only the reported value. The top bit is flipped and the low bits
        // stay, so the owner's tid still matches and the step has a reason to try again.
        if (m.races) {
            m.races--;
            *seen = expected ^ 0x80000000; // another thread touched the word meanwhile
            return 0;
        }
        *seen = m.mem[a];
        if (*seen == expected) {
            m.mem[a] = nv;
            m.cas_done++;
        }
        return 0;
    }
    static int fault_in(void *c, u32) { return of(c).fault_in_fails ? -EFAULT : 0; }
    static void wake(void *c, u32) { of(c).wakes++; }

    unsigned walk(u32 head)
    {
        const robust_walk_ops ops = {this, read, died, resched};
        return robust_list_walk(head, ops);
    }
    int owner_died(u32 a, u32 tid, bool pi, bool pending)
    {
        const futex_word_ops ops = {this, read, cas, fault_in, wake, resched};
        return futex_owner_died_word(a, tid, pi, pending, ops);
    }
    void head(u32 at, u32 next, s32 offset, u32 pending)
    {
        // Three consecutive 32-bit words: the first link, the signed distance from an entry to its
        // futex word, and the pending entry. An offset of -4 is stored as 0xfffffffc.
        mem[at] = next;
        mem[at + 4] = static_cast<u32>(offset);
        mem[at + 8] = pending;
    }
};

constexpr u32 H = 0x1000;

TEST(RobustList, walks_entries_in_order_with_their_pi_bits_then_the_pending_one)
{
    model m;
    // head -> A (PI) -> B -> C (pending, skipped in the walk) -> head; offset -4.
    m.head(H, 0x2001, -4, 0x3001 + 0x100);
    // Bit 0 of the link 0x2001 is the PI flag and not part of the address, so the entry is 0x2000
    // and its futex word 0x2000 - 4 = 0x1ffc. C is linked without the bit, but its pending pointer
    // 0x3101 has it, and the pending pointer's flag is the one expected.
    m.mem[0x2000] = 0x3000;
    m.mem[0x3000] = 0x3100;
    m.mem[0x3100] = H;
    EXPECT_EQ(m.walk(H), 3u);
    const std::vector<call> want = {{0x1ffc, true, false}, {0x2ffc, false, false}, {0x30fc, true, true}};
    EXPECT_EQ(m.calls, want);
}

TEST(RobustList, empty_list_marks_only_the_pending_entry)
{
    model m;
    // A head that points at itself is an empty list, and a pending pointer of 0 means there is
    // none.
    m.head(H, H, 8, 0);
    EXPECT_EQ(m.walk(H), 0u);
    m.head(H, H, 8, 0x5000);
    EXPECT_EQ(m.walk(H), 1u);
    EXPECT_EQ(m.calls, (std::vector<call>{{0x5008, false, true}}));
}

TEST(RobustList, a_circular_list_is_walked_at_most_2048_times)
{
    model m;
    m.head(H, 0x2000, 0, 0x7000);
    m.mem[0x2000] = 0x2010; // two entries pointing at each other, never at the head
    m.mem[0x2010] = 0x2000;
    // The walk marks as many entries as the limit allows, and the pending entry adds the one on
    // top.
    EXPECT_EQ(m.walk(H), ROBUST_LIST_LIMIT + 1);
    EXPECT_EQ(m.calls.back(), (call{0x7000, false, true})) << "the pending entry is still marked";
}

TEST(RobustList, bad_pointers_end_the_walk)
{
    {
        model m; // head unreadable
        // Only the first word of the head exists, so reading the offset at H + 4 fails and nothing
        // is marked.
        m.mem[H] = 0x2000;
        EXPECT_EQ(m.walk(H), 0u);
    }
    {
        model m; // the second entry's next pointer is unreadable: it is marked, then the walk ends
        m.head(H, 0x2000, 0, 0x9000);
        m.mem[0x2000] = 0x6000;
        EXPECT_EQ(m.walk(H), 2u);
        EXPECT_EQ(m.calls, (std::vector<call>{{0x2000, false, false}, {0x6000, false, false}}));
    }
    {
        model m; // a refusal from the owner-died step ends it without the pending entry
        m.head(H, 0x2000, 0, 0x9000);
        m.mem[0x2000] = 0x2100;
        m.mem[0x2100] = H;
        // The refused entry is still counted, which gives 1; going on to 0x2100 or to the pending
        // 0x9000 would give more.
        m.stop_after = 1;
        EXPECT_EQ(m.walk(H), 1u);
    }
}

TEST(RobustList, owner_died_word_table)
{
    constexpr u32 A = 0x4000, TID = 77;
    // When the tid matches, the waiters bit is kept, the owner-died bit is set and the tid is
    // cleared: 77 with waiters becomes 0xc0000000. A different owner, such as 78, leaves the word
    // as it was.
    struct {
        const char *name;
        u32 before;
        bool pi, pending;
        int result;
        u32 after;
        unsigned wakes;
    } cases[] = {
        {"held, no waiters", TID, false, false, 0, FUTEX_OWNER_DIED, 0},
        {"held with waiters: one woken", TID | FUTEX_WAITERS, false, false, 0, 0xc0000000, 1},
        {"PI with waiters: woken by the PI release", TID | FUTEX_WAITERS, true, false, 0, 0xc0000000, 0},
        {"owner-died kept from before", TID | FUTEX_OWNER_DIED, false, false, 0, FUTEX_OWNER_DIED, 0},
        {"another owner", 78 | FUTEX_WAITERS, false, false, 0, 78 | FUTEX_WAITERS, 0},
        {"pending with tid 0 wakes one, word untouched", FUTEX_WAITERS, false, true, 0, FUTEX_WAITERS, 1},
        {"pending PI with tid 0 is left alone", FUTEX_WAITERS, true, true, 0, FUTEX_WAITERS, 0},
    };
    for (const auto &c : cases) {
        model m;
        m.mem[A] = c.before;
        EXPECT_EQ(m.owner_died(A, TID, c.pi, c.pending), c.result) << c.name;
        EXPECT_EQ(m.mem[A], c.after) << c.name;
        EXPECT_EQ(m.wakes, c.wakes) << c.name;
    }
}

TEST(RobustList, owner_died_refuses_bad_words_and_retries_faults_and_races)
{
    model m;
    m.mem[0x4000] = 5;
    EXPECT_EQ(m.owner_died(0x4002, 5, false, false), -1) << "misaligned";
    EXPECT_EQ(m.owner_died(0x8000, 5, false, false), -1) << "unreadable";
    EXPECT_EQ(m.mem[0x4000], 5u);

    // Each faulting swap is followed by a successful fault_in(), so the third attempt is the one
    // that stores.
    m.cas_faults = 2;
    EXPECT_EQ(m.owner_died(0x4000, 5, false, false), 0);
    EXPECT_EQ(m.mem[0x4000], FUTEX_OWNER_DIED) << "faulted in, then stored";

    m.mem[0x4000] = 5;
    m.races = 3;
    EXPECT_EQ(m.owner_died(0x4000, 5, false, false), 0);
    EXPECT_EQ(m.mem[0x4000], FUTEX_OWNER_DIED);
    // One store comes from the fault case and one from the race case; the resets of the word in
    // between bypass cas() and are not counted.
    EXPECT_EQ(m.cas_done, 2u);

    m.mem[0x4000] = 5;
    // Here the page cannot be brought in, so the step gives up with -1 instead of retrying, and
    // the word keeps its owner.
    m.cas_faults = 1;
    m.fault_in_fails = true;
    EXPECT_EQ(m.owner_died(0x4000, 5, false, false), -1);
    EXPECT_EQ(m.mem[0x4000], 5u);
}

} // namespace
