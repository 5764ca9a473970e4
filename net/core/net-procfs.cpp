// /proc/net/dev, dev_mcast, ptype and softnet_stat: the name space's
// devices with their counters and multicast lists, the packet handlers,
// and the receive statistics.
#include <morvu/netdevice.h>
#include <net/dev_path.h>
#include <morvu/byteorder.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/hardirq.h>
#include <morvu/cpu.h>
#include <morvu/errno.h>

// Produces the /proc/net listings of devices, multicast addresses, packet handlers and
// per-processor receive counters through seq_file callbacks. The device listings pack a hash
// bucket and an offset into the file position, the handler listing counts from the start on each
// step, and the softnet listing uses the processor number as its position. Device and handler
// walks run inside an RCU read section that start opens and stop closes. The files are made per
// namespace by the two pernet operation sets that dev_proc_setup registers.
static constexpr unsigned int CPU_COUNT = 32; // the width of the online mask

// The bucket sits above bit 22 and a 1-based offset below it, so the first device of bucket 5 is
// at 5 * 8388608 + 1 = 41943041.
static constexpr unsigned int BUCKET_SPACE = 32 - 8 - 1; // 23 bits of offset
static constexpr unsigned int NETDEV_HASHENTRIES = 256;

static loff_t get_bucket(loff_t pos) { return pos >> BUCKET_SPACE; }
static loff_t get_offset(loff_t pos) { return pos & ((1 << BUCKET_SPACE) - 1); }
static loff_t set_bucket_offset(loff_t b, loff_t o) { return (b << BUCKET_SPACE) | o; }

static net_namespace *seq_net(seq_file *seq) { return static_cast<net_seq_private_area *>(seq->private_data)->net; }

// The device at the position's offset in its index-hash bucket.
static net_device *dev_from_same_bucket(seq_file *seq, loff_t *pos)
{
    net_namespace *net = seq_net(seq);
    // The array is indexed without a check, so the bucket must be below NETDEV_HASHENTRIES;
    // dev_seq_start and the loop in dev_from_bucket see to that.
    hlist_head *h = &net->dev_index_head[get_bucket(*pos)];
    // Offsets start at 1 because position 0 is the header, hence the count is raised before it is
    // compared.
    loff_t count = 0;
    net_device *dev;
    hlist_for_each_entry(dev, h, index_hlist)
        if (++count == get_offset(*pos))
            return dev;
    return nullptr;
}

static net_device *dev_from_bucket(seq_file *seq, loff_t *pos)
{
    do {
        net_device *dev = dev_from_same_bucket(seq, pos);
        if (dev)
            return dev;
        // The bucket is used up, so go on with the first device of the next one. With three
        // devices in bucket 0, position 4 finds nothing and moves to bucket 1, offset 1. After the
        // last bucket the position rests at bucket 256, which start recognises as the end.
        loff_t bucket = get_bucket(*pos) + 1;
        *pos = set_bucket_offset(bucket, 1);
    } while (get_bucket(*pos) < NETDEV_HASHENTRIES);
    return nullptr;
}

static void *dev_seq_start(seq_file *seq, loff_t *pos)
{
    // Taken before the early returns, since stop unlocks whatever start returned.
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    if (get_bucket(*pos) >= NETDEV_HASHENTRIES)
        return nullptr;
    return dev_from_bucket(seq, pos);
}

static void *dev_seq_next(seq_file *seq, void *, loff_t *pos)
{
    // After the header this gives position 1, the first offset of bucket 0.
    ++*pos;
    return dev_from_bucket(seq, pos);
}

static void dev_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

static void dev_seq_printf_stats(seq_file *seq, net_device *dev)
{
    rtnl_link_stats64 temp;
    const rtnl_link_stats64 *s = dev_get_stats(dev, &temp);
    using ull = unsigned long long;
    // Some columns are sums: receive drops include missed packets, frame adds up length, overrun,
    // CRC and frame errors, and carrier adds up carrier, aborted, window and heartbeat errors.
    seq_printf(seq,
               "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu "
               "%8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
               dev->name, (ull)s->rx_bytes, (ull)s->rx_packets, (ull)s->rx_errors,
               (ull)(s->rx_dropped + s->rx_missed_errors), (ull)s->rx_fifo_errors,
               (ull)(s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors + s->rx_frame_errors),
               (ull)s->rx_compressed, (ull)s->multicast, (ull)s->tx_bytes, (ull)s->tx_packets, (ull)s->tx_errors,
               (ull)s->tx_dropped, (ull)s->tx_fifo_errors, (ull)s->collisions,
               (ull)(s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors + s->tx_heartbeat_errors),
               (ull)s->tx_compressed);
}

static int dev_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
                      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
                      "drop fifo colls carrier compressed\n");
    else
        dev_seq_printf_stats(seq, static_cast<net_device *>(v));
    return 0;
}

constexpr seq_operations dev_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_seq_show,
};

static int dev_mc_seq_show(seq_file *seq, void *v)
{
    // This listing has no header line, but the token still takes position 0, which lets it share
    // start and next with the device file.
    if (v == SEQ_START_TOKEN)
        return 0;
    auto *dev = static_cast<net_device *>(v);
    local_bh_disable();
    hw_addr_entry *ha;
    // One line per address, so a device without multicast addresses prints nothing. The address is
    // addr_len bytes of hex without separators.
    list_for_each_entry(ha, &dev->mc.list, list)
        seq_printf(seq, "%-4d %-15s %-5d %-5d %*phN\n", dev->ifindex, dev->name, ha->refcount,
                   ha->global_use ? 1 : 0, (int)dev->addr_len, ha->addr);
    local_bh_enable();
    return 0;
}

constexpr seq_operations dev_mc_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_mc_seq_show,
};

// One line per online processor; the position is the processor number.
static void *softnet_get_online(loff_t *pos)
{
    if (*pos < (loff_t)CPU_COUNT)
        while (*pos < (loff_t)CPU_COUNT) {
            // Offline processors are passed over by moving the reader's position: with 0 and 2
            // online, position 1 becomes 2.
            if (cpu_online((unsigned int)*pos))
                return pos;
            ++*pos;
        }
    return nullptr;
}

// The element handed out is the address of the position, not its value, as processor 0 would
// otherwise look like the null that ends the file.
static void *softnet_seq_start(seq_file *, loff_t *pos) { return softnet_get_online(pos); }

static void *softnet_seq_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return softnet_get_online(pos);
}

static void softnet_seq_stop(seq_file *, void *) {}

static int softnet_seq_show(seq_file *seq, void *v)
{
    unsigned int cpu = (unsigned int)*static_cast<loff_t *>(v);
    softnet_counters sd = {};
    softnet_counters_read(cpu, &sd);
    // Columns without a counter print as zero so that the others keep their places. The processor
    // number is printed because offline processors leave gaps between the lines.
    seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd.processed, sd.dropped,
               sd.time_squeeze, 0u, 0u, 0u, 0u, 0u, 0u, sd.received_rps, 0u, sd.backlog_len, cpu);
    return 0;
}

constexpr seq_operations softnet_seq_ops = {
    .start = softnet_seq_start,
    .stop = softnet_seq_stop,
    .next = softnet_seq_next,
    .show = softnet_seq_show,
};

// The handlers in the file's order: each device's taps in device-list
// order, the global taps, then the protocol buckets; null past the end.
static ptype_handler *ptype_at(net_namespace *net, loff_t index)
{
    ptype_handler *pt;
    net_device *dev;
    // The index drops by one for each handler passed, and the handler met at 0 is returned. With
    // two device taps and one global tap, index 2 gives the global one.
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
        list_for_each_entry(pt, &dev->ptype_all, list)
            if (!index--)
                return pt;
    list_for_each_entry(pt, &ptype_all, list)
        if (!index--)
            return pt;
    for (unsigned int h = 0; h < PTYPE_HASH_SIZE; h++)
        list_for_each_entry(pt, &ptype_base[h], list)
            if (!index--)
                return pt;
    return nullptr;
}

static void *ptype_seq_start(seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    // The header has position 0, so handler i is at position i + 1.
    return *pos ? static_cast<void *>(ptype_at(seq_net(seq), *pos - 1)) : SEQ_START_TOKEN;
}

static void *ptype_seq_next(seq_file *seq, void *, loff_t *pos)
{
    ++*pos;
    // Counting afresh avoids following a link from the previous handler and works just as well
    // when the previous element was the header token.
    return ptype_at(seq_net(seq), *pos - 1);
}

static void ptype_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

static int ptype_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Type Device      Function\n");
        return 0;
    }
    const ptype_handler *pt = static_cast<const ptype_handler *>(v);
    net_namespace *net = seq_net(seq);
    // A handler bound to another namespace prints nothing, though it still uses up a position. One
    // with neither a socket namespace nor a device is shown in every namespace.
    if ((pt->af_packet_net && !net_eq(pt->af_packet_net, net)) || (pt->dev && !net_eq(dev_net(pt->dev), net)))
        return 0;
    if (pt->type == cpu_to_be16(ETH_P_ALL))
        seq_puts(seq, "ALL ");
    else
        seq_printf(seq, "%04x", be16_to_cpu(pt->type));
    seq_printf(seq, " %-8s %ps\n", pt->dev ? pt->dev->name : "", reinterpret_cast<void *>(pt->func));
    return 0;
}

constexpr seq_operations ptype_seq_ops = {
    .start = ptype_seq_start,
    .stop = ptype_seq_stop,
    .next = ptype_seq_next,
    .show = ptype_seq_show,
};

// Each failure removes the files made so far, so a namespace gets all three or none.
static int dev_proc_net_init(net_namespace *net)
{
    if (!proc_create_net_data("dev", 0444, net->proc_net, &dev_seq_ops, sizeof(net_seq_private_area), nullptr))
        return -ENOMEM;
    if (!proc_create_seq("softnet_stat", 0444, net->proc_net, &softnet_seq_ops)) {
        remove_proc_entry("dev", net->proc_net);
        return -ENOMEM;
    }
    if (!proc_create_net_data("ptype", 0444, net->proc_net, &ptype_seq_ops, sizeof(net_seq_private_area),
                              nullptr)) {
        remove_proc_entry("softnet_stat", net->proc_net);
        remove_proc_entry("dev", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

static void dev_proc_net_exit(net_namespace *net)
{
    remove_proc_entry("ptype", net->proc_net);
    remove_proc_entry("softnet_stat", net->proc_net);
    remove_proc_entry("dev", net->proc_net);
}

constinit pernet_ops dev_proc_ops = {
    .init = dev_proc_net_init,
    .exit = dev_proc_net_exit,
};

static int dev_mc_net_init(net_namespace *net)
{
    if (!proc_create_net_data("dev_mcast", 0444, net->proc_net, &dev_mc_seq_ops, sizeof(net_seq_private_area),
                              nullptr))
        return -ENOMEM;
    return 0;
}

static void dev_mc_net_exit(net_namespace *net) { remove_proc_entry("dev_mcast", net->proc_net); }

constinit pernet_ops dev_mc_net_ops = {
    .init = dev_mc_net_init,
    .exit = dev_mc_net_exit,
};

int dev_proc_setup()
{
    int rc = register_pernet_subsys(&dev_proc_ops);
    // Registered only when the first set succeeded; otherwise the first error is returned.
    if (!rc)
        rc = register_pernet_subsys(&dev_mc_net_ops);
    return rc;
}
