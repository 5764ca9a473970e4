// The "pcieport" driver: every PCI Express port gets one child device per
// service it may offer (hot-plug, PME, AER, DPC, bandwidth notification)
// on the "pci_express" bus, for service drivers to bind to.
#include <morvu/pci.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/slab.h>
#include <asm/pci-bridge.h>

// Turns each PCI Express port into the parent of small service devices. A probe checks the port
// type, enables the port, works out which services the kernel may own and adds one child device
// for each. Service drivers are registered on the same bus and reached through wrappers that
// convert the generic device back to its service type. Removal, error resume and lookup walk the
// port's children and skip those on other buses. The event collector's association data is read
// separately and hangs off its pci_dev.
#define PCI_EXP_SLTCTL_CCIE 0x0010
#define PCI_EXP_SLTCTL_HPIE 0x0020
#define PCI_EXP_LNKCAP_LBNC 0x00200000
#define PCI_EXT_CAP_ID_DPC 0x1d
#define PCI_EXT_CAP_ID_RCEC 0x07
#define PCI_RCEC_RCIEP_BITMAP 4
#define PCI_RCEC_BUSN 8
#define PCI_CLASS_SYSTEM_RCEC 0x0807

namespace {

bool is_port_type(const pci_dev *dev)
{
    if (!dev->pcie_cap)
        return false;
    int t = pci_pcie_type(dev);
    return t == PCI_EXP_TYPE_ROOT_PORT || t == PCI_EXP_TYPE_UPSTREAM || t == PCI_EXP_TYPE_DOWNSTREAM ||
           t == PCI_EXP_TYPE_RC_EC;
}

u32 services_of(pci_dev *port)
{
    pci_host_bridge *host = pci_find_host_bridge(port->bus);
    int type = pci_pcie_type(port);
    u32 services = 0;
    // Native control needs either the override option or the host bridge's mark; otherwise the
    // slot interrupt bits stay as they are.
    if (port->is_hotplug_bridge && (pcie_ports_opt_native || host->mark_native_pcie_hotplug)) {
        services |= PCIE_PORT_SERVICE_HP;
        // Firmware may have left slot interrupts on that nobody handles yet.
        (void)pcie_capability_clear_and_set_word(port, PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_HPIE,
                                                 0);
    }
    if (port->aer_cap_offset && pci_aer_usable() && (pcie_ports_opt_native || host->mark_native_aer)) {
        services |= PCIE_PORT_SERVICE_AER;
        (void)pci_disable_pcie_error_reporting(port);
    }
    if (type == PCI_EXP_TYPE_ROOT_PORT && (pcie_ports_opt_native || host->mark_native_pme))
        services |= PCIE_PORT_SERVICE_PME;
    // Has to follow the AER decision: without the DPC option, a port that did not get AER above
    // gets no DPC either.
    if (pci_find_ext_capability(port, PCI_EXT_CAP_ID_DPC) && pci_aer_usable() &&
        (pcie_ports_opt_dpc_native || (services & PCIE_PORT_SERVICE_AER)))
        services |= PCIE_PORT_SERVICE_DPC;
    if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM) {
        u32 linkcap = 0;
        (void)pcie_capability_read_dword(port, PCI_EXP_LNKCAP, &linkcap);
        if (linkcap & PCI_EXP_LNKCAP_LBNC)
            services |= PCIE_PORT_SERVICE_BWNOTIF;
    }
    return services;
}

void pcie_service_release(device *d) { kfree(to_pcie_service_device(d)); }

bool service_device_add(pci_dev *port, u32 service, int irq)
{
    auto *sd = static_cast<pcie_service_device *>(kzalloc(sizeof(pcie_service_device), GFP_KERNEL));
    if (!sd)
        return false;
    sd->irq = irq;
    sd->port = port;
    sd->service = service;
    device *d = &sd->dev;
    // From here the device is reference counted, so a failure below has to end in put_device,
    // which frees it through pcie_service_release, and not in a direct kfree.
    device_initialize(d);
    d->bus = &pcie_port_bus_type;
    d->release = pcie_service_release;
    d->parent = &port->dev;
    // Port type and service bit make the name unique among siblings: a downstream port (type 6)
    // with service bit 0x8 gives (6 - 4) << 8 | 0x8 = 0x208, so the name ends in pcie208.
    if (dev_set_name(d, "%s:pcie%03x", pci_name(port), (unsigned)((pci_pcie_type(port) - 4) << 8) | service) ||
        device_add(d)) {
        put_device(d);
        return false;
    }
    return true;
}

int services_register(pci_dev *port)
{
    int ret = pci_enable_device(port);
    if (ret)
        return ret;
    u32 services = services_of(port);
    // A port with nothing to offer still probes successfully and stays enabled; pcie_port_remove
    // does the matching disable.
    if (!services)
        return 0;
    pci_set_master(port);
    // Without message-signalled interrupts every service shares the port's
    // line; only hot-plug can go on without one (it may poll).
    int irq = (int)port->irq;
    if (!irq)
        services &= PCIE_PORT_SERVICE_HP;
    if (!services) {
        pci_disable_device(port);
        return -ENODEV;
    }
    int made = 0;
    // A service that cannot be created is skipped; the probe fails only when none could be made.
    for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
        if ((services & (1u << i)) && service_device_add(port, 1u << i, irq))
            made++;
    if (!made) {
        pci_disable_device(port);
        return -ENODEV;
    }
    return 0;
}

int pcie_service_remove_iter(device *d, void *)
{
    if (d->bus == &pcie_port_bus_type)
        device_unregister(d);
    return 0;
}

// A successful probe takes a reference that pcie_service_remove drops after svc_remove has
// returned, so the service driver can use the device until then.
int pcie_service_probe(device *d)
{
    if (!d->driver)
        return -ENODEV;
    pcie_service_driver *drv = to_pcie_service_driver(d->driver);
    if (!drv->svc_probe)
        return -ENODEV;
    int ret = drv->svc_probe(to_pcie_service_device(d));
    if (ret)
        return ret;
    (void)get_device(d);
    return 0;
}

int pcie_service_remove(device *d)
{
    pcie_service_driver *drv = d->driver ? to_pcie_service_driver(d->driver) : nullptr;
    if (drv && drv->svc_remove) {
        drv->svc_remove(to_pcie_service_device(d));
        put_device(d);
    }
    return 0;
}

void pcie_service_shutdown(device *) {}

struct find_arg {
    u32 service;
    device *found;
};

// A nonzero return ends the walk, so the first bound child whose driver handles the service wins.
// Unbound children cannot match, because the service is read from the driver and not from the
// device.
int find_service_iter(device *d, void *data)
{
    auto *arg = static_cast<find_arg *>(data);
    if (d->bus != &pcie_port_bus_type || !d->driver)
        return 0;
    if (to_pcie_service_driver(d->driver)->svc_service == arg->service) {
        arg->found = d;
        return 1;
    }
    return 0;
}

int error_resume_iter(device *d, void *data)
{
    if (d->bus != &pcie_port_bus_type || !d->driver)
        return 0;
    pcie_service_driver *drv = to_pcie_service_driver(d->driver);
    if (drv->svc_error_resume)
        drv->svc_error_resume(static_cast<pci_dev *>(data));
    return 0;
}

int port_error_detected(pci_dev *, int) { return 2; } // can recover
int port_mmio_enabled(pci_dev *) { return 5; }        // recovered
int port_slot_reset(pci_dev *port)
{
    // Restore comes first: a save straight after the reset would record the reset values.
    pci_restore_state(port);
    (void)pci_save_state(port);
    return 5;
}
void port_resume(pci_dev *port) { (void)device_for_each_child(&port->dev, port, error_resume_iter); }

const pci_error_handlers port_err_handler = {
    .on_error_detected = port_error_detected,
    .on_mmio_enabled = port_mmio_enabled,
    .on_slot_reset = port_slot_reset,
    .on_resume = port_resume,
};

int port_probe(pci_dev *port, const pci_device_id *) { return pcie_port_probe(port); }

// Entries match any vendor on the full 24-bit class code, and the empty one ends the table.
// Conventional bridges match too; is_port_type turns them away in the probe.
const pci_device_id port_ids[] = {
    {PCI_DEVICE(PCI_ANY_ID32, PCI_ANY_ID32), .class_ = PCI_CLASS_BRIDGE_PCI << 8, .class_mask = 0xffffff},
    {PCI_DEVICE(PCI_ANY_ID32, PCI_ANY_ID32), .class_ = PCI_CLASS_BRIDGE_PCI << 8 | 1, .class_mask = 0xffffff},
    {PCI_DEVICE(PCI_ANY_ID32, PCI_ANY_ID32), .class_ = PCI_CLASS_SYSTEM_RCEC << 8, .class_mask = 0xffffff},
    {},
};

} // namespace

int pcie_port_probe(pci_dev *port)
{
    if (!is_port_type(port))
        return -ENODEV;
    int ret = services_register(port);
    if (ret)
        return ret;
    (void)pci_save_state(port);
    port->dev.power.driver_flags |= 0x5; // no direct completion, smart suspend
    return 0;
}

// Also serves as the shutdown hook. The children go first, so service drivers are unbound while
// the port is still enabled.
void pcie_port_remove(pci_dev *port)
{
    (void)device_for_each_child(&port->dev, nullptr, pcie_service_remove_iter);
    pci_disable_device(port);
}

pci_driver pcie_portdriver = {
    .name = "pcieport",
    .id_table = port_ids,
    .probe = port_probe,
    .remove = pcie_port_remove,
    .shutdown = pcie_port_remove,
    .err_handler = &port_err_handler,
};

int pcie_port_service_register(pcie_service_driver *drv)
{
    if (pcie_ports_opt_compat)
        return -ENODEV;
    drv->driver.name = drv->svc_name;
    drv->driver.bus = &pcie_port_bus_type;
    drv->driver.probe = pcie_service_probe;
    drv->driver.remove = pcie_service_remove;
    drv->driver.shutdown = pcie_service_shutdown;
    return driver_register(&drv->driver);
}

void pcie_port_service_unregister(pcie_service_driver *drv) { driver_unregister(&drv->driver); }

// Returns null when no bound driver handles the service. No reference is taken on the device
// returned.
device *pcie_port_find_device(pci_dev *port, u32 service)
{
    find_arg arg = {service, nullptr};
    (void)device_for_each_child(&port->dev, &arg, find_service_iter);
    return arg.found;
}

void pci_rcec_setup(pci_dev *dev)
{
    if (!dev->pcie_cap || pci_pcie_type(dev) != PCI_EXP_TYPE_RC_EC)
        return;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_RCEC);
    if (!pos)
        return;
    auto *rcec = static_cast<rcec_assoc *>(kzalloc(sizeof(rcec_assoc), GFP_KERNEL));
    if (!rcec)
        return;
    u32 hdr = 0, busn = 0;
    (void)pci_read_config_dword(dev, pos, &hdr);
    (void)pci_read_config_dword(dev, pos + PCI_RCEC_RCIEP_BITMAP, &rcec->bitmap);
    // From capability version 2 on, a register gives the bus range: 0x00050300 means next_bus 3
    // and last_bus 5. Older versions get 0xff and 0, a range that starts after its end and so
    // holds no bus.
    if (((hdr >> 16) & 0xf) >= 2) {
        (void)pci_read_config_dword(dev, pos + PCI_RCEC_BUSN, &busn);
        rcec->next_bus = (u8)(busn >> 8);
        rcec->last_bus = (u8)(busn >> 16);
    } else {
        rcec->next_bus = 0xff;
        rcec->last_bus = 0;
    }
    dev->rcec_assoc = rcec;
}

void pci_rcec_release(pci_dev *dev)
{
    kfree(dev->rcec_assoc);
    // Clearing the pointer makes a second call harmless, since kfree accepts null.
    dev->rcec_assoc = nullptr;
}

int pcie_port_driver_start()
{
    if (pcie_ports_opt_compat)
        return -EACCES;
    (void)pcie_aer_service_start(); // never available here
    return __pci_register_driver(&pcie_portdriver, nullptr, "pcieportdrv");
}

device_startup_call(pcie_port_driver_start);
