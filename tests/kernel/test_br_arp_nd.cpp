// The bridge's ARP proxy and its sysfs files on the machine, over two
// crossed ktnet pairs: the near ends are ports of ktbra0, the far ends the
// hosts behind them. The flags are set through the ports' sysfs files, the
// host's own ARP answers requests for its address, and the files, links
// and renames of "brport" and "brif" follow the ports.
#include <morvu/ktest.h>
#include <net/br_private.h>
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/inetdevice.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/hardirq.h>
#include <morvu/interrupt.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_ipv4.h"
#include "ktest_ipv6.h"
#include "ktest_sysfs.h"
#include "ktest_cred.h"
#include <net/ipv6_stubs.h>
#include <net/ipv6.h>

namespace {

// What reached a far end: frames, and the last ARP packet.
struct far_seen {
    int frames;
    int arp_replies;
    int adverts;
    u8 advert[72];
    u8 eth_dst[6];
    u8 last_reply[28];
    u8 eth_src[6];
};
far_seen seen[2];

int far_rx(skbuff **pskb)
{
    skbuff *skb = *pskb;
    far_seen *s = static_cast<far_seen *>(rcu_dereference(skb->dev->rx_handler_data));
    s->frames++;
    // Neighbour advertisements: IPv6, next header ICMPv6, type 136.
    if (skb->protocol == cpu_to_be16(ETH_P_IPV6) && skb->len >= 40 + 32 && skb->data[6] == 58 &&
        skb->data[40] == 136) {
        s->adverts++;
        memcpy(s->advert, skb->data, sizeof s->advert);
        memcpy(s->eth_dst, eth_hdr(skb)->h_dest, 6);
        memcpy(s->eth_src, eth_hdr(skb)->h_source, 6);
    }
    if (skb->protocol == cpu_to_be16(ETH_P_ARP) && skb->len >= 28 &&
        get_unaligned_be16(skb->data + 6) == ARPOP_REPLY) {
        s->arp_replies++;
        memcpy(s->last_reply, skb->data, 28);
        memcpy(s->eth_src, eth_hdr(skb)->h_source, 6);
    }
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
}

void settle()
{
    for (int i = 0; i < 5; i++) {
        local_bh_disable();
        local_bh_enable();
        softirq_run_pending();
        msleep(10);
    }
}

const u8 host_r[6] = {0x02, 0xaa, 0, 0, 0, 0x01}; // behind port 0
const u8 host_s[6] = {0x02, 0xbb, 0, 0, 0, 0x02}; // behind port 1
const __be32 br_ip = ktest::ip4(198, 51, 100, 1), r_ip = ktest::ip4(198, 51, 100, 10),
             s_ip = ktest::ip4(198, 51, 100, 51);

// A broadcast ARP packet leaving a far end.
skbuff *arp_frame(net_device *dev, u16 op, const u8 *sha, __be32 sip, __be32 tip)
{
    skbuff *skb = alloc_skb(64 + ETH_HLEN + 46, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64 + ETH_HLEN);
    u8 *a = static_cast<u8 *>(skb_put(skb, 46));
    memset(a, 0, 46);
    put_unaligned_be16(1, a);
    put_unaligned_be16(ETH_P_IP, a + 2);
    a[4] = 6;
    a[5] = 4;
    put_unaligned_be16(op, a + 6);
    memcpy(a + 8, sha, 6);
    memcpy(a + 14, &sip, 4);
    memcpy(a + 24, &tip, 4);
    auto *eh = static_cast<ethhdr *>(skb_push(skb, ETH_HLEN));
    memset(eh->h_dest, 0xff, 6);
    memcpy(eh->h_source, sha, 6);
    eh->h_proto = cpu_to_be16(ETH_P_ARP);
    skb_reset_mac_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_ARP);
    return skb;
}

// The sysfs directory of a device, below the root.
bool dev_dir(net_device *dev, char *buf, size_t size)
{
    char tmp[128];
    int len = kernfs_path_from_node(dev->dev.kobj.sd, sysfs_root_node, tmp, sizeof tmp);
    return len > 0 && strscpy(buf, tmp + 1, size) > 0;
}

ssize_t sysfs_rw(const char *path, const char *text, char *out, size_t outsize)
{
    sysfs_test_file tf;
    int err = sysfs_test_open(sysfs_test_lookup(path), text ? fm_write : fm_read, &tf);
    if (err)
        return err;
    ssize_t n = text ? sysfs_test_file_write(&tf, text, strlen(text)) : sysfs_test_file_read(&tf, out, outsize - 1);
    if (!text && n >= 0)
        out[n] = '\0';
    sysfs_test_close(&tf);
    return n;
}

struct rig {
    ktest::ipv6_quiet quiet; // first: before any device is made
    net_device *port[2]{}, *far[2]{}, *brdev = nullptr;
    bridge_priv *br = nullptr;
    char brdir[96] = "", pdir[2][96] = {};

    bool make()
    {
        memset(seen, 0, sizeof seen);
        for (int i = 0; i < 2; i++)
            if (!ktnet_pair(&port[i], &far[i]))
                return false;
        rtnl_lock();
        bool ok = br_bridge_create(&init_net, "ktbra0") == 0;
        brdev = ok ? __dev_get_by_name(&init_net, "ktbra0") : nullptr;
        ok = brdev != nullptr;
        if (ok)
            br = static_cast<bridge_priv *>(netdev_priv(brdev));
        // The proxy's replies leave by the port with a link header of their
        // own: the ports get the Ethernet header operations ktnet lacks.
        for (int i = 0; ok && i < 2; i++)
            port[i]->header_ops = brdev->header_ops;
        for (int i = 0; ok && i < 2; i++)
            ok = netdev_rx_handler_register(far[i], far_rx, &seen[i]) == 0 && dev_open(port[i], nullptr) == 0 &&
                 dev_open(far[i], nullptr) == 0 && br_port_enslave(br, port[i], nullptr) == 0;
        if (ok)
            ok = dev_open(brdev, nullptr) == 0 && ktest::add_addr(brdev, br_ip, 24) == 0;
        rtnl_unlock();
        ok = ok && dev_dir(brdev, brdir, sizeof brdir) && dev_dir(port[0], pdir[0], sizeof pdir[0]) &&
             dev_dir(port[1], pdir[1], sizeof pdir[1]);
        return ok;
    }
    bridge_port *port_of(int i) { return br_port_get_rtnl(port[i]); }
    void send(skbuff *skb)
    {
        if (skb)
            (void)dev_queue_xmit(skb);
        settle();
    }
    ssize_t port_file(int i, const char *name, const char *text, char *out = nullptr, size_t size = 0)
    {
        char path[160];
        snprintf(path, sizeof path, "%s/brport/%s", pdir[i], name);
        return sysfs_rw(path, text, out, size);
    }
    ssize_t bridge_file(const char *name, const char *text, char *out = nullptr, size_t size = 0)
    {
        char path[160];
        snprintf(path, sizeof path, "%s/bridge/%s", brdir, name);
        return sysfs_rw(path, text, out, size);
    }
    ~rig()
    {
        rtnl_lock();
        neigh_ifdown(&arp_tbl, brdev);
        if (brdev) {
            dev_close(brdev);
            LIST_HEAD(kill);
            br_bridge_destroy(brdev, &kill);
            unregister_netdevice_many(&kill);
        }
        for (int i = 0; i < 2; i++)
            if (far[i])
                netdev_rx_handler_unregister(far[i]);
        rtnl_unlock();
        for (int i = 0; i < 2; i++) {
            if (port[i])
                ktnet_unregister(port[i]);
            if (far[i])
                ktnet_unregister(far[i]);
        }
    }
};

} // namespace

KTEST(brproxy, suppression_leaves_announcements_and_the_hosts_own_address_alone)
{
    rig r;
    KT_ASSERT(r.make());
    KT_ASSERT_EQ(r.port_file(1, "neigh_suppress", "1\n"), 2);
    KT_EXPECT(br_opt_get(r.br, BROPT_NEIGH_SUPPRESS_ENABLED));

    // An announcement reaches nobody behind the suppressing port.
    r.send(arp_frame(r.far[0], ARPOP_REQUEST, host_r, r_ip, r_ip));
    KT_EXPECT_EQ(seen[1].frames, 0);
    KT_EXPECT_EQ(seen[0].arp_replies, 0);

    // A request for the bridge's own address is the host's to answer.
    r.send(arp_frame(r.far[0], ARPOP_REQUEST, host_r, r_ip, br_ip));
    KT_EXPECT_EQ(seen[1].frames, 0);
    KT_ASSERT_EQ(seen[0].arp_replies, 1);
    KT_EXPECT(ether_addr_equal(seen[0].eth_src, r.brdev->dev_addr));
    KT_EXPECT(!memcmp(seen[0].last_reply + 14, &br_ip, 4));

    // Suppression off: the announcement floods again.
    KT_ASSERT_EQ(r.port_file(1, "neigh_suppress", "0"), 1);
    KT_EXPECT(!br_opt_get(r.br, BROPT_NEIGH_SUPPRESS_ENABLED));
    r.send(arp_frame(r.far[0], ARPOP_REQUEST, host_r, r_ip, r_ip));
    KT_EXPECT_EQ(seen[1].frames, 1);
}

KTEST(brproxy, a_wifi_port_has_its_stations_answered_for)
{
    rig r;
    KT_ASSERT(r.make());
    KT_ASSERT_EQ(r.port_file(1, "proxyarp_wifi", "1"), 1);
    // The station behind port 1 is learnt, and the host knows its address.
    r.send(arp_frame(r.far[1], ARPOP_REPLY, host_s, s_ip, r_ip));
    KT_ASSERT(br_fdb_lookup(r.br, host_s, 0) != nullptr);
    rtnl_lock();
    neighbour *n = neigh_create(&arp_tbl, &s_ip, r.brdev);
    KT_ASSERT(!IS_ERR(n));
    KT_EXPECT_EQ(neigh_update(n, host_s, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    neigh_release(n);
    rtnl_unlock();
    const int before = seen[1].frames;
    memset(&seen[0], 0, sizeof seen[0]);

    r.send(arp_frame(r.far[0], ARPOP_REQUEST, host_r, r_ip, s_ip));
    KT_ASSERT_EQ(seen[0].arp_replies, 1);
    KT_EXPECT(ether_addr_equal(seen[0].eth_src, host_s));
    KT_EXPECT(!memcmp(seen[0].last_reply + 8, host_s, 6));
    KT_EXPECT(!memcmp(seen[0].last_reply + 14, &s_ip, 4));
    KT_EXPECT(!memcmp(seen[0].last_reply + 18, host_r, 6));
    KT_EXPECT(!memcmp(seen[0].last_reply + 24, &r_ip, 4));
    KT_EXPECT_EQ(seen[1].frames, before); // the station is not bothered
}

KTEST(brproxy, sysfs_files_links_and_renames_follow_the_ports)
{
    rig r;
    KT_ASSERT(r.make());
    char buf[512], path[200];
    // The port lists its files, links to its bridge and is linked from "brif".
    snprintf(path, sizeof path, "%s/brport", r.pdir[0]);
    KT_ASSERT_EQ(sysfs_test_list(path, buf, sizeof buf), 0);
    KT_EXPECT(strstr(buf, "path_cost\n") && strstr(buf, "backup_port\n") && strstr(buf, "offload\n") &&
              strstr(buf, "bridge\n"));
    snprintf(path, sizeof path, "%s/brport/bridge", r.pdir[0]);
    KT_ASSERT_EQ(sysfs_test_link_target(path, buf, sizeof buf), 0);
    KT_EXPECT_STREQ(buf, r.brdir);
    snprintf(path, sizeof path, "%s/brif/%s", r.brdir, r.port[0]->name);
    KT_ASSERT_EQ(sysfs_test_link_target(path, buf, sizeof buf), 0);
    char want[160];
    snprintf(want, sizeof want, "%s/brport", r.pdir[0]);
    KT_EXPECT_STREQ(buf, want);

    // Values read back in the files' formats.
    KT_ASSERT_EQ(r.port_file(0, "priority", "0x20"), 4);
    KT_EXPECT(r.port_file(0, "priority", nullptr, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(buf, "32\n");
    KT_EXPECT_EQ(r.port_file(0, "priority", "64"), -ERANGE);
    KT_EXPECT_EQ(r.bridge_file("group_addr", "01:80:c2:00:00:03"), -EINVAL);
    KT_EXPECT_EQ(r.bridge_file("group_addr", "01:80:c2:00:00:0e"), 17);
    KT_EXPECT(r.bridge_file("group_addr", nullptr, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(buf, "01:80:c2:00:00:0e\n");
    KT_EXPECT_EQ(r.port_file(0, "backup_port", r.port[1]->name), (ssize_t)strlen(r.port[1]->name));
    KT_EXPECT(r.port_of(0)->backup_port == r.port_of(1));
    KT_EXPECT_EQ(r.port_file(0, "backup_port", "\n"), 1);
    KT_EXPECT(r.port_of(0)->backup_port == nullptr);

    // A renamed port device renames its "brif" link.
    char old[IFNAMSIZ];
    (void)strscpy(old, r.port[1]->name, IFNAMSIZ);
    rtnl_lock();
    dev_close(r.port[1]);
    int err = dev_rename(r.port[1], "ktbrren0");
    rtnl_unlock();
    KT_ASSERT_EQ(err, 0);
    KT_EXPECT_STREQ(r.port_of(1)->link_name, "ktbrren0");
    snprintf(path, sizeof path, "%s/brif/ktbrren0", r.brdir);
    KT_EXPECT(sysfs_test_lookup(path) != nullptr);
    snprintf(path, sizeof path, "%s/brif/%s", r.brdir, old);
    KT_EXPECT(sysfs_test_lookup(path) == nullptr);

    // Releasing the port takes its link and directory away.
    rtnl_lock();
    KT_EXPECT_EQ(br_port_release(r.br, r.port[0]), 0);
    rtnl_unlock();
    snprintf(path, sizeof path, "%s/brif/%s", r.brdir, r.port[0]->name);
    KT_EXPECT(sysfs_test_lookup(path) == nullptr);
    snprintf(path, sizeof path, "%s/brport", r.pdir[0]);
    KT_EXPECT(sysfs_test_lookup(path) == nullptr);
}

KTEST(brproxy, sysfs_writes_need_network_administration)
{
    rig r;
    KT_ASSERT(r.make());
    char buf[64];
    static const cred_fs_identity root_without = {0, 0, 0, {}, ~0ull & ~(1ull << CAP_NET_ADMIN)};
    static const cred_fs_identity user = {1000, 1000, 0, {}, 0};
    const cred_fs_identity *const ids[] = {&root_without, &user};
    for (const cred_fs_identity *id : ids) {
        cred_fs_override = id;
        // The files' modes keep an ordinary user out before the store's own check.
        const ssize_t refused = id == &user ? -EACCES : -EPERM;
        KT_EXPECT_EQ(r.port_file(0, "priority", "7"), refused);
        KT_EXPECT_EQ(r.port_file(0, "flush", "1"), refused);
        KT_EXPECT_EQ(r.bridge_file("priority", "7"), refused);
        KT_EXPECT_EQ(r.bridge_file("group_addr", "01:80:c2:00:00:0e"), refused);
        // Reading needs no right.
        KT_EXPECT(r.port_file(0, "priority", nullptr, buf, sizeof buf) > 0);
        KT_EXPECT_STREQ(buf, "32\n");
        KT_EXPECT(r.bridge_file("priority", nullptr, buf, sizeof buf) > 0);
        KT_EXPECT_STREQ(buf, "32768\n");
        cred_fs_override = nullptr;
    }
    KT_EXPECT_EQ(r.port_of(0)->priority, 32u);
}

// A neighbour solicitation for target from host_r, with a source option.
skbuff *ns_frame(net_device *dev, const u8 *src6, const u8 *target6, const u8 *slla)
{
    skbuff *skb = alloc_skb(64 + ETH_HLEN + 40 + 32, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64 + ETH_HLEN);
    u8 *ip = static_cast<u8 *>(skb_put(skb, 40 + 32));
    memset(ip, 0, 72);
    ip[0] = 0x60;
    put_unaligned_be16(32, ip + 4);
    ip[6] = 58;
    ip[7] = 255;
    memcpy(ip + 8, src6, 16);
    static const u8 group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 0x51};
    memcpy(ip + 24, group, 16);
    u8 *m = ip + 40;
    m[0] = 135;
    memcpy(m + 8, target6, 16);
    m[24] = 1;
    m[25] = 1;
    memcpy(m + 26, slla, 6);
    auto *eh = static_cast<ethhdr *>(skb_push(skb, ETH_HLEN));
    const u8 mcast[6] = {0x33, 0x33, 0xff, 0, 0, 0x51};
    memcpy(eh->h_dest, mcast, 6);
    memcpy(eh->h_source, host_r, 6);
    eh->h_proto = cpu_to_be16(ETH_P_IPV6);
    skb_reset_mac_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    return skb;
}

KTEST(brproxy, a_solicitation_for_a_suppressing_ports_station_is_answered_to_its_source_option)
{
    rig r;
    KT_ASSERT(r.make());
    neigh_table *tbl = ipv6_stub->nd_tbl;
    KT_ASSERT(tbl != nullptr);
    KT_ASSERT_EQ(r.port_file(1, "neigh_suppress", "1"), 1);
    const u8 r6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    const u8 s6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x51};
    const u8 slla[6] = {0x02, 0xcc, 0, 0, 0, 0x03};
    // The station behind port 1 is learnt, and the host knows its address.
    r.send(arp_frame(r.far[1], ARPOP_REPLY, host_s, s_ip, r_ip));
    KT_ASSERT(br_fdb_lookup(r.br, host_s, 0) != nullptr);
    rtnl_lock();
    neighbour *n = neigh_create(tbl, s6, r.brdev);
    const bool made = !IS_ERR(n);
    if (made) {
        KT_EXPECT_EQ(neigh_update(n, host_s, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
        neigh_release(n);
    }
    rtnl_unlock();
    KT_ASSERT(made);
    const int before = seen[1].frames;
    memset(&seen[0], 0, sizeof seen[0]);

    r.send(ns_frame(r.far[0], r6, s6, slla));
    KT_ASSERT_EQ(seen[0].adverts, 1);
    KT_EXPECT(ether_addr_equal(seen[0].eth_dst, slla)); // the option's address, not the frame's source
    KT_EXPECT(ether_addr_equal(seen[0].eth_src, host_s));
    KT_EXPECT(!memcmp(seen[0].advert + 8, s6, 16));
    KT_EXPECT(!memcmp(seen[0].advert + 24, r6, 16));
    KT_EXPECT(!memcmp(seen[0].advert + 48, s6, 16));
    KT_EXPECT(!memcmp(seen[0].advert + 66, host_s, 6));
    KT_EXPECT_EQ(seen[1].frames, before); // not flooded to the suppressing port

    // Duplicate address detection: never answered.
    const u8 any[16] = {};
    r.send(ns_frame(r.far[0], any, s6, slla));
    KT_EXPECT_EQ(seen[0].adverts, 1);
    KT_EXPECT_EQ(seen[1].frames, before);
    rtnl_lock();
    neigh_ifdown(tbl, r.brdev);
    rtnl_unlock();
}
