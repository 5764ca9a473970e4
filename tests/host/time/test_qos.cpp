// Frequency QoS requests and their notification, and the power-off key.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/pm_qos.h>
#include <morvu/err.h>
#include <morvu/workqueue.h>

namespace {
// Checks how frequency requests combine into one lower and one upper limit, when a change of limit
// is reported, and that the power-off key defers its work. Each frequency test builds its own
// pair, so requests do not carry over between tests. The two variables here are shared state
// filled in by the notifier callback; the test that registers it compares them with its own
// sequence of requests. Adding, updating or removing a request gives 1 when the effective limit
// moved, 0 when it stayed and a negative code when refused.
int min_calls;
unsigned long last_value;
int count_change(notifier_entry *, unsigned long v, void *)
{
    min_calls++;
    last_value = v;
    return 0;
}

TEST(freq_qos, minimum_requests_aggregate_by_the_largest)
{
    freq_qos_pair qos;
    freq_qos_pair_init(&qos);
    EXPECT_EQ(freq_qos_value_read(&qos, FREQ_QOS_MIN), 0) << "no requests: the no-constraint value";
    EXPECT_EQ(freq_qos_value_read(&qos, FREQ_QOS_MAX), S32_MAX);
    notifier_entry nb = {count_change, nullptr, 0};
    ASSERT_EQ(freq_qos_add_notifier(&qos, FREQ_QOS_MIN, &nb), 0);
    // Zeroed after registration, so only notifications caused by the requests below are counted.
    min_calls = 0;
    freq_qos_request_rec a = {}, b = {};
    EXPECT_EQ(freq_qos_add_request(&qos, &a, FREQ_QOS_MIN, 100), 1);
    EXPECT_EQ(freq_qos_add_request(&qos, &b, FREQ_QOS_MIN, 300), 1);
    EXPECT_EQ(freq_qos_value_read(&qos, FREQ_QOS_MIN), 300);
    EXPECT_EQ(freq_qos_remove_request(&b), 1);
    EXPECT_EQ(freq_qos_value_read(&qos, FREQ_QOS_MIN), 100);
    // One call for each move of the limit: 0 to 100, 100 to 300, and back to 100 once b is gone.
    EXPECT_EQ(min_calls, 3);
    EXPECT_EQ(last_value, 100u);
    EXPECT_EQ(freq_qos_update_request(&a, 100), 0) << "unchanged";
    EXPECT_EQ(min_calls, 3);
    EXPECT_EQ(freq_qos_update_request(&a, -1), 1) << "-1 is the default value";
    EXPECT_EQ(freq_qos_value_read(&qos, FREQ_QOS_MIN), 0);
    // The request already stood at its default, so removing it leaves the limit at 0 and the
    // result is 0, not 1.
    EXPECT_EQ(freq_qos_remove_request(&a), 0);
    ASSERT_EQ(freq_qos_remove_notifier(&qos, FREQ_QOS_MIN, &nb), 0);
}

TEST(freq_qos, maximum_requests_aggregate_by_the_smallest)
{
    freq_qos_pair qos;
    freq_qos_pair_init(&qos);
    freq_qos_request_rec a = {}, b = {};
    EXPECT_EQ(freq_qos_add_request(&qos, &a, FREQ_QOS_MAX, 800), 1);
    // 900 is looser than the 800 in force, so the limit stays; b is held all the same and takes
    // over when it drops to 500.
    EXPECT_EQ(freq_qos_add_request(&qos, &b, FREQ_QOS_MAX, 900), 0);
    EXPECT_EQ(freq_qos_value_read(&qos, FREQ_QOS_MAX), 800);
    EXPECT_EQ(freq_qos_update_request(&b, 500), 1);
    EXPECT_EQ(freq_qos_value_read(&qos, FREQ_QOS_MAX), 500);
    EXPECT_EQ(freq_qos_remove_request(&b), 1);
    EXPECT_EQ(freq_qos_remove_request(&a), 1);
    EXPECT_EQ(freq_qos_value_read(&qos, FREQ_QOS_MAX), S32_MAX);
}

TEST(freq_qos, misuse_is_refused_with_a_warning)
{
    freq_qos_pair qos;
    freq_qos_pair_init(&qos);
    freq_qos_request_rec a = {};
    seam_log_clear();
    EXPECT_EQ(freq_qos_add_request(nullptr, &a, FREQ_QOS_MIN, 1), -22);
    EXPECT_EQ(freq_qos_add_request(static_cast<freq_qos_pair *>(ERR_PTR(-12)), &a, FREQ_QOS_MIN, 1), -22);
    EXPECT_EQ(freq_qos_add_request(&qos, nullptr, FREQ_QOS_MIN, 1), -22);
    // The request is zeroed and was refused by each add above, so it belongs to no pair yet.
    EXPECT_EQ(freq_qos_update_request(&a, 5), -22);
    EXPECT_NE(std::string(seam_log()).find("freq_qos_update_request() called for unknown object"), std::string::npos);
    EXPECT_EQ(freq_qos_add_request(&qos, &a, FREQ_QOS_MIN, 1), 1);
    EXPECT_EQ(freq_qos_add_request(&qos, &a, FREQ_QOS_MIN, 1), -22);
    EXPECT_NE(std::string(seam_log()).find("freq_qos_add_request() called for active request"), std::string::npos);
    EXPECT_EQ(freq_qos_value_read(nullptr, FREQ_QOS_MIN), 0);
    EXPECT_EQ(freq_qos_value_read(nullptr, FREQ_QOS_MAX), S32_MAX);
    EXPECT_EQ(freq_qos_remove_request(&a), 1);
}

// The death test runs the block in a child process and matches its stderr. The text is printed
// between the handler and the queued work, so a handler that aborted by itself would die of the
// same signal but fail the match.
TEST(poweroff_key, queues_work_instead_of_powering_off)
{
    EXPECT_STREQ(sysrq_poweroff_op.help_msg, "poweroff(o)");
    EXPECT_STREQ(sysrq_poweroff_op.action_msg, "Power Off");
    EXPECT_EQ(sysrq_poweroff_op.enable_mask, 0x80);
    // The handler returns: the power-off (the host's abort) waits for the
    // work.
    EXPECT_EXIT(
        {
            sysrq_poweroff_op.handler('o');
            fprintf(stderr, "handler returned\n");
            workqueue_standin_run();
        },
        ::testing::KilledBySignal(6), "handler returned");
}
} // namespace
