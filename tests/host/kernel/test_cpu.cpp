// CPU hot-plug states on the booted CPU, the boot CPU's masks and the
// "mitigations=" option.
#include <cerrno>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/cpuhotplug.h>
#include <morvu/cpu.h>

namespace {

// Searches everything logged since the last seam_log_clear(), so an older message can satisfy it
// unless the log is cleared first.
bool log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }

// The callbacks are plain functions without a context argument, so they report through this shared
// list. Its order is what the tests compare.
std::vector<std::string> calls;
int fail_on = -1; // instance index whose start-up fails

int single_up(unsigned int cpu)
{
    calls.push_back("up" + std::to_string(cpu));
    return 0;
}
int single_down(unsigned int cpu)
{
    calls.push_back("down" + std::to_string(cpu));
    return 0;
}
int single_up_fails(unsigned int) { return -ENOMEM; }

// The hot-plug list links the embedded node, and container_of gets back to the index. An instance
// must stay alive while it is linked.
struct instance {
    hlist_node node;
    int index;
};
int inst_up(unsigned int, hlist_node *n)
{
    int i = container_of(n, instance, node)->index;
    calls.push_back("up" + std::to_string(i));
    // The index is folded into the error, so instance 3 fails with -EIO - 3 and the caller can
    // tell whose error came back. The call is recorded before it fails.
    return i == fail_on ? -EIO - i : 0;
}
int inst_down(unsigned int, hlist_node *n)
{
    calls.push_back("down" + std::to_string(container_of(n, instance, node)->index));
    return 0;
}

class Cpuhp : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        fail_on = -1;
        // Saved before the init call so that TearDown can put back the state found here.
        saved_state_ = cpuhp_cpu_state.state;
        boot_cpu_hotplug_state_init();
        seam_log_clear();
    }
    void TearDown() override
    {
        // Removes what the test left registered, without running callbacks. A test that removes a
        // state itself must clear registered_, or it would be removed twice.
        for (int s : registered_)
            __cpuhp_remove_state(s, false);
        cpuhp_cpu_state.state = saved_state_;
    }
    int setup(int state, const char *name, bool invoke, int (*up)(unsigned int), int (*down)(unsigned int))
    {
        int r = __cpuhp_setup_state(state, name, invoke, {.single = up}, {.single = down}, false);
        // Success is 0 for a fixed state and the allotted number for a dynamic one: state 25
        // returns 0 and is noted as 25, while a dynamic one returns 186 and is noted as 186.
        // Errors are not noted.
        if (r >= 0)
            registered_.push_back(r ? r : state);
        return r;
    }
    int setup_multi(int state, const char *name)
    {
        // The multi flag at the end makes the state take instances, each passed to the callbacks
        // by its node.
        int r = __cpuhp_setup_state(state, name, false, {.multi = inst_up}, {.multi = inst_down}, true);
        if (r >= 0)
            registered_.push_back(r ? r : state);
        return r;
    }
    std::vector<int> registered_;
    int saved_state_ = 0;
};

} // namespace

TEST_F(Cpuhp, dynamic_online_states_count_up_from_186_and_run_at_registration)
{
    EXPECT_EQ(setup(CPUHP_AP_ONLINE_DYN, "powerpc/topology:online", true, single_up, nullptr), 186);
    EXPECT_EQ(setup(CPUHP_AP_ONLINE_DYN, "powerpc/text_poke:online", true, single_up, single_down), 187);
    // Both entries name CPU 0, once for each registration.
    EXPECT_EQ(calls, (std::vector<std::string>{"up0", "up0"}));
    // A dynamic preparation state returns its number and runs nothing.
    EXPECT_EQ(setup(CPUHP_BP_PREPARE_DYN, "prep", true, single_up, nullptr), 67);
    // Still two calls, although invoke was true for the preparation state.
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Cpuhp, refuses_the_fixed_ends_a_missing_name_and_a_taken_state)
{
    EXPECT_EQ(setup(CPUHP_OFFLINE, "x", false, nullptr, single_down), -EINVAL);
    EXPECT_EQ(setup(CPUHP_ONLINE, "x", false, nullptr, single_down), -EINVAL);
    EXPECT_EQ(setup(25, nullptr, false, nullptr, single_down), -EINVAL);
    EXPECT_EQ(setup(25, "fs/buffer:dead", false, nullptr, single_down), 0);
    // The failed second attempt must leave the first registration in place, since the next check
    // still uses state 25.
    EXPECT_EQ(setup(25, "fs/buffer:dead", false, nullptr, single_down), -EBUSY);
    // State 25 was registered with single callbacks, so it takes no instances.
    EXPECT_EQ(__cpuhp_state_add_instance(25, nullptr, true), -EINVAL);
}

TEST_F(Cpuhp, invoke_runs_start_up_once_for_cpu_0_only_when_the_cpu_is_past_the_state)
{
    EXPECT_EQ(setup(CPUHP_TOPOLOGY_PREPARE, "base/topology:prepare", true, single_up, single_down), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"up0"}));
    // Removal with invoke tears down once.
    __cpuhp_remove_state(CPUHP_TOPOLOGY_PREPARE, true);
    // The state is already gone, so TearDown must not remove it again.
    registered_.clear();
    EXPECT_EQ(calls, (std::vector<std::string>{"up0", "down0"}));
    // Before the boot CPU reached its state nothing runs.
    calls.clear();
    // A CPU state of 0 is below the registered one, so registration succeeds but the start-up is
    // held back. TearDown restores the saved value.
    cpuhp_cpu_state.state = 0;
    EXPECT_EQ(setup(CPUHP_TOPOLOGY_PREPARE, "base/topology:prepare", true, single_up, single_down), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(Cpuhp, failing_start_up_undoes_the_registration)
{
    EXPECT_EQ(setup(CPUHP_AP_BASE_CACHEINFO_ONLINE, "base/cacheinfo:online", true, single_up_fails, nullptr),
              -ENOMEM);
    // Returning 0 instead of -EBUSY proves that the failed attempt gave the state back.
    EXPECT_EQ(setup(CPUHP_AP_BASE_CACHEINFO_ONLINE, "base/cacheinfo:online", true, single_up, nullptr), 0);
}

TEST_F(Cpuhp, full_dynamic_range_reports_and_refuses)
{
    // Null callbacks still occupy a slot because the name marks it as taken. The end of the range
    // is inclusive, so the loop uses every number and the next request finds none.
    for (int i = CPUHP_AP_ONLINE_DYN; i <= CPUHP_AP_ONLINE_DYN_END; i++)
        ASSERT_EQ(setup(CPUHP_AP_ONLINE_DYN, "dyn", false, nullptr, nullptr), i);
    EXPECT_FALSE(log_has("No more dynamic states"));
    EXPECT_EQ(setup(CPUHP_AP_ONLINE_DYN, "one too many", false, nullptr, nullptr), -ENOSPC);
    EXPECT_TRUE(log_has("No more dynamic states available for CPU hotplug"));
}

TEST_F(Cpuhp, instances_run_their_callbacks_and_a_failure_rolls_the_others_back_in_list_order)
{
    ASSERT_EQ(setup_multi(CPUHP_AP_BLK_MQ_ONLINE, "block/mq:online"), 0);
    instance inst[4] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}};
    // Without invoke the instance is linked and its start-up is not run.
    EXPECT_EQ(__cpuhp_state_add_instance(CPUHP_AP_BLK_MQ_ONLINE, &inst[0].node, false), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(__cpuhp_state_add_instance(CPUHP_AP_BLK_MQ_ONLINE, &inst[1].node, true), 0);
    // Adding instance 1 runs the start-up for it alone, not for instance 0, which was there
    // already.
    EXPECT_EQ(calls, (std::vector<std::string>{"up1"}));
    // A start-up that fails leaves the instance out.
    fail_on = 3;
    EXPECT_EQ(__cpuhp_state_add_instance(CPUHP_AP_BLK_MQ_ONLINE, &inst[3].node, true), -EIO - 3);
    fail_on = -1;
    EXPECT_EQ(__cpuhp_state_add_instance(CPUHP_AP_BLK_MQ_ONLINE, &inst[2].node, false), 0);
    // The list is most recent first: 2, 1, 0. Instance 0 fails: 2 and 1 are
    // torn down in list order and its error comes back.
    calls.clear();
    fail_on = 0;
    // The test calls the inner function directly, so it takes the lock around the call itself.
    mutex_lock(&cpuhp_state_mutex);
    int r = cpuhp_invoke(0, CPUHP_AP_BLK_MQ_ONLINE, true, nullptr);
    mutex_unlock(&cpuhp_state_mutex);
    EXPECT_EQ(r, -EIO);
    // up0 is the failing call, and there is no down0 because that instance never came up. Instance
    // 3 is missing since its own start-up failed when it was added.
    EXPECT_EQ(calls, (std::vector<std::string>{"up2", "up1", "up0", "down2", "down1"}));

    calls.clear();
    EXPECT_EQ(__cpuhp_state_remove_instance(CPUHP_AP_BLK_MQ_ONLINE, &inst[1].node, true), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"down1"}));
    // Removing the state with instances left reports it and tears nothing down.
    calls.clear();
    // Instances 2 and 0 are still linked at this point, which is what triggers the report.
    __cpuhp_remove_state(CPUHP_AP_BLK_MQ_ONLINE, true);
    registered_.clear();
    EXPECT_TRUE(log_has("Error: Removing state 152 which has instances left."));
    EXPECT_TRUE(calls.empty());
    // The state is free again.
    EXPECT_EQ(setup_multi(CPUHP_AP_BLK_MQ_ONLINE, "block/mq:online"), 0);
}

TEST(CpuMasks, boot_cpu_comes_up_once)
{
    boot_cpu_mark_up();
    EXPECT_EQ(__cpu_online_mask.bits[0] & 1, 1ul);
    // Anding the three words with 1 is nonzero only if CPU 0 is set in all three masks.
    EXPECT_EQ(__cpu_possible_mask.bits[0] & __cpu_present_mask.bits[0] & __cpu_active_mask.bits[0] & 1, 1ul);
    unsigned int n = num_online_cpus();
    // Setting a CPU online twice must not count it twice, and the same holds for the two offline
    // calls below. The count follows changes of the bit, not calls.
    cpu_set_online(0, true);
    EXPECT_EQ(num_online_cpus(), n);
    cpu_set_online(0, false);
    EXPECT_EQ(num_online_cpus(), n - 1);
    cpu_set_online(0, false);
    EXPECT_EQ(num_online_cpus(), n - 1);
    // The masks are global, so CPU 0 is brought back for the tests that follow.
    cpu_set_online(0, true);
    EXPECT_TRUE(cpu_online(0));
}

TEST(Mitigations, option_sets_the_mode_or_reports_an_unknown_value)
{
    int saved = cpu_mitigations_mode;
    // The option function gets writable arrays rather than string literals.
    char off[] = "off", nosmt[] = "auto,nosmt", on[] = "on", autom[] = "auto";
    EXPECT_EQ(mitigations_option(off), 0);
    EXPECT_TRUE(cpu_mitigations_off());
    EXPECT_EQ(mitigations_option(nosmt), 0);
    EXPECT_TRUE(cpu_mitigations_auto_nosmt());
    EXPECT_FALSE(cpu_mitigations_off());
    EXPECT_EQ(mitigations_option(autom), 0);
    // This test has no fixture to clear the log, so it does so before looking for the message.
    seam_log_clear();
    EXPECT_EQ(mitigations_option(on), 0);
    // An unknown value still returns 0; the mode is auto, as it was before the call, and the
    // message is the sign of the refusal.
    EXPECT_EQ(cpu_mitigations_mode, CPU_MITIGATIONS_AUTO);
    EXPECT_TRUE(log_has("Unsupported mitigations=on, system may still be vulnerable"));
    cpu_mitigations_mode = saved;
}
