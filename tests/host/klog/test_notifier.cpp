// Notifier chains: priority order, stop bits, robust calls, removal and the
// protection each of the four kinds applies.
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/notifier.h>
#include <morvu/kernel.h>
#include <morvu/irqflags.h>
#include <morvu/system_state.h>

namespace {

// Runs the atomic, blocking, raw and SRCU notifier chains with callbacks that write down what they
// saw. A probe ties a chain entry to a tag and a chosen return value; record() gets back from the
// entry to its probe, logs "tag:event" and returns that value to steer the walk. The log, the
// interrupt state and the semaphore count are globals filled during the walk, because the
// protection is gone again once the call returns. SetUp() clears the log and the observations
// before each case, except the last count seen, which is written only while a semaphore is
// watched.
struct probe {
    notifier_entry nb;
    int tag;
    int ret;
};

std::vector<std::string> calls;
bool saw_irqs_off;
// Null unless a case wants the count sampled; it has to point to a live head while callbacks run.
blocking_notifier_head *watched_blocking;
int seen_rwsem_count;

int record(notifier_entry *nb, unsigned long ev, void *)
{
    // Works from the member's offset, so nb need not be the first member of probe.
    probe *p = container_of(nb, probe, nb);
    calls.push_back(std::to_string(p->tag) + ":" + std::to_string(ev));
    saw_irqs_off = irqs_disabled();
    if (watched_blocking)
        seen_rwsem_count = watched_blocking->rwsem.count;
    return p->ret;
}

// The inner braces are callback, next pointer and priority. A chain links entries by address, so
// register the variable that holds the result.
probe make(int tag, int prio, int ret = NOTIFY_OK)
{
    return probe{{record, nullptr, prio}, tag, ret};
}

class notifier : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        saw_irqs_off = false;
        watched_blocking = nullptr;
        seam_log_clear();
    }
    // One case switches to the running state; this puts the boot state back for whatever runs
    // next.
    void TearDown() override { system_state = SYSTEM_BOOTING; }
};

} // namespace

TEST_F(notifier, equal_priorities_run_in_registration_order_after_higher_ones)
{
    // Head and probes are locals that end together, so nothing has to be unregistered.
    RAW_NOTIFIER_HEAD(nh);
    probe a = make(1, 0), b = make(2, 10), c = make(3, 0), d = make(4, 10);
    for (probe *p : {&a, &b, &c, &d})
        EXPECT_EQ(raw_notifier_chain_register(&nh, &p->nb), 0);
    EXPECT_EQ(raw_notifier_call_chain(&nh, 5, nullptr), NOTIFY_OK);
    // 2 and 4 share priority 10 and come first, in the order they were added; 1 and 3 follow at
    // priority 0.
    EXPECT_EQ(calls, (std::vector<std::string>{"2:5", "4:5", "1:5", "3:5"}));
}

TEST_F(notifier, double_registration_warns_and_changes_nothing)
{
    RAW_NOTIFIER_HEAD(nh);
    probe a = make(1, 5), b = make(2, 0);
    raw_notifier_chain_register(&nh, &a.nb);
    raw_notifier_chain_register(&nh, &b.nb);
    // The repeated registration warns but still returns 0, so the return value does not reveal it.
    EXPECT_EQ(raw_notifier_chain_register(&nh, &a.nb), 0);
    EXPECT_NE(std::string(seam_log()).find("double register detected"), std::string::npos);
    raw_notifier_call_chain(&nh, 0, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"1:0", "2:0"}));
}

TEST_F(notifier, stop_bit_ends_walk_and_is_returned)
{
    ATOMIC_NOTIFIER_HEAD(nh);
    probe a = make(1, 3), b = make(2, 2, NOTIFY_STOP), c = make(3, 1);
    for (probe *p : {&a, &b, &c})
        atomic_notifier_chain_register(&nh, &p->nb);
    // The caller gets the stopping callback's value with the stop bit still in it. An empty chain
    // gives NOTIFY_DONE, which differs from NOTIFY_OK.
    EXPECT_EQ(atomic_notifier_call_chain(&nh, 1, nullptr), NOTIFY_STOP);
    EXPECT_EQ(calls, (std::vector<std::string>{"1:1", "2:1"}));
    ATOMIC_NOTIFIER_HEAD(empty);
    EXPECT_EQ(atomic_notifier_call_chain(&empty, 1, nullptr), NOTIFY_DONE);
}

TEST_F(notifier, robust_call_rolls_back_the_callbacks_before_the_refusal)
{
    for (int kind = 0; kind < 3; kind++) {
        calls.clear();
        probe a = make(1, 4), b = make(2, 3), c = make(3, 2, NOTIFY_BAD), d = make(4, 1);
        ATOMIC_NOTIFIER_HEAD(an);
        BLOCKING_NOTIFIER_HEAD(bn);
        RAW_NOTIFIER_HEAD(rn);
        int ret = 0;
        for (probe *p : {&a, &b, &c, &d}) {
            if (kind == 0)
                atomic_notifier_chain_register(&an, &p->nb);
            else if (kind == 1)
                blocking_notifier_chain_register(&bn, &p->nb);
            else
                raw_notifier_chain_register(&rn, &p->nb);
        }
        if (kind == 0)
            ret = atomic_notifier_call_chain_robust(&an, 10, 20, nullptr);
        else if (kind == 1)
            ret = blocking_notifier_call_chain_robust(&bn, 10, 20, nullptr);
        else
            ret = raw_notifier_call_chain_robust(&rn, 10, 20, nullptr);
        EXPECT_EQ(ret, NOTIFY_BAD) << kind;
        // Event 10 goes out until 3 refuses. Event 20 then goes to 1 and 2 alone, in the same
        // forward order: the refusing callback is expected to have cleaned up after itself, and 4
        // never heard of the change.
        EXPECT_EQ(calls, (std::vector<std::string>{"1:10", "2:10", "3:10", "1:20", "2:20"})) << kind;
    }
}

TEST_F(notifier, unregister_unknown_entry_is_enoent_and_self_removal_is_safe)
{
    // The callback below is a member of a local struct, which may use the function's static
    // variables but not its automatic ones.
    static ATOMIC_NOTIFIER_HEAD(nh);
    static probe stranger = make(9, 0);
    EXPECT_EQ(atomic_notifier_chain_unregister(&nh, &stranger.nb), -ENOENT);
    struct self_remover {
        static int cb(notifier_entry *nb, unsigned long, void *)
        {
            calls.push_back("self");
            // The entry is unlinked while the walk stands on it. The walk must still reach the
            // entry behind it, so "1:0" follows "self" in the first call.
            EXPECT_EQ(atomic_notifier_chain_unregister(&nh, nb), 0);
            return NOTIFY_OK;
        }
    };
    static notifier_entry self = {self_remover::cb, nullptr, 5};
    probe after = make(1, 0);
    atomic_notifier_chain_register(&nh, &self);
    atomic_notifier_chain_register(&nh, &after.nb);
    atomic_notifier_call_chain(&nh, 0, nullptr);
    atomic_notifier_call_chain(&nh, 0, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "1:0", "1:0"}));
    // The head is static but this probe is on the stack, so it must leave the chain before the
    // function returns.
    EXPECT_EQ(atomic_notifier_chain_unregister(&nh, &after.nb), 0);
}

TEST_F(notifier, each_kind_applies_its_own_protection)
{
    // Atomic: registration masks interrupts, a plain call does not.
    ATOMIC_NOTIFIER_HEAD(an);
    probe a = make(1, 0);
    atomic_notifier_chain_register(&an, &a.nb);
    EXPECT_FALSE(irqs_disabled());
    atomic_notifier_call_chain(&an, 0, nullptr);
    EXPECT_FALSE(saw_irqs_off);
    // The robust form may walk twice, and masking interrupts for the whole call keeps the chain
    // the same for both passes.
    atomic_notifier_call_chain_robust(&an, 0, 1, nullptr);
    EXPECT_TRUE(saw_irqs_off);
    EXPECT_FALSE(irqs_disabled());

    // Blocking: callers hold the semaphore for reading once running; an
    // empty chain never touches it.
    system_state = SYSTEM_RUNNING;
    BLOCKING_NOTIFIER_HEAD(bn);
    bn.rwsem.count = 0x1; // a writer holds it: touching it would be a bug
    EXPECT_EQ(blocking_notifier_call_chain(&bn, 0, nullptr), NOTIFY_DONE);
    bn.rwsem.count = 0;
    probe b = make(2, 0);
    blocking_notifier_chain_register(&bn, &b.nb);
    // Registration takes the semaphore for writing and has released it by now.
    EXPECT_EQ(bn.rwsem.count, 0);
    watched_blocking = &bn;
    blocking_notifier_call_chain(&bn, 0, nullptr);
    // 0x100 is one reader and no writer, sampled from within the callback; the count is back to 0
    // after the call.
    EXPECT_EQ(seen_rwsem_count, 0x100);
    EXPECT_EQ(bn.rwsem.count, 0);
    EXPECT_EQ(blocking_notifier_chain_unregister(&bn, &b.nb), 0);

    // SRCU: walks run inside a read section of the head's domain.
    srcu_notifier_head sn;
    srcu_init_notifier_head(&sn);
    // Static for the same reason as above: the callback belongs to a local struct.
    static srcu_notifier_head *seen;
    static int nesting;
    seen = &sn;
    struct srcu_probe {
        static int cb(notifier_entry *, unsigned long, void *)
        {
            // A reader is counted in one of two slots, and which one depends on the domain's
            // current index, so the sum is what shows the nesting.
            nesting = seen->srcu.nesting[0] + seen->srcu.nesting[1];
            return NOTIFY_OK;
        }
    };
    notifier_entry s = {srcu_probe::cb, nullptr, 0};
    EXPECT_EQ(srcu_notifier_chain_register(&sn, &s), 0);
    EXPECT_FALSE(mutex_is_locked(&sn.mutex));
    EXPECT_EQ(srcu_notifier_call_chain(&sn, 0, nullptr), NOTIFY_OK);
    EXPECT_EQ(nesting, 1);
    EXPECT_EQ(sn.srcu.nesting[0] + sn.srcu.nesting[1], 0);
    // Later removals wait for a grace period, which needs a worker thread
    // (the in-kernel suite); during boot there is nothing to wait for.
    auto saved_state = system_state;
    system_state = SYSTEM_BOOTING;
    EXPECT_EQ(srcu_notifier_chain_unregister(&sn, &s), 0);
    // The entry is gone after the first removal, so a second one finds nothing.
    EXPECT_EQ(srcu_notifier_chain_unregister(&sn, &s), -ENOENT);
    system_state = saved_state;
}

TEST_F(notifier, errors_survive_the_chain_encoding)
{
    for (int e : {-EINVAL, -ENOMEM, -EBUSY}) {
        int enc = notifier_from_errno(e);
        // An encoded error carries the stop bit, so a callback that returns it also ends the walk.
        EXPECT_TRUE(enc & NOTIFY_STOP_MASK);
        EXPECT_EQ(notifier_to_errno(enc), e);
    }
    EXPECT_EQ(notifier_from_errno(0), NOTIFY_OK);
    EXPECT_EQ(notifier_to_errno(NOTIFY_OK), 0);
    // Stopping a chain is not an error in itself, so NOTIFY_STOP decodes to 0.
    EXPECT_EQ(notifier_to_errno(NOTIFY_STOP), 0);
}
