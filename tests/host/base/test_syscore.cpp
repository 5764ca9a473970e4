// System-core shutdown runs newest first and names each callback under
// "initcall_debug"; a managed reboot notifier goes with its device.
#include "support/pa_fixture.h"
#include <morvu/syscore_ops.h>
#include <morvu/reboot.h>
#include <morvu/device_standin.h>
#include <morvu/init.h>

namespace {
std::string order;
syscore_ops ops_a = {{}, nullptr, nullptr, [] { order += 'A'; }};
syscore_ops ops_b = {{}, nullptr, nullptr, [] { order += 'B'; }};
syscore_ops ops_c = {{}, nullptr, nullptr, [] { order += 'C'; }};
syscore_ops ops_none = {{}, nullptr, nullptr, nullptr};
} // namespace

TEST(syscore, shutdown_runs_newest_first_and_names_callbacks_when_asked)
{
    for (syscore_ops *o : {&ops_a, &ops_b, &ops_none, &ops_c})
        register_syscore_ops(o);
    order.clear();
    seam_log_clear();
    syscore_run_shutdown();
    EXPECT_EQ(order, "CBA");
    EXPECT_EQ(log_count("PM: Calling"), 0);
    initcall_debug = true;
    unregister_syscore_ops(&ops_b);
    order.clear();
    syscore_run_shutdown();
    initcall_debug = false;
    EXPECT_EQ(order, "CA");
    EXPECT_EQ(log_count("PM: Calling "), 2) << "no line for a record without shutdown";
    for (syscore_ops *o : {&ops_a, &ops_none, &ops_c})
        unregister_syscore_ops(o);
}

TEST(syscore, managed_reboot_notifier_leaves_with_its_device)
{
    static int calls;
    static notifier_entry nb = {};
    nb.notifier_call = [](notifier_entry *, unsigned long, void *) {
        calls++;
        return 0;
    };
    device dev;
    device_standin_init(&dev, "rebooter");
    ASSERT_EQ(devm_register_reboot_notifier(&dev, &nb), 0);
    blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(devres_release_every(&dev), 1);
    blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
    EXPECT_EQ(calls, 1);
}
