// Sequences of 56-byte VLAN ioctl records (every command, names from a
// small set or raw bytes, privileged or not) against the lower device
// "fzv0": every answer is 0 or an error number, an unprivileged change
// makes or removes nothing, and the lower device's table always holds
// exactly the VLAN devices registered over it.
#include "fuzz_netdev.h"
#include "fuzz_skb.h"
#include <sys/mman.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include "seam.h"
#include <morvu/hardirq.h>
#include <morvu/netdevice.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/if_vlan.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

extern bool seam_capable;

namespace {

// Pages with per-CPU areas (the bridge's and the VLANs' counters), then
// the device core.
void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
    flow_dissector_descs_init();
    fuzz_netdev::start();
    softnet_start();
}


net_device *low;
// A lower device of no driver: no operations beyond the defaults.
constinit const netdev_ops low_ops = {};

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    memory();
    rtnl_lock();
    low = alloc_netdev(0, "fzv0", NET_NAME_USER, ether_setup);
    if (!low)
        abort();
    low->dev_ops = &low_ops;
    const u8 mac[6] = {0x02, 0, 0, 0, 0x40, 1};
    memcpy(low->dev_addr, mac, 6);
    low->nd_net = &init_net;
    if (register_netdevice(low))
        abort();
    rtnl_unlock();
    // The whole start-up: the name space's VLAN state lives in its slot.
    if (vlan_module_start())
        abort();
}

unsigned int vlan_devices()
{
    unsigned int n = 0;
    net_device *dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list)
    {
        if (!is_vlan_dev(dev))
            continue;
        if (vlan_dev_real_dev(dev) != low)
            abort();
        n++;
    }
    return n;
}

// VLAN devices may stack (an id on a VLAN device): each lower device's
// count and slots hold its direct VLAN devices only.
unsigned int direct_vlans(const net_device *real)
{
    unsigned int n = 0;
    net_device *dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list)
    {
        if (is_vlan_dev(dev) && vlan_dev_priv(dev)->real_dev == real)
            n++;
    }
    return n;
}

void check()
{
    (void)vlan_devices();
    net_device *real;
    list_for_each_entry(real, &init_net.dev_base_head, dev_list)
    {
        const vlan_real_info *info = vlan_info_of(real);
        if ((info ? info->vlan_dev_count : 0) != direct_vlans(real))
            abort();
    }
    net_device *dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list)
    {
        if (!is_vlan_dev(dev))
            continue;
        const vlan_real_info *info = vlan_info_of(vlan_dev_priv(dev)->real_dev);
        if (!info || vlan_group_get_device(info, vlan_dev_priv(dev)->vlan_proto, vlan_dev_priv(dev)->vlan_id) != dev)
            abort();
    }
}

void remove_all()
{
    rtnl_lock();
    LIST_HEAD(kill);
    net_device *dev, *tmp;
    // The direct ones only: a stacked VLAN device goes with its lower one,
    // through the device notifier, as a deletion from user space does.
    list_for_each_entry_safe(dev, tmp, &init_net.dev_base_head, dev_list)
    {
        if (is_vlan_dev(dev) && vlan_dev_priv(dev)->real_dev == low)
            vlan_dev_unregister(dev, &kill);
    }
    unregister_netdevice_many(&kill);
    vlan_net_of(&init_net)->name_type = VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD;
    rtnl_unlock();
    seam_rcu_quiescent();
}

const char *const names[] = {"fzv0", "fzv0.5", "vlan0005", "vlan5", "fzv0.0005", "config", "nosuch"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    // Records: a selector byte, then 56 bytes of request.
    while (size >= 1 + sizeof(vlan_ioctl_request)) {
        const u8 sel = data[0];
        vlan_ioctl_request req;
        memcpy(&req, data + 1, sizeof req);
        data += 1 + sizeof req;
        size -= 1 + sizeof req;
        req.command = (s32)((u32)req.command % 12);
        if (sel & 0x01)
            (void)strscpy(req.device_name, names[(sel >> 1) % 7], sizeof req.device_name);
        if ((sel & 0x10) && req.command == ADD_VLAN_CMD) {
            // A creation on the lower device with an id near the edges.
            (void)strscpy(req.device_name, "fzv0", sizeof req.device_name);
            req.argument.value = (s32)((sel >> 5) & 3) * 1365 % 4097 + ((sel >> 1) & 7);
        }
        seam_capable = !(sel & 0x80);
        const unsigned int before = vlan_devices();
        const int err = vlan_ioctl_dispatch(&init_net, &req);
        if (err > 0 || err < -4095)
            abort();
        if (!seam_capable && (req.command == ADD_VLAN_CMD || req.command == DEL_VLAN_CMD) &&
            vlan_devices() != before)
            abort();
        seam_rcu_quiescent();
        check();
    }
    seam_capable = true;
    remove_all();
    check();
    return 0;
}
