// "ktest_netlink_record" puts a netlink monitor device "nlrec0" on the
// taps of the initial name space at boot. Every routing-netlink message a
// user program sends to the kernel, and every error or acknowledgement the
// kernel answers with, goes to the console in hex, so that the requests of
// real clients can be kept as host replay fixtures and fuzz seeds
// (tools/record-netlink.py reads the lines back).
#include <morvu/init.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/skbuff.h>
#include <morvu/sprintf.h>
#include <net/dev_path.h>
#include <net/netlink.h>
#include <net/netlink_sock.h>
#include <net/rtnetlink.h>

namespace {

bool record_at_boot;
netlink_tap_entry record_tap;

// One message per line once it fits, else several lines the reader joins:
// "nlrec <dir> <part>/<parts> <hex>", dir "k" to the kernel, "u" to a user.
constexpr unsigned int BYTES_PER_LINE = 400;

void print_message(char dir, const u8 *data, unsigned int len)
{
    static char line[2 * BYTES_PER_LINE + 1];
    const unsigned int parts = len ? (len + BYTES_PER_LINE - 1) / BYTES_PER_LINE : 1;
    for (unsigned int p = 0; p < parts; p++) {
        const unsigned int off = p * BYTES_PER_LINE;
        const unsigned int n = len - off < BYTES_PER_LINE ? len - off : BYTES_PER_LINE;
        for (unsigned int i = 0; i < n; i++)
            snprintf(line + 2 * i, 3, "%02x", data[off + i]);
        line[2 * n] = 0;
        pr_info("nlrec %c %u/%u %s\n", dir, p + 1, parts, line);
    }
}

int record_xmit(skbuff *skb, net_device *)
{
    // Requests into routing netlink, and only the answers that carry a
    // result: the replay checks each request's error against them.
    if (be16_to_cpu(skb->protocol) == NETLINK_ROUTE && !skb_linearize(skb)) {
        for (unsigned int off = 0; off + NLMSG_HDRLEN <= skb->len;) {
            const auto *h = reinterpret_cast<const nlmsghdr *>(skb->data + off);
            if (h->nlmsg_len < NLMSG_HDRLEN || h->nlmsg_len > skb->len - off)
                break;
            if (skb->pkttype == PACKET_KERNEL)
                print_message('k', skb->data + off, h->nlmsg_len);
            else if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE)
                print_message('u', skb->data + off, h->nlmsg_len < 36 ? h->nlmsg_len : 36);
            off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
        }
    }
    consume_skb(skb);
    return NETDEV_TX_OK;
}

constexpr netdev_ops record_ops = {.ndo_start_xmit = record_xmit};

void record_setup(net_device *dev)
{
    dev->dev_ops = &record_ops;
    dev->type = ARPHRD_NETLINK;
    dev->flags = IFF_NOARP;
    dev->priv_flags |= IFF_NO_QUEUE;
    dev->tx_queue_len = 0;
    dev->mtu = 16384;
    dev->min_mtu = 0;
    dev->max_mtu = 0xFFFFFFFFu;
}

int __init netlink_record_setup(char *)
{
    record_at_boot = true;
    return 1;
}

int __init netlink_record_startup()
{
    if (!record_at_boot)
        return 0;
    net_device *dev = alloc_netdev(0, "nlrec0", NET_NAME_USER, record_setup);
    if (!dev || register_netdev(dev)) {
        pr_err("nlrec: no monitor device\n");
        if (dev)
            free_netdev(dev);
        return 0;
    }
    rtnl_lock();
    const int err = dev_open(dev, nullptr);
    rtnl_unlock();
    record_tap = {dev, nullptr, {}};
    if (err || netlink_add_tap(&record_tap))
        pr_err("nlrec: tap not added\n");
    return 0;
}

} // namespace

boot_option("ktest_netlink_record", netlink_record_setup);
late_startup_call(netlink_record_startup);
