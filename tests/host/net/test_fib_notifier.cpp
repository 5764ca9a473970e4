// Forwarding-table notifier: replay, retries and refusals.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "net_start.h"
#include "fib_start.h"
#include <net/fib_notifier.h>
#include <net/rtnetlink.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

// Checks how a forwarding-table listener is subscribed, using a fake family numbered 7.
// Registering a listener makes the notifier replay the family's state through t_dump, which passes
// one entry event on to t_listener, and t_seq_read lets the notifier see whether that state moved
// during the replay. The callbacks report through the counters here and take their behaviour from
// the flag and the answer; SetUp resets them all, so a test sets only what it needs.
unsigned int seq;
bool bump_during_replay;
int replays, cleanups, events;
int listener_answer = NOTIFY_DONE;

unsigned int t_seq_read(net_namespace *) { return seq; }
int t_dump(net_namespace *, notifier_entry *nb, netlink_ack_info *)
{
    replays++;
    // Moving the counter inside the dump makes the sequence differ before and after the replay, so
    // the notifier can't accept it as consistent.
    if (bump_during_replay)
        seq++;
    fib_notifier_info info = {7, nullptr};
    return call_fib_notifier(nb, FIB_EVENT_ENTRY_ADD, &info);
}
int t_listener(notifier_entry *, unsigned long, void *)
{
    events++;
    return listener_answer;
}
void t_cleanup(notifier_entry *) { cleanups++; }

const fib_notifier_family_ops t_family = {
    .family = 7, .list = {}, .fib_seq_read = t_seq_read, .fib_dump = t_dump, .owner = nullptr, .rcu = {}};

class FibNotifier : public ::testing::Test {
protected:
    notifier_entry nb = {t_listener, nullptr, 0};
    void SetUp() override
    {
        net_host_start();
        fib_host_start_notifier();
        seq = 0;
        bump_during_replay = false;
        replays = cleanups = events = 0;
        listener_answer = NOTIFY_DONE;
    }
};

TEST_F(FibNotifier, empty_namespace_subscribes_at_once_and_events_reach_the_listener)
{
    ASSERT_EQ(register_fib_notifier(&init_net, &nb, t_cleanup, nullptr), 0);
    fib_notifier_info info = {2, nullptr};
    EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_RULE_ADD, &info), 0);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(unregister_fib_notifier(&init_net, &nb), 0);
    // The second removal finds nothing, which shows that the first really unlinked the entry.
    EXPECT_EQ(unregister_fib_notifier(&init_net, &nb), -ENOENT);
}

TEST_F(FibNotifier, family_replays_first_retries_five_times_then_gives_up)
{
    fib_notifier_family_ops *ops = fib_notifier_ops_register(&t_family, &init_net);
    ASSERT_FALSE(IS_ERR(ops));
    // A namespace takes one set of operations per family number.
    EXPECT_EQ(fib_notifier_ops_register(&t_family, &init_net), ERR_PTR<fib_notifier_family_ops>(-EEXIST));

    ASSERT_EQ(register_fib_notifier(&init_net, &nb, t_cleanup, nullptr), 0);
    EXPECT_EQ(replays, 1);
    EXPECT_EQ(events, 1) << "the replayed state";
    EXPECT_EQ(unregister_fib_notifier(&init_net, &nb), 0);

    replays = cleanups = 0;
    bump_during_replay = true;
    EXPECT_EQ(register_fib_notifier(&init_net, &nb, t_cleanup, nullptr), -EBUSY);
    EXPECT_EQ(replays, 5);
    // The cleanup runs after each spoiled replay, the fifth included, so a listener can drop what
    // it gathered.
    EXPECT_EQ(cleanups, 5);
    EXPECT_EQ(unregister_fib_notifier(&init_net, &nb), -ENOENT) << "left unsubscribed";

    bump_during_replay = false;
    listener_answer = NOTIFY_BAD;
    // NOTIFY_BAD carries no errno of its own and comes back as -EPERM; the sequence is stable
    // here, so this isn't the retry case.
    EXPECT_EQ(register_fib_notifier(&init_net, &nb, t_cleanup, nullptr), -EPERM);
    EXPECT_EQ(unregister_fib_notifier(&init_net, &nb), -ENOENT);
    fib_notifier_ops_unregister(ops);
}

} // namespace
