// PCI Express port services on the simulator: which services a port gets,
// the names of their devices, interrupt-less ports, service drivers and
// the "pcie_ports=compat" refusals.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/device_fixture_bus.h"
#include "pcie_tree.h"
#include <morvu/errno.h>

namespace {

// Port services are tested on simulated ports that are also registered with the device model,
// because probing a port creates one child device per service and service drivers bind to those
// children. Cases make ports with the fixture's helper, call the probe directly and compare the
// names of the children. TearDown unbinds and deletes whatever the helper made. The event
// collector case at the end needs only configuration space.
void no_release(device *) {}

int child_name(device *d, void *data)
{
    // The walk passes the caller's vector through as data, and returning 0 keeps it going to the
    // next child.
    static_cast<std::vector<std::string> *>(data)->push_back(dev_name(d));
    return 0;
}

class PciePortdrv : public dm_fixture {
protected:
    pcie_tree t;
    // Kept in creation order. TearDown works from this list, and its size also supplies the next
    // bus number.
    std::vector<pci_dev *> added;

    void SetUp() override
    {
        dm_fixture::SetUp();
        // The bus types are global and stay registered between cases, so each is registered only
        // if no earlier test has done so.
        if (!pci_bus_type.p) {
            ASSERT_EQ(bus_register(&pci_bus_type), 0);
        }
        if (!pcie_port_bus_type.p) {
            ASSERT_EQ(bus_register(&pcie_port_bus_type), 0);
        }
    }
    void TearDown() override
    {
        for (auto it = added.rbegin(); it != added.rend(); ++it) {
            // Service children hang from the port, so they have to go before the port itself is
            // deleted.
            if (pci_is_enabled(*it)) // bound and not yet removed
                pcie_port_remove(*it);
            device_del(&(*it)->dev);
            // Drops the reference taken by device_initialize. The release callback does nothing,
            // so the port's storage is left alone.
            put_device(&(*it)->dev);
        }
        pcie_ports_opt_compat = pcie_ports_opt_native = false;
    }
    // A port on the root bus, known to the device model.
    pci_dev *port(int type, unsigned devfn, u32 irq, bool on_pci_bus = false)
    {
        // The first port gets bus 1 below it, the second bus 2, and so on, which holds because the
        // port joins the list only at the end.
        pci_dev *p = t.port(t.root, devfn, type, 1 + (int)added.size());
        p->irq = irq;
        device_initialize(&p->dev);
        // The release callback and the name must be in place before device_add, which fails for a
        // device without a name.
        p->dev.release = no_release;
        if (on_pci_bus)
            p->dev.bus = &pci_bus_type;
        EXPECT_EQ(dev_set_name(&p->dev, "%s", pci_name(p)), 0);
        EXPECT_EQ(device_add(&p->dev), 0);
        added.push_back(p);
        return p;
    }
    static std::vector<std::string> children(pci_dev *p)
    {
        std::vector<std::string> names;
        (void)device_for_each_child(&p->dev, &names, child_name);
        return names;
    }
};

TEST_F(PciePortdrv, services_and_their_names)
{
    t.host.mark_native_pme = 1;
    pci_dev *rp = port(PCI_EXP_TYPE_ROOT_PORT, PCI_DEVFN(1, 0), 20);
    // Bit 21 of Link Capabilities announces bandwidth notification, which adds the second child.
    t.set_pcie_reg(rp, PCI_EXP_LNKCAP, 4, 0x00200000);
    EXPECT_EQ(pcie_port_probe(rp), 0);
    // The first digit of the suffix depends on the port type, 0 for a root port and 2 for a
    // downstream port. The other two are the service: 01 for PME, 04 for hot-plug and 10 for
    // bandwidth notification.
    EXPECT_EQ(children(rp), (std::vector<std::string>{"0000:00:01.0:pcie001", "0000:00:01.0:pcie010"}));
    EXPECT_TRUE(pci_is_enabled(rp));
    EXPECT_TRUE(t.cfg(rp).get(PCI_COMMAND, 2) & PCI_COMMAND_MASTER);
    EXPECT_EQ(rp->dev.power.driver_flags & 0x5, 0x5u);

    // A hot-plug downstream port: firmware's slot interrupts go off.
    t.host.mark_native_pcie_hotplug = 1;
    pci_dev *dsp = port(PCI_EXP_TYPE_DOWNSTREAM, PCI_DEVFN(2, 0), 21);
    dsp->is_hotplug_bridge = 1;
    dsp->pcie_flags |= PCI_EXP_FLAGS_SLOT;
    t.set_pcie_reg(dsp, PCI_EXP_SLTCTL, 2, 0x0031);
    EXPECT_EQ(pcie_port_probe(dsp), 0);
    // The host still grants PME, but a downstream port gets no PME child.
    EXPECT_EQ(children(dsp), std::vector<std::string>{"0000:00:02.0:pcie204"});
    // The interrupt enables 0x10 and 0x20 are cleared and the rest is kept: 0x31 becomes 0x01.
    EXPECT_EQ(t.pcie_reg(dsp, PCI_EXP_SLTCTL, 2), 0x0001u);

    // Without an interrupt only hot-plug is left; the rest makes no child.
    pci_dev *quiet = port(PCI_EXP_TYPE_DOWNSTREAM, PCI_DEVFN(3, 0), 0);
    quiet->is_hotplug_bridge = 1;
    // The link announces bandwidth notification as before, so its missing child is due to the
    // absent interrupt.
    t.set_pcie_reg(quiet, PCI_EXP_LNKCAP, 4, 0x00200000);
    EXPECT_EQ(pcie_port_probe(quiet), 0);
    EXPECT_EQ(children(quiet), std::vector<std::string>{"0000:00:03.0:pcie204"});
}

TEST_F(PciePortdrv, refusals_and_ports_without_services)
{
    // Not a PCI Express port.
    pci_dev *plain = t.fn(t.root, PCI_DEVFN(5, 0), -1, PCI_CLASS_BRIDGE_PCI << 8);
    // The class code of a bridge is not enough without a PCI Express capability, and an endpoint
    // has the capability but the wrong type.
    EXPECT_EQ(pcie_port_probe(plain), -ENODEV);
    pci_dev *ep = t.fn(t.root, PCI_DEVFN(6, 0), PCI_EXP_TYPE_ENDPOINT);
    EXPECT_EQ(pcie_port_probe(ep), -ENODEV);

    // No service at all: bound, enabled, childless.
    pci_dev *up = port(PCI_EXP_TYPE_UPSTREAM, PCI_DEVFN(1, 0), 20);
    EXPECT_EQ(pcie_port_probe(up), 0);
    EXPECT_TRUE(children(up).empty());
    EXPECT_TRUE(pci_is_enabled(up));

    // Services but no interrupt and no hot-plug: refused and disabled again.
    t.host.mark_native_pme = 1;
    pci_dev *rp = port(PCI_EXP_TYPE_ROOT_PORT, PCI_DEVFN(2, 0), 0);
    EXPECT_EQ(pcie_port_probe(rp), -ENODEV);
    // The probe enables the port before it finds that no service can run, so the failure path has
    // to undo that.
    EXPECT_FALSE(pci_is_enabled(rp));
    EXPECT_TRUE(children(rp).empty());
    // The PME permission can come from the option instead of the host.
    t.host.mark_native_pme = 0;
    pcie_ports_opt_native = true;
    rp->irq = 22;
    // The same port is probed again, which works only if the failed attempt left nothing behind.
    EXPECT_EQ(pcie_port_probe(rp), 0);
    EXPECT_EQ(children(rp), std::vector<std::string>{"0000:00:02.0:pcie001"});

    pcie_ports_opt_compat = true;
    EXPECT_EQ(pcie_port_driver_start(), -EACCES);
    pcie_service_driver sdrv;
    sdrv.svc_name = "pme_test";
    sdrv.svc_service = PCIE_PORT_SERVICE_PME;
    // Refused registration also means that the local driver object is never left on the bus after
    // the test returns.
    EXPECT_EQ(pcie_port_service_register(&sdrv), -ENODEV);
}

// Shared by both callbacks. Removals are stored with a leading "-", so one list shows the order of
// binding and unbinding.
std::vector<std::string> svc_probes;
int svc_probe(pcie_service_device *d)
{
    svc_probes.push_back(dev_name(&d->dev));
    return 0;
}
void svc_remove(pcie_service_device *d) { svc_probes.push_back("-" + std::string(dev_name(&d->dev))); }
int resumed;
void svc_error_resume(pci_dev *) { resumed++; }

TEST_F(PciePortdrv, service_drivers_bind_and_are_found)
{
    t.host.mark_native_pme = 1;
    pci_dev *rp = port(PCI_EXP_TYPE_ROOT_PORT, PCI_DEVFN(1, 0), 20);
    t.set_pcie_reg(rp, PCI_EXP_LNKCAP, 4, 0x00200000);
    ASSERT_EQ(pcie_port_probe(rp), 0);
    // The child device exists already, but the lookup wants one with a bound driver.
    EXPECT_EQ(pcie_port_find_device(rp, PCIE_PORT_SERVICE_PME), nullptr);

    svc_probes.clear();
    resumed = 0;
    pcie_service_driver sdrv;
    sdrv.svc_name = "pme_test";
    sdrv.svc_probe = svc_probe;
    sdrv.svc_remove = svc_remove;
    sdrv.svc_error_resume = svc_error_resume;
    // Port type and service must both fit, so the bandwidth child of the same port is not offered
    // to this driver.
    sdrv.svc_port_type = PCI_EXP_TYPE_ROOT_PORT;
    sdrv.svc_service = PCIE_PORT_SERVICE_PME;
    ASSERT_EQ(pcie_port_service_register(&sdrv), 0);
    // Registration binds at once to children that already exist.
    EXPECT_EQ(svc_probes, std::vector<std::string>{"0000:00:01.0:pcie001"});
    device *found = pcie_port_find_device(rp, PCIE_PORT_SERVICE_PME);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(dev_name(found), "0000:00:01.0:pcie001");
    EXPECT_EQ(to_pcie_service_device(found)->irq, 20);
    EXPECT_EQ(to_pcie_service_device(found)->port, rp);
    // The bandwidth child has no driver: not found.
    EXPECT_EQ(pcie_port_find_device(rp, PCIE_PORT_SERVICE_BWNOTIF), nullptr);

    // Recovery callbacks of the port driver.
    const pci_error_handlers *eh = pcie_portdriver.err_handler;
    EXPECT_EQ(eh->on_error_detected(rp, 1), 2);
    EXPECT_EQ(eh->on_mmio_enabled(rp), 5);
    EXPECT_EQ(eh->on_slot_reset(rp), 5);
    eh->on_resume(rp);
    // Resume is passed on to the service drivers bound below the port. The child without a driver
    // adds nothing to the count.
    EXPECT_EQ(resumed, 1);

    // Unregistering unbinds the child and so runs the remove callback. It must happen while the
    // local driver object still exists.
    pcie_port_service_unregister(&sdrv);
    EXPECT_EQ(svc_probes.back(), "-0000:00:01.0:pcie001");
    EXPECT_EQ(pcie_port_find_device(rp, PCIE_PORT_SERVICE_PME), nullptr);

    // Removing the port takes its children away.
    pcie_port_remove(rp);
    EXPECT_TRUE(children(rp).empty());
    // The port reads as disabled now, so TearDown will not remove it a second time.
    EXPECT_FALSE(pci_is_enabled(rp));
}

TEST_F(PciePortdrv, event_collector_association)
{
    pci_dev *ec = t.fn(t.root, PCI_DEVFN(7, 0), PCI_EXP_TYPE_RC_EC, 0x080700);
    t.cfg(ec).add_ext_cap(0x07, 0x100, 0x10, 2);
    // Each bit stands for a device number on the collector's own bus, so 0x0c is devices 2 and 3.
    t.cfg(ec).set(0x104, 4, 0x0000000c);
    // The bus range has its first bus in bits 8-15 and its last in bits 16-23, here 3 to 5.
    t.cfg(ec).set(0x108, 4, 0x00050300);
    pci_rcec_setup(ec);
    ASSERT_NE(ec->rcec_assoc, nullptr);
    EXPECT_EQ(ec->rcec_assoc->bitmap, 0xcu);
    EXPECT_EQ(ec->rcec_assoc->next_bus, 3);
    EXPECT_EQ(ec->rcec_assoc->last_bus, 5);
    pci_rcec_release(ec);
    EXPECT_EQ(ec->rcec_assoc, nullptr);

    pci_dev *old = t.fn(t.root, PCI_DEVFN(8, 0), PCI_EXP_TYPE_RC_EC, 0x080700);
    // Capability version 1 has no bus range register. The same value is placed there to show that
    // it is ignored, and 0xff to 0 stands for an empty range.
    t.cfg(old).add_ext_cap(0x07, 0x100, 0x10, 1);
    t.cfg(old).set(0x108, 4, 0x00050300);
    pci_rcec_setup(old);
    ASSERT_NE(old->rcec_assoc, nullptr);
    EXPECT_EQ(old->rcec_assoc->next_bus, 0xff);
    EXPECT_EQ(old->rcec_assoc->last_bus, 0);
    pci_dev *ep = t.fn(t.root, PCI_DEVFN(9, 0), PCI_EXP_TYPE_ENDPOINT);
    // The capability alone is not enough, as the function's type must be an event collector.
    t.cfg(ep).add_ext_cap(0x07, 0x100);
    pci_rcec_setup(ep);
    EXPECT_EQ(ep->rcec_assoc, nullptr);
}

} // namespace
