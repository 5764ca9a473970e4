// Bridge and port attributes of the "bridge" link kind from fuzzed bytes,
// parsed with the kind's policies as routing netlink parses them, nested
// or not, then applied to a running bridge and one of its two ports: the
// fills afterwards always fit the size estimates, ports keep their flag
// reaction in step (the automatic-port count), and the masks keep out the
// bits they refuse.
#include "fuzz_bridge_dev.h"
#include "fuzz_netdev.h"
#include "fuzz_skb.h"
#include <sys/mman.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include "seam.h"
#include "seam_rtnl.h"
#include <net/dev_path.h>
#include <morvu/hardirq.h>
#include <morvu/netdevice.h>
#include <net/br_private.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <vector>

namespace {

using namespace fuzz_brdev;

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    fuzz_brdev::start("fl", 0x40, true);
    if (!br_opt_get(br, BROPT_MULTICAST_ENABLED))
        abort();
}

void check_fills()
{
    // The kind's estimate is what routing netlink reserves for the fill.
    const size_t bsize = br_link_get_size(brdev);
    skbuff *skb = alloc_skb((unsigned int)bsize + 64, GFP_KERNEL);
    skb_reserve(skb, (int)(skb_tailroom(skb) - bsize));
    if (br_link_fill(skb, brdev))
        abort();
    kfree_skb(skb);
    for (int i = 0; i < NPORTS; i++) {
        rtnl_lock();
        const size_t psize = br_port_get_slave_size(brdev, pdevs[i]);
        rtnl_unlock();
        skb = alloc_skb((unsigned int)psize + 64, GFP_KERNEL);
        skb_reserve(skb, (int)(skb_tailroom(skb) - psize));
        if (br_port_fill_attrs(skb, br_port_get_rtnl(pdevs[i])))
            abort();
        kfree_skb(skb);
    }
    u32 autos = 0;
    for (int i = 0; i < NPORTS; i++)
        autos += br_port_has(br_port_get_rtnl(pdevs[i]), BR_AUTO_MASK) ? 1 : 0;
    if (autos != br->auto_port_count)
        abort();
    if (br->group_fwd_mask & 0x7)
        abort();
    for (int i = 0; i < NPORTS; i++)
        if (br_port_get_rtnl(pdevs[i])->group_fwd_mask & 0x2)
            abort();
}

// Back to a bridge that does not run the spanning tree and has no backup.
void reset()
{
    rtnl_lock();
    for (int i = 0; i < NPORTS; i++)
        (void)br_port_set_backup(br_port_get_rtnl(pdevs[i]), nullptr);
    br->stp_state = BR_NO_STP;
    rtnl_unlock();
}

} // namespace

// Records: a kind byte (bit 0 a port, bit 1 port 1, bit 2 the liberal
// parse of older requests), a length byte, then that many attribute bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    while (size >= 2) {
        const u8 kind = data[0];
        size_t len = data[1];
        data += 2;
        size -= 2;
        if (len > size)
            len = size;
        // Attribute data read in place must be aligned as a message's is.
        std::vector<u32> words((len + 3) / 4 + 1, 0);
        memcpy(words.data(), data, len);
        data += len;
        size -= len;
        const auto *head = reinterpret_cast<const netlink_attribute *>(words.data());
        const bool port = kind & 1;
        const unsigned int maxtype = port ? BR_PORT_MAXTYPE : BR_LINK_MAXTYPE;
        const netlink_attribute *tb[BR_LINK_MAXTYPE + 1] = {};
        netlink_ack_info ack{};
        const nla_policy *policy = port ? br_port_policy : br_link_policy;
        const int perr = (kind & 4) ? nla_parse_deprecated(tb, (int)maxtype, head, (int)len, policy, &ack)
                                    : nla_parse(tb, (int)maxtype, head, (int)len, policy, &ack);
        if (perr < 0)
            continue;
        rtnl_lock();
        int err;
        if (port) {
            err = br_port_changelink(brdev, pdevs[(kind >> 1) & 1], nullptr, tb, &ack);
        } else {
            // The spanning-tree mode runs a user program: not here.
            tb[5] = nullptr;
            err = br_link_validate(nullptr, tb, &ack);
            if (!err)
                err = br_link_changelink(brdev, nullptr, tb, &ack);
        }
        rtnl_unlock();
        if (err > 0)
            abort();
        seam_rcu_quiescent();
        check_fills();
    }
    reset();
    return 0;
}
