// "switch" family requests against the AR8327 driver bound through the
// MDIO core and PHY library to the register model: the first bytes pick
// the command, the attribute id, the port or VLAN index and the sender's
// rights; the rest follow as raw attributes (nested ports and link values
// among them). Every register write reaches the model whole and in the
// chip's half order, the driver's tables are never indexed past their
// ends (the sanitizers see to that), replies hold whole messages and
// dumps run to their end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "host_names.h"
#include "seam.h"
#include "seam_netlink.h"
#include "seam_pid.h"
#include "seam_rtnl.h"
#include "seam_sched.h"
#include "seam_workqueue.h"
#include "../host/switch/ar8x_model.h"
#include <morvu/ar8216.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/fs_internal.h>
#include <morvu/kernfs.h>
#include <morvu/jiffies.h>
#include <morvu/kobject.h>
#include <morvu/leds.h>
#include <morvu/netdevice.h>
#include <morvu/phy.h>
#include <morvu/radix-tree.h>
#include <morvu/seq_file.h>
#include <morvu/skbuff.h>
#include <morvu/switch.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/netlink_sock.h>
#include <net/proc_net.h>

int devlink_class_start();
void proc_caches_create();
extern void (*seam_msleep_hook)(u32 msecs);
extern long (*seam_net_sleep)(long timeout);

namespace {

void need(bool ok)
{
    if (!ok)
        abort();
}

void fake_msleep(u32 ms) { seam_jiffies_advance(msecs_to_jiffies(ms)); }
long fake_sleep(long timeout)
{
    seam_jiffies_advance((u32)timeout);
    return 0;
}

ar8x_model *model;
swcfg_switch *sw;
netlink_socket_record user;

void start()
{
    static bool started;
    seam_enter_process(50);
    if (started)
        return;
    started = true;
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    // In start-up order: the object and file trees, the device model, the
    // network core and the families, then the drivers.
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    device_model_start();
    seq_file_start();
    proc_caches_create();
    skb_caches_init();
    net_defaults_init();
    net_namespace_init();
    if (net_sysctl_init() || net_core_sysctl_init() || uevent_start() || devlink_class_start())
        abort();
    proc_netdir_init();
    if (netdev_core_start() || phy_library_startup() || leds_class_init() || genetlink_init() || swcfg_startup() ||
        ar8x_startup())
        abort();
    seam_msleep_hook = fake_msleep;
    seam_net_sleep = fake_sleep;

    static ar83x_board_data board{};
    model = new ar8x_model("ar8x-fz");
    model->setup(0x12, 1, 0x004dd034);
    model->bus->phy_mask = ~0u;
    need(mdiobus_register(model->bus) == 0);
    phy_device *phy = get_phy_device(model->bus, 0, false);
    need(!IS_ERR(phy));
    phy->mdio.dev.platform_data = &board;
    need(phy_device_register(phy) == 0);
    need(phy->priv != nullptr);
    sw = &static_cast<ar8x_switch *>(phy->priv)->dev;
    need(sw->ports == 7 && sw->vlans == 4096);
}

void check_buffers()
{
    for (int i = 0; i < seam_netlink_count; i++) {
        const seam_netlink_sent &s = seam_netlink_log[i];
        const u32 have = s.len < sizeof s.bytes ? s.len : (u32)sizeof s.bytes;
        for (u32 off = 0; off + NLMSG_HDRLEN <= have;) {
            nlmsg_header h;
            memcpy(&h, s.bytes + off, sizeof h);
            need(h.nlmsg_len >= (u32)NLMSG_HDRLEN && off + h.nlmsg_len <= s.len);
            off += (u32)nlmsg_align((int)h.nlmsg_len);
        }
    }
}

void put_attr(std::vector<u8> &b, u16 type, const void *data, u16 len)
{
    const u16 hdr[2] = {(u16)(4 + len), type};
    b.insert(b.end(), reinterpret_cast<const u8 *>(hdr), reinterpret_cast<const u8 *>(hdr) + 4);
    b.insert(b.end(), static_cast<const u8 *>(data), static_cast<const u8 *>(data) + len);
    while (b.size() % 4)
        b.push_back(0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 4 || size > 4096)
        return 0;
    // Indexes around the port and VLAN counts, or any byte.
    static const u32 wheres[] = {0, 1, 6, 7, 8, 4094, 4095, 4096, 0xffffffff};
    const u8 cmd = (u8)(1 + data[0] % 12);
    const u8 sel = data[1];
    const u32 where = data[2] & 0x80 ? wheres[data[2] % (sizeof wheres / sizeof wheres[0])] : data[2];
    // Attribute ids are small indexes into the driver's lists, or the
    // framework's own from 4096 on.
    const u32 attr_id = data[3] & 0x80 ? 4096 + (data[3] & 3) : data[3] % 32;

    std::vector<u8> b(NLMSG_HDRLEN + GENL_HDRLEN, 0);
    if (!(sel & 0x80)) {
        const u32 id = sel & 1 ? sw->id + 1 : sw->id;
        put_attr(b, SWITCH_ATTR_ID, &id, 4);
    }
    if (!(sel & 0x40))
        put_attr(b, SWITCH_ATTR_OP_ID, &attr_id, 4);
    if (sel & 0x20)
        put_attr(b, SWITCH_ATTR_OP_PORT, &where, 4);
    if (sel & 0x10)
        put_attr(b, SWITCH_ATTR_OP_VLAN, &where, 4);
    b.insert(b.end(), data + 4, data + size);
    nlmsg_header h = {(u32)b.size(), (u16)swcfg_genl_family.id,
                      (u16)(NLM_F_REQUEST | NLM_F_ACK | (sel & 0x08 ? NLM_F_DUMP : 0)), 1, 0};
    memcpy(b.data(), &h, sizeof h);
    const genl_message_header gh = {cmd, 1, 0};
    memcpy(b.data() + NLMSG_HDRLEN, &gh, sizeof gh);

    seam_netlink_clear();
    user = {};
    refcount_set(&user.sk.sk_refcnt, 1);
    user.sk.sk_net = &init_net;
    user.sk.sk_rcvbuf = 1 << 20;
    mutex_init(&user.cb_def_mutex);
    user.cb_mutex = &user.cb_def_mutex;
    user.key.portid = 100;
    seam_netlink_add_port(&user.sk, 100);
    seam_capable = !(sel & 0x04);
    seam_rtnl_sender_capable = seam_capable;

    skbuff *skb = alloc_skb((unsigned int)b.size(), GFP_KERNEL);
    memcpy(skb_put(skb, (unsigned int)b.size()), b.data(), b.size());
    *netlink_cb(skb) = {};
    netlink_cb(skb)->portid = 100;
    netlink_cb(skb)->sk = &user.sk;
    seam_netlink_kernel_input(genl_sock_of(&init_net), skb);
    kfree_skb(skb);
    for (int round = 0; user.cb_running && round < 64; round++)
        netlink_dump_step(&user.sk);
    need(!user.cb_running);
    (void)seam_workqueue_run();
    check_buffers();
    // A set never leaves half a register written.
    need(model->torn == 0 && !model->pending);
    seam_netlink_clear();
    model->written.clear();
    model->writes_of.clear();
    model->vlan_loads.clear();
    return 0;
}
