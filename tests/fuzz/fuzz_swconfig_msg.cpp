// "switch" family requests of arbitrary attributes through the generic
// netlink dispatch, against two fake switches whose attributes cover every
// value type in every list. The first bytes pick the command, the switch,
// the attribute id and the port or VLAN index; the rest follow as raw
// attributes (nested ports and link values among them). The fakes abort
// on any index past their port or VLAN count and on more port entries than
// ports; every reply holds whole messages; dumps run to their end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include "seam_netlink.h"
#include "seam_pid.h"
#include "seam_rtnl.h"
#include "seam_sched.h"
#include <morvu/switch.h>
#include <morvu/errno.h>
#include <morvu/radix-tree.h>
#include <morvu/skbuff.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/netlink_sock.h>

namespace {

// Each input becomes one netlink request, built in a byte vector, sent from a made-up user socket
// into the generic netlink kernel socket, and judged by the replies in the seam's log. The
// callbacks sit behind two registered switches, reached through the ops tables. Values they store
// stay in the switch for later inputs, while the socket and the log start afresh for each request.
// The start step must come first, as the request carries the id of a registered switch.
struct fuzz_switch {
    swcfg_switch sw;
    int value;
    char text[16];
    swcfg_port_entry ports[64];
    u32 nports;
    swcfg_link_state link;
};

// The cast holds only while sw is the first member of fuzz_switch.
fuzz_switch *of(swcfg_switch *dev) { return reinterpret_cast<fuzz_switch *>(dev); }

void need(bool ok)
{
    if (!ok)
        abort();
}
void port_ok(swcfg_switch *dev, u32 port) { need(port < dev->ports); }
void vlan_ok(swcfg_switch *dev, u32 vlan) { need(vlan < dev->vlans); }

int set_int(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    of(dev)->value = val->value.i;
    return val->value.i < 0 ? -EINVAL : 0;
}
int get_int(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    val->value.i = of(dev)->value;
    return 0;
}
int set_text(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    need(val->value.s != nullptr);
    // At most 15 bytes are copied and the sixteenth is never written, so the text ends in the NUL
    // the zeroed global started with.
    strncpy(of(dev)->text, val->value.s, sizeof of(dev)->text - 1);
    return 0;
}
int get_text(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    val->value.s = of(dev)->text;
    return 0;
}
int noop(swcfg_switch *, const swcfg_attribute *, swcfg_value *) { return 0; }
// Port and VLAN attributes check the index the framework hands them.
int set_port_int(swcfg_switch *dev, const swcfg_attribute *a, swcfg_value *val)
{
    port_ok(dev, val->port_vlan);
    return set_int(dev, a, val);
}
int get_port_int(swcfg_switch *dev, const swcfg_attribute *a, swcfg_value *val)
{
    port_ok(dev, val->port_vlan);
    return get_int(dev, a, val);
}
int get_port_text(swcfg_switch *dev, const swcfg_attribute *a, swcfg_value *val)
{
    port_ok(dev, val->port_vlan);
    return get_text(dev, a, val);
}
int set_vlan_int(swcfg_switch *dev, const swcfg_attribute *a, swcfg_value *val)
{
    vlan_ok(dev, val->port_vlan);
    return set_int(dev, a, val);
}
int get_vlan_int(swcfg_switch *dev, const swcfg_attribute *a, swcfg_value *val)
{
    vlan_ok(dev, val->port_vlan);
    return get_int(dev, a, val);
}
// A driver's own ports value: the framework bounds the entry count only.
int set_members(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    vlan_ok(dev, val->port_vlan);
    need(val->len <= dev->ports);
    // One list serves the whole switch, shared with vlan_ports_set: members stored for VLAN 3 come
    // back for VLAN 5. At most dev->ports entries are kept, 7 on the larger switch, so they fit
    // the 64 slots.
    of(dev)->nports = val->len;
    // An empty list skips the copy, since memcpy needs valid pointers even for zero bytes.
    if (val->len)
        memcpy(of(dev)->ports, val->value.ports, val->len * sizeof(swcfg_port_entry));
    return 0;
}
int get_members(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    vlan_ok(dev, val->port_vlan);
    val->len = of(dev)->nports;
    if (val->len)
        memcpy(val->value.ports, of(dev)->ports, val->len * sizeof(swcfg_port_entry));
    return 0;
}
int set_own_link(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    port_ok(dev, val->port_vlan);
    // Compares addresses, not contents: the parsed link must sit in the switch's own linkbuf.
    need(val->value.link == &dev->linkbuf);
    return 0;
}

int vlan_ports_get(swcfg_switch *dev, swcfg_value *val)
{
    vlan_ok(dev, val->port_vlan);
    val->len = of(dev)->nports;
    if (val->len)
        memcpy(val->value.ports, of(dev)->ports, val->len * sizeof(swcfg_port_entry));
    return 0;
}
int vlan_ports_set(swcfg_switch *dev, swcfg_value *val)
{
    vlan_ok(dev, val->port_vlan);
    need(val->len <= dev->ports);
    // Unlike set_members, this path demands a valid port id in every entry: with 7 ports, id 6
    // passes and 7 aborts.
    for (u32 i = 0; i < val->len; i++)
        port_ok(dev, val->value.ports[i].id);
    of(dev)->nports = val->len;
    if (val->len)
        memcpy(of(dev)->ports, val->value.ports, val->len * sizeof(swcfg_port_entry));
    return 0;
}
int pvid_get(swcfg_switch *dev, int port, int *out)
{
    // As unsigned, port -1 becomes 0xffffffff and fails the one upper-bound check.
    port_ok(dev, (u32)port);
    *out = of(dev)->value;
    return 0;
}
int pvid_set(swcfg_switch *dev, int port, int vlan)
{
    port_ok(dev, (u32)port);
    of(dev)->value = vlan;
    return 0;
}
int apply(swcfg_switch *) { return 0; }
int link_get(swcfg_switch *dev, int port, swcfg_link_state *link)
{
    port_ok(dev, (u32)port);
    *link = of(dev)->link;
    return 0;
}
int link_set(swcfg_switch *dev, int port, swcfg_link_state *link)
{
    port_ok(dev, (u32)port);
    // None of these four states may arrive here set; the rest of the link goes on to the generic
    // helper.
    need(!link->link && !link->tx_flow && !link->rx_flow && !link->eee);
    return switch_generic_set_link(dev, port, link);
}
int phy_write(swcfg_switch *dev, int addr, u8 reg, u16)
{
    port_ok(dev, (u32)addr);
    need(reg == 0);
    return 0;
}

// Positions matter: the privilege check at the end knows arl_table as id 2, so a row put before it
// breaks that check. The count in ops_a must follow the table.
constexpr swcfg_attribute globals[] = {
    {0, SWITCH_TYPE_INT, "enable_vlan", "Enable VLAN mode", set_int, get_int, 0, 0, 1},
    {0, SWITCH_TYPE_STRING, "text", nullptr, set_text, get_text, 0, 0, 0},
    {0, SWITCH_TYPE_STRING, "arl_table", "Get ARL table", nullptr, get_text, 0, 0, 0},
    {1, SWITCH_TYPE_INT, "hidden", nullptr, set_int, get_int, 0, 0, 0},
    {0, SWITCH_TYPE_NOVAL, "flush", nullptr, noop, noop, 0, 0, 0},
    {0, SWITCH_TYPE_UNSPEC, "broken", nullptr, noop, noop, 0, 0, 0},
};
// mib has to stay first, since the same check knows it as id 0.
constexpr swcfg_attribute port_list[] = {
    {0, SWITCH_TYPE_STRING, "mib", nullptr, nullptr, get_port_text, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "prio", nullptr, set_port_int, get_port_int, 0, 0, 0},
};
constexpr swcfg_attribute own_link_list[] = {
    {0, SWITCH_TYPE_LINK, "link", nullptr, set_own_link, nullptr, 0, 0, 0},
};
constexpr swcfg_attribute vlan_list[] = {
    {0, SWITCH_TYPE_INT, "vid", nullptr, set_vlan_int, get_vlan_int, 0, 0, 4094},
    {0, SWITCH_TYPE_PORTS, "members", nullptr, set_members, get_members, 0, 0, 0},
};

constexpr switch_device_ops ops_a = {
    .attr_global = {6, globals},
    .attr_port = {2, port_list},
    .attr_vlan = {2, vlan_list},
    .get_vlan_ports = vlan_ports_get,
    .set_vlan_ports = vlan_ports_set,
    .get_port_pvid = pvid_get,
    .set_port_pvid = pvid_set,
    .apply_config = apply,
    .reset_switch = apply,
    .get_port_link = link_get,
    .set_port_link = link_set,
    .get_port_stats = nullptr,
    .phy_read16 = nullptr,
    .phy_write16 = phy_write,
};
// The sparse counterpart of ops_a: empty global and VLAN lists and many null callbacks, so
// requests can meet a switch that lacks the operation.
constexpr switch_device_ops ops_b = {
    .attr_global = {0, nullptr},
    .attr_port = {1, own_link_list},
    .attr_vlan = {0, nullptr},
    .get_vlan_ports = nullptr,
    .set_vlan_ports = vlan_ports_set,
    .get_port_pvid = nullptr,
    .set_port_pvid = pvid_set,
    .apply_config = nullptr,
    .reset_switch = nullptr,
    .get_port_link = link_get,
    .set_port_link = nullptr,
    .get_port_stats = nullptr,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};

fuzz_switch sw_a, sw_b;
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
    skb_caches_init();
    net_defaults_init();
    net_namespace_init();
    // The switch family starts only if generic netlink came up, and both precede the registrations
    // below.
    if (genetlink_init() || swcfg_startup())
        __builtin_trap();
    sw_a.sw = {};
    sw_a.sw.ops = &ops_a;
    sw_a.sw.name = "Fuzz A";
    sw_a.sw.alias = "a";
    sw_a.sw.ports = 7;
    sw_a.sw.vlans = 16;
    sw_b.sw = {};
    sw_b.sw.ops = &ops_b;
    sw_b.sw.name = "Fuzz B";
    sw_b.sw.alias = "b";
    sw_b.sw.ports = 2;
    sw_b.sw.vlans = 1;
    if (register_switch(&sw_a.sw, nullptr) || register_switch(&sw_b.sw, nullptr))
        __builtin_trap();
}

void check_buffers()
{
    for (int i = 0; i < seam_netlink_count; i++) {
        const seam_netlink_sent &s = seam_netlink_log[i];
        // The log may keep fewer bytes than were sent, so headers are read from the kept part
        // while each length is judged against the full message.
        const u32 have = s.len < sizeof s.bytes ? s.len : (u32)sizeof s.bytes;
        for (u32 off = 0; off + NLMSG_HDRLEN <= have;) {
            nlmsg_header h;
            memcpy(&h, s.bytes + off, sizeof h);
            // The lower bound also keeps the walk moving, since a zero length would leave off
            // where it is.
            need(h.nlmsg_len >= (u32)NLMSG_HDRLEN && off + h.nlmsg_len <= s.len);
            off += (u32)nlmsg_align((int)h.nlmsg_len);
        }
    }
}

void put_attr(std::vector<u8> &b, u16 type, const void *data, u16 len)
{
    // The length counts the header but not the padding: a 4-byte value gives 8, a 5-byte one gives
    // 9 with three zero bytes after it.
    const u16 hdr[2] = {(u16)(4 + len), type};
    b.insert(b.end(), reinterpret_cast<const u8 *>(hdr), reinterpret_cast<const u8 *>(hdr) + 4);
    b.insert(b.end(), static_cast<const u8 *>(data), static_cast<const u8 *>(data) + len);
    while (b.size() % 4)
        b.push_back(0);
}

// The attribute id the request names: a well-formed id attribute among
// the raw ones overrides the one put first, as the parse keeps the last.
u32 effective_op_id(u32 first, const uint8_t *raw, size_t len)
{
    u32 id = first;
    for (size_t off = 0; off + 4 <= len;) {
        u16 hdr[2];
        memcpy(hdr, raw + off, 4);
        // A length below the 4-byte header or past the end stops the walk; the attributes before
        // it still count.
        if (hdr[0] < 4 || off + hdr[0] > len)
            break;
        // The mask drops the two flag bits at the top of the type, and 8 is the least length that
        // holds a u32.
        if ((hdr[1] & 0x3fff) == SWITCH_ATTR_OP_ID && hdr[0] >= 8)
            memcpy(&id, raw + off + 4, 4);
        off += (hdr[0] + 3u) & ~3u;
    }
    return id;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 4 || size > 4096)
        return 0;
    static const u8 cmds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    static const u32 attr_ids[] = {0, 1, 2, 3, 4, 5, 6, 4096, 4097, 4098, 0xffffffff};
    const u8 cmd = cmds[data[0] % sizeof cmds];
    const u8 sel = data[1];
    const u32 where = data[2];
    const u32 attr_id = attr_ids[data[3] % (sizeof attr_ids / sizeof attr_ids[0])];

    // Room for both headers, 16 and 4 bytes, filled in only once the total length is known.
    std::vector<u8> b(NLMSG_HDRLEN + GENL_HDRLEN, 0);
    // The two top bits leave an attribute out while the next two add one: sel 0x21 sends the id of
    // sw_b, an attribute id and a port, but no VLAN.
    if (!(sel & 0x80)) {
        const u32 id = (sel & 1 ? sw_b : sw_a).sw.id;
        put_attr(b, SWITCH_ATTR_ID, &id, 4);
    }
    if (!(sel & 0x40))
        put_attr(b, SWITCH_ATTR_OP_ID, &attr_id, 4);
    if (sel & 0x20)
        put_attr(b, SWITCH_ATTR_OP_PORT, &where, 4);
    if (sel & 0x10)
        put_attr(b, SWITCH_ATTR_OP_VLAN, &where, 4);
    // The rest: raw attributes, values and nests as they come.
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
    // Points into the record itself, so it has to be set again after each reset.
    user.cb_mutex = &user.cb_def_mutex;
    // The number 100 must agree here, in the port registration and in the message's control block,
    // so that replies find this socket.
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
    // A dump that does not finish within 16 steps fails the check below instead of hanging the
    // run.
    for (int round = 0; user.cb_running && round < 16; round++)
        netlink_dump_step(&user.sk);
    need(!user.cb_running);
    check_buffers();
    // Privileged reads never answer an unprivileged sender.
    if (!seam_capable && (cmd == 4 || cmd == 7))
        for (int i = 0; i < seam_netlink_count; i++) {
            const seam_netlink_sent &s = seam_netlink_log[i];
            nlmsg_header rh;
            memcpy(&rh, s.bytes, sizeof rh);
            // Error and ack messages carry another type, and 20 bytes is just the two headers, so
            // only a family reply with attributes counts.
            if (rh.nlmsg_type == swcfg_genl_family.id && s.len > 20) {
                // Without an id attribute the start value is ~0u, which matches neither table
                // position unless a raw attribute supplies one.
                const u32 op = effective_op_id(sel & 0x40 ? ~0u : attr_id, data + 4, size - 4);
                const bool arl = cmd == 4 && op == 2, mib = cmd == 7 && op == 0;
                // sw_b has neither attribute, so requests aimed at it are exempt.
                need(!(arl || mib) || (sel & 0x01));
            }
        }
    seam_netlink_clear();
    return 0;
}
