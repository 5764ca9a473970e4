// The eTSEC and MDIO platform drivers bound to nodes of a small tree, over
// the controller model at address 0: an interrupt controller whose lines
// can be requested, the fixed MDIO bus and the PHY library, and clean-up
// that unbinds what a test bound and checks that every page came back.
// The suites live in tests/host/net: they start the network core, which a
// suite that runs earlier in the binary expects not to be started.
#pragma once
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "net/skb_test.h"
#include "phy/fake_mdio.h"
#include "irq/irq_fixture.h"
#include "of/of_test_util.h"
#include "seam/seam_workqueue.h"
#include "etsec_model.h"
#include <morvu/of_platform.h>
#include <morvu/platform_device.h>
#include <morvu/netdevice.h>
#include <morvu/pm_wakeup.h>
#include <net/rtnetlink.h>

int gfar_driver_startup();
int fsl_pq_mdio_startup();

namespace etsectest {

inline void pic_noop(irq_data *) {}
inline const irq_chip_ops pic_chip = {.name = "testpic", .irq_mask = pic_noop, .irq_unmask = pic_noop};
inline int pic_map(irq_map_domain *, unsigned int irq, unsigned int)
{
    irq_set_chip_and_handler(irq, &pic_chip, handle_simple_irq);
    irq_clear_status_flags(irq, IRQ_NOREQUEST);
    return 0;
}
inline const irq_domain_ops_table pic_ops = {.map = pic_map, .xlate = irq_domain_xlate_twocell};

// A tree with the interrupt controller and the nodes given.
inline std::string tree_with(const std::string &nodes)
{
    return "/dts-v1/;\n/ {\n #address-cells = <1>;\n #size-cells = <1>;\n interrupt-parent = <&pic>;\n"
           " pic: pic { interrupt-controller; #interrupt-cells = <2>; };\n" +
           nodes + "};\n";
}

struct fixture : skb_env {
    etsec_model model;
    seam_mmio_model *saved = nullptr;
    std::unique_ptr<oftest::loaded_tree> tree;
    irq_map_domain *pic = nullptr;
    std::vector<platform_device *> pdevs;

    void SetUp() override
    {
        skb_env::SetUp();
        phy_host_start();
        fixed_bus_start_once();
        irqtest::ensure_descs();
        static bool registered;
        if (!registered) {
            registered = true;
            ASSERT_EQ(fsl_pq_mdio_startup(), 0);
            ASSERT_EQ(gfar_driver_startup(), 0);
        }
        saved = seam_mmio;
        model.install();
        seam_net_sleep = fake_sleep;
        seam_log_clear();
    }

    void load(const std::string &nodes)
    {
        tree = std::make_unique<oftest::loaded_tree>(oftest::dtb_from_text("gianfar", tree_with(nodes)));
        ASSERT_NE(of_root, nullptr);
        pic = irq_domain_add_linear(of_find_node_by_path("/pic"), 64, &pic_ops, nullptr);
        ASSERT_NE(pic, nullptr);
    }

    // The platform device of a node, probed by whichever driver matches.
    platform_device *bind(const char *path)
    {
        platform_device *p = of_platform_device_create(of_find_node_by_path(path), nullptr, nullptr);
        EXPECT_NE(p, nullptr) << path;
        if (p)
            pdevs.push_back(p);
        return p;
    }
    static bool bound(platform_device *p) { return p && p->dev.driver; }
    static etsec_controller *priv_of(platform_device *p)
    {
        return bound(p) ? static_cast<etsec_controller *>(platform_get_drvdata(p)) : nullptr;
    }
    static bool logged(const std::string &text) { return std::string(seam_log()).find(text) != std::string::npos; }
    static int count_logged(const std::string &text)
    {
        const std::string log = seam_log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }
    u32 reg(u32 off) const { return model.regs[off / 4]; }

    static int open(net_device *dev)
    {
        rtnl_lock();
        int err = dev_open(dev, nullptr);
        rtnl_unlock();
        return err;
    }
    static void close(net_device *dev)
    {
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
    }

    // Unbinds everything and drops the tree, so a test can load another.
    void unload()
    {
        std::reverse(pdevs.begin(), pdevs.end());
        for (platform_device *p : pdevs) {
            // What removing the device does in a full system: it can no
            // longer wake it (the capability list is short and shared).
            device_init_wakeup(&p->dev, false);
            platform_device_unregister(p);
        }
        pdevs.clear();
        (void)seam_workqueue_run();
        if (pic) {
            for (unsigned int hw = 0; hw < 64; hw++) {
                unsigned int irq = irq_find_mapping(pic, hw);
                if (irq)
                    irq_dispose_mapping(irq);
            }
            irq_domain_remove(pic);
            pic = nullptr;
        }
        tree.reset();
    }

    void TearDown() override
    {
        unload();
        seam_net_sleep = nullptr;
        seam_mmio = saved;
        skb_napi_free_cache_flush();
        drain(&skb_napi_cache.page);
        drain(&skb_netdev_frag_cache);
        EXPECT_EQ(pa_pages_in_use(), pages_before) << "pages left behind";
    }
};

} // namespace etsectest
