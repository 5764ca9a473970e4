// BPDUs: the configuration message encoded and decoded, the 1/256 s wire
// times converted, and the 802.2 UI frames sent and received. Multi-byte
// fields are big-endian.
#include <net/br_private.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/llc.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

// Translates between config_bpdu_info and the bytes on the wire, and moves those bytes through
// socket buffers. Sending goes from a mode and filter check through encoding to one routine that
// adds the LLC and MAC headers. Receiving checks the frame and the port, takes the bridge lock and
// passes the decoded message to the protocol engine while still holding it. The send functions are
// reached from that engine and so run under the same lock.
constexpr unsigned int LLC_HDR_LEN = 3;
constexpr u8 TC_FLAG = 0x01;
constexpr u8 TC_ACK_FLAG = 0x80;

namespace {

u16 get16(const u8 *p) { return (u16)((p[0] << 8) | p[1]); }
void put16(u8 *p, u16 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

} // namespace

// Rounds down, while br_get_ticks rounds up, so a time survives the round trip: with BR_HZ at 100,
// 7 jiffies become 1792 / 100 = 17 units, and (1700 + 255) / 256 gives 7 again. Times of 256 s or
// more do not fit in 16 bits.
u16 br_set_ticks(unsigned long j) { return (u16)((256ul * j) / BR_HZ); }

unsigned long br_get_ticks(u16 units) { return ((unsigned long)units * BR_HZ + 255) / 256; }

// Needs 35 bytes of room, the last field filling bytes 33 and 34. The identifiers are copied
// unchanged because they are already byte arrays in wire order.
void br_bpdu_encode_config(u8 *buf, const config_bpdu_info *info)
{
    // Clears the protocol identifier, the version and the type; the type is then filled in.
    memset(buf, 0, 4);
    buf[3] = BPDU_TYPE_CONFIG;
    buf[4] = (info->topology_change ? TC_FLAG : 0) | (info->topology_change_ack ? TC_ACK_FLAG : 0);
    memcpy(buf + 5, &info->root, 8);
    buf[13] = (u8)(info->root_path_cost >> 24);
    buf[14] = (u8)(info->root_path_cost >> 16);
    buf[15] = (u8)(info->root_path_cost >> 8);
    buf[16] = (u8)info->root_path_cost;
    memcpy(buf + 17, &info->bridge_id_, 8);
    put16(buf + 25, info->port_id);
    put16(buf + 27, br_set_ticks(info->message_age));
    put16(buf + 29, br_set_ticks(info->max_age));
    put16(buf + 31, br_set_ticks(info->hello_time));
    put16(buf + 33, br_set_ticks(info->forward_delay));
}

// The body starts at the type byte, three bytes into the encoded message, so the cost written at
// buf[13] is read from body[10]. A short message returns false and leaves info untouched.
bool br_bpdu_decode_config(const u8 *body, size_t len, config_bpdu_info *info)
{
    // Type through forward delay: 32 bytes.
    if (len < 32)
        return false;
    info->topology_change = body[1] & TC_FLAG;
    info->topology_change_ack = body[1] & TC_ACK_FLAG;
    memcpy(&info->root, body + 2, 8);
    // The casts come before the shifts, as a top byte of 0x80 or more would overflow a signed int.
    info->root_path_cost = ((u32)body[10] << 24) | ((u32)body[11] << 16) | ((u32)body[12] << 8) | body[13];
    memcpy(&info->bridge_id_, body + 14, 8);
    info->port_id = get16(body + 22);
    info->message_age = br_get_ticks(get16(body + 24));
    info->max_age = br_get_ticks(get16(body + 26));
    info->hello_time = br_get_ticks(get16(body + 28));
    info->forward_delay = br_get_ticks(get16(body + 30));
    return true;
}

namespace {

// Messages leave only while the kernel engine runs and the port does not filter them; in user mode
// the external program does the talking.
bool br_stp_may_send(const bridge_port *p)
{
    return p->br->stp_state == BR_KERNEL_STP && !br_port_has(p, BR_BPDU_FILTER);
}

} // namespace

// The atomic allocation is needed because callers hold a spinlock. If it fails the message is
// simply lost.
void br_send_bpdu(bridge_port *p, const u8 *body, unsigned int length)
{
    skbuff *skb = __netdev_alloc_skb(nullptr, length + LLC_HDR_LEN, GFP_ATOMIC);
    if (!skb)
        return;
    skb->dev = p->dev;
    skb->protocol = cpu_to_be16(ETH_P_802_2);
    skb->priority = 7; // control traffic
    // Leaves room in front of the body, which skb_push then takes back for the three LLC bytes.
    skb_reserve(skb, LLC_HDR_LEN);
    memcpy(skb_put(skb, length), body, length);
    u8 *llc = static_cast<u8 *>(skb_push(skb, LLC_HDR_LEN));
    llc[0] = LLC_SAP_BSPAN;
    llc[1] = LLC_SAP_BSPAN;
    llc[2] = LLC_UI_CONTROL;
    if (llc_mac_hdr_init(skb, p->dev->dev_addr, p->br->group_addr)) {
        kfree_skb(skb);
        return;
    }
    skb_reset_mac_header(skb);
    // No bridge hook is ever registered for local output.
    (void)dev_queue_xmit(skb);
}

void br_send_config_bpdu(bridge_port *p, const config_bpdu_info *info)
{
    if (!br_stp_may_send(p))
        return;
    u8 buf[BPDU_CONFIG_LEN];
    br_bpdu_encode_config(buf, info);
    br_send_bpdu(p, buf, BPDU_CONFIG_LEN);
    p->stp_counters[BR_STP_CONFIG_TX]++;
}

void br_send_tcn_bpdu(bridge_port *p)
{
    if (!br_stp_may_send(p))
        return;
    // A notification is just these four bytes; its arrival is the whole message.
    const u8 buf[BPDU_TCN_LEN] = {0, 0, 0, BPDU_TYPE_TCN};
    br_send_bpdu(p, buf, BPDU_TCN_LEN);
    p->stp_counters[BR_STP_TCN_TX]++;
}

// Called by the 802.2 layer with the data at the BPDU, its LLC header
// matched and removed. Always consumes the buffer.
void br_stp_receive(const stp_proto *, skbuff *skb, net_device *dev)
{
    // Four bytes cover the protocol identifier, the version and the type, all that is read before
    // the message kind is known.
    if (!skb_may_pull(skb, 4))
        goto drop;
    {
        const u8 *buf = skb->data;
        // Protocol identifier 0 and version 0: rapid and multiple tree
        // BPDUs are not ours.
        if (buf[0] || buf[1] || buf[2])
            goto drop;
        // Makes sure the device is handled by the bridge before its receive data is taken for a
        // bridge port.
        if (dev->rx_handler != br_rx_handler_get())
            goto drop;
        bridge_port *p = br_port_get_rcu(dev);
        if (!p)
            goto drop;
        bridge_priv *br = p->br;
        // Taken before the mode, the flags and the port state are tested, so that they cannot
        // change under the lock while the message is handled.
        spin_lock(&br->lock);
        if (br->stp_state != BR_KERNEL_STP || !(br->dev->flags & IFF_UP) || br_port_has(p, BR_BPDU_FILTER) ||
            p->state == BR_STATE_DISABLED || !ether_addr_equal(eth_hdr(skb)->h_dest, br->group_addr))
            goto unlock;
        // A guarded port expects no bridge behind it, so the first message shuts the port down
        // instead of being processed.
        if (br_port_has(p, BR_BPDU_GUARD)) {
            printk(KERN_NOTICE "%s: BPDU received on blocked port %u(%s)\n", br->dev->name,
                   (unsigned int)p->port_no, p->dev->name);
            br_stp_port_down(p);
            goto unlock;
        }
        // Moves the data to the type byte, where the decoder expects the body to start.
        skb_pull(skb, 3);
        if (skb->data[0] == BPDU_TYPE_TCN) {
            br_handle_tcn_bpdu(p);
        } else if (skb->data[0] == BPDU_TYPE_CONFIG) {
            config_bpdu_info info;
            // The 32 bytes must lie in the linear part, since the decoder reads them through a
            // plain pointer.
            if (!skb_may_pull(skb, 32) || !br_bpdu_decode_config(skb->data, skb_headlen(skb), &info))
                goto unlock;
            // Expired information is refused here, which also keeps max_age - message_age from
            // underflowing when the message age timer is armed.
            if (info.message_age > info.max_age) {
                if (net_ratelimit())
                    printk(KERN_NOTICE "%s: port %u config from %pM (message_age %ul > max_age %ul)\n",
                           br->dev->name, (unsigned int)p->port_no, eth_hdr(skb)->h_source,
                           (unsigned int)info.message_age, (unsigned int)info.max_age);
                goto unlock;
            }
            br_handle_config_bpdu(p, &info);
        }
    unlock:
        spin_unlock(&br->lock);
    }
// Handled messages arrive here too, so the buffer is freed exactly once on every path.
drop:
    kfree_skb(skb);
}

constinit const stp_proto br_stp_proto = {{}, br_stp_receive, nullptr};
