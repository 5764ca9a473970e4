// EDAC devices and PCI error controllers: directory layout, the switches,
// counting by instance and block, the poll period, registration clashes and
// the counters and controls under "pci".
#include "edac/edac_test_util.h"
#include <morvu/jiffies.h>

namespace {

const char *const dev_root = "devices/system/edac/";

struct EdacDevice : EdacFixture {
    edac_dev_ctl *ctl = nullptr;
    void TearDown() override
    {
        if (ctl) {
            edac_device_del_device(ctl->dev);
            edac_device_free_ctl_info(ctl);
        }
        EdacFixture::TearDown();
    }
    edac_dev_ctl *make(int idx, unsigned instances = 1, unsigned blocks = 1)
    {
        edac_dev_ctl *c = edac_device_alloc_ctl_info(16, "cpu", instances, "L", blocks, 2, nullptr, 0, idx);
        EXPECT_NE(c, nullptr);
        c->mod_name = "MPC85xx_edac";
        c->ctl_name = "l2ctl";
        c->dev_name = "l2dev";
        return c;
    }
};

std::string cpu(const std::string &f) { return std::string(dev_root) + "cpu/" + f; }

int polls;
void count_poll(edac_dev_ctl *) { polls++; }

TEST_F(EdacDevice, one_instance_with_block_offset_two_is_cpu0_l2_and_counts_up_the_tree)
{
    ctl = make(0);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ctl->pvt_info) % 8, 0u);
    ctl->dev = parent("l2-parent");
    ASSERT_EQ(edac_device_add_device(ctl), 0);
    EXPECT_EQ(ctl->op_state, OP_RUNNING_INTERRUPT);
    EXPECT_TRUE(log_has("EDAC DEVICE0: Giving out device to module MPC85xx_edac controller l2ctl: DEV l2-parent "
                        "(INTERRUPT)"))
        << seam_log();
    EXPECT_EQ(rd(cpu("cpu0/L2/ce_count")), "0\n");
    EXPECT_EQ(link_target((cpu("device")).c_str()).find("l2-parent") != std::string::npos, true);
    EXPECT_EQ(rd(cpu("log_ce")), "1\n");
    EXPECT_EQ(rd(cpu("panic_on_ue")), "0\n");

    edac_device_handle_ce_count(ctl, 2, 0, 0, "m");
    EXPECT_TRUE(log_has("EDAC DEVICE0: CE: l2ctl instance: cpu0 block: L2 count: 2 'm'")) << seam_log();
    edac_device_handle_ue_count(ctl, 1, 0, 0, "m");
    EXPECT_TRUE(log_has("EDAC DEVICE0: UE: l2ctl instance: cpu0 block: L2 count: 1 'm'"));
    EXPECT_EQ(rd(cpu("cpu0/L2/ce_count")), "2\n");
    EXPECT_EQ(rd(cpu("cpu0/ce_count")), "2\n");
    EXPECT_EQ(rd(cpu("cpu0/ue_count")), "1\n");
    EXPECT_EQ(ctl->ce_count, 2u);

    // log_ce 0 silences; damaged text changes nothing.
    EXPECT_EQ(wr(cpu("log_ce"), "0"), 1);
    EXPECT_EQ(wr(cpu("log_ue"), "abc"), -EINVAL);
    EXPECT_EQ(ctl->log_ue, 1);
    EXPECT_EQ(wr(cpu("panic_on_ue"), "0x10"), 4);
    EXPECT_EQ(ctl->panic_on_ue, 1);
    EXPECT_EQ(wr(cpu("panic_on_ue"), "0"), 1);
    seam_log_clear();
    edac_device_handle_ce_count(ctl, 1, 0, 0, "m");
    EXPECT_FALSE(log_has("CE:"));
    EXPECT_EQ(ctl->ce_count, 3u);

    // Out of range: logged, nothing counted.
    edac_device_handle_ce_count(ctl, 1, 1, 0, "m");
    EXPECT_TRUE(log_has("EDAC DEVICE0: INTERNAL ERROR: 'instance' out of range (1 >= 1)"));
    edac_device_handle_ce_count(ctl, 1, 0, 1, "m");
    EXPECT_TRUE(log_has("EDAC DEVICE0: INTERNAL ERROR: instance 0 'block' out of range (1 >= 1)"));
    edac_device_handle_ce_count(ctl, 0, 0, 0, "m");
    EXPECT_EQ(ctl->ce_count, 3u);
}

TEST_F(EdacDevice, an_interrupt_device_stores_a_new_period_without_arming_work)
{
    ctl = make(6);
    ctl->dev = parent("l2-parent");
    ASSERT_EQ(edac_device_add_device(ctl), 0);
    ASSERT_EQ(ctl->op_state, OP_RUNNING_INTERRUPT);
    EXPECT_EQ(wr(cpu("poll_msec"), "2000\n"), 5);
    EXPECT_EQ(rd(cpu("poll_msec")), "2000\n");
    EXPECT_EQ(ctl->delay, msecs_to_jiffies(2000));
    EXPECT_FALSE(delayed_work_pending(&ctl->work));
}

TEST_F(EdacDevice, polled_device_period_zero_becomes_one_second_and_clashes_are_refused)
{
    ctl = make(4);
    ctl->dev = parent("l2-parent");
    ctl->edac_check = count_poll;
    ASSERT_EQ(edac_device_add_device(ctl), 0);
    EXPECT_EQ(ctl->op_state, OP_RUNNING_POLL);
    EXPECT_EQ(ctl->poll_msec, 1000u);
    EXPECT_EQ(ctl->delay, msecs_to_jiffies(1000));
    EXPECT_TRUE(delayed_work_pending(&ctl->work));
    EXPECT_EQ(ctl->work.timer.expires % HZ, 0u);
    EXPECT_EQ(wr(cpu("poll_msec"), "300"), 3);
    EXPECT_EQ(ctl->delay, msecs_to_jiffies(300));
    EXPECT_EQ(ctl->work.timer.expires - jiffies, msecs_to_jiffies(300));

    // The same parent, or the same index, is refused with an error.
    edac_dev_ctl *other = edac_device_alloc_ctl_info(0, "other", 1, "x", 1, 0, nullptr, 0, 5);
    ASSERT_NE(other, nullptr);
    other->dev = ctl->dev;
    EXPECT_EQ(edac_device_add_device(other), -EEXIST);
    other->dev = parent("other-parent");
    other->dev_idx = 4;
    EXPECT_EQ(edac_device_add_device(other), -EEXIST);
    EXPECT_TRUE(log_has("duplicate dev_idx 4 in add_edac_dev_to_global_list()"));
    edac_device_free_ctl_info(other);

    EXPECT_EQ(edac_device_del_device(ctl->dev), ctl);
    EXPECT_FALSE(delayed_work_pending(&ctl->work));
    EXPECT_TRUE(log_has("EDAC MC: Removed device 4 for MPC85xx_edac l2ctl: DEV l2-parent"));
    EXPECT_EQ(edac_device_del_device(ctl->dev), nullptr);
    edac_device_free_ctl_info(ctl);
    ctl = nullptr;
    EXPECT_FALSE(exists(cpu("log_ce")));
}

std::string pci(const std::string &f) { return std::string(dev_root) + "pci/" + f; }

struct EdacPci : EdacFixture {};

TEST_F(EdacPci, controllers_show_counts_and_the_switches_refuse_damaged_text)
{
    edac_pci_ctl *a = edac_pci_alloc_ctl_info(8, "ctl_a");
    ASSERT_NE(a, nullptr);
    a->dev = parent("pci-a");
    a->mod_name = "mod";
    a->ctl_name = "ctl_a";
    a->dev_name = "pci-a";
    ASSERT_EQ(edac_pci_add_device(a, 0), 0);
    EXPECT_EQ(a->op_state, OP_RUNNING_INTERRUPT);
    EXPECT_EQ(rd(pci("pci0/pe_count")), "0\n");
    EXPECT_EQ(rd(pci("pci0/npe_count")), "0\n");
    EXPECT_EQ(rd(pci("check_pci_errors")), "0\n");

    // With checks off the handler still counts and logs.
    edac_pci_handle_pe(a, "parity");
    edac_pci_handle_npe(a, "other");
    EXPECT_TRUE(log_has("EDAC PCI0: Parity Error ctl: ctl_a 0: parity"));
    EXPECT_TRUE(log_has("EDAC PCI0: Non-Parity Error ctl: ctl_a 0: other"));
    EXPECT_EQ(rd(pci("pci0/pe_count")), "1\n");
    EXPECT_EQ(rd(pci("pci0/npe_count")), "1\n");
    edac_pci_log_pe = 0;
    seam_log_clear();
    edac_pci_handle_pe(a, "parity");
    EXPECT_FALSE(log_has("Parity Error"));
    edac_pci_log_pe = 1;

    EXPECT_EQ(wr(pci("check_pci_errors"), "abc"), -EINVAL);
    EXPECT_EQ(wr(pci("edac_pci_panic_on_pe"), " 1"), -EINVAL);
    EXPECT_EQ(rd(pci("check_pci_errors")), "0\n");
    EXPECT_EQ(wr(pci("check_pci_errors"), "1\n"), 2);
    EXPECT_EQ(check_pci_errors, 1);
    EXPECT_EQ(wr(pci("check_pci_errors"), "0"), 1);

    edac_pci_ctl *b = edac_pci_alloc_ctl_info(0, "ctl_b");
    b->dev = a->dev;
    EXPECT_EQ(edac_pci_add_device(b, 1), -EEXIST);
    b->dev = parent("pci-b");
    EXPECT_EQ(edac_pci_add_device(b, 0), -EEXIST);
    EXPECT_TRUE(log_has("duplicate pci_idx 0 in add_edac_pci_to_global_list()"));
    edac_pci_free_ctl_info(b);

    EXPECT_EQ(edac_pci_del_device(a->dev), a);
    edac_pci_free_ctl_info(a);
    // The last controller takes "pci" with it.
    EXPECT_FALSE(exists(pci("check_pci_errors")));
}

TEST_F(EdacPci, generic_controller_polls_the_scan_only_in_poll_mode)
{
    const int saved = edac_op_state;
    edac_op_state = EDAC_OPSTATE_POLL;
    device *d = parent("pci-gen");
    edac_pci_ctl *g = edac_pci_create_generic_ctl(d, "gen_mod");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->op_state, OP_RUNNING_POLL);
    EXPECT_TRUE(delayed_work_pending(&g->work));
    EXPECT_TRUE(exists(pci("pci0/pe_count")));
    edac_pci_release_generic_ctl(g);
    edac_pci_release_generic_ctl(nullptr);
    edac_op_state = saved;
}

} // namespace
