// Generic XDP on the crossed ktnet pair (no driver XDP there): an XDP link
// made by the bpf call drops frames, is updated to a passing program, and
// outlives its device; programs attached the way routing netlink attaches
// them send frames back out of the receiving device and redirect them by
// interface index.
#include <morvu/ktest.h>
#include <net/dev_xdp.h>
#include <net/filter_bpf.h>
#include <net/xdp_maps.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/bpf.h>
#include <morvu/bpf_prog.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/hardirq.h>
#include <morvu/idr.h>
#include <morvu/irqflags.h>
#include <morvu/string.h>
#include "ktest_assert.h"
#include "ktest_mmu.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

// The programs count frames of this EtherType and the packet handlers register for it, so both
// sides leave other traffic out of their checks.
constexpr u16 TEST_PROTO = 0x88B6;
constexpr int CMD_LINK_CREATE = 28, CMD_LINK_UPDATE = 29;
constexpr u32 ATTACH_XDP = 37;

// Test frames seen by the programs below. The receive path writes it and the test polls it; a
// frame that passes a program twice counts twice.
int runs;
int redirect_to; // interface index the redirecting program sends to once

// Frames the stack sends on the pair by itself (IPv6 set-up on link-up)
// pass without being counted.
bool test_frame(const void *ctx)
{
    const auto *x = static_cast<const xdp_buffer *>(ctx);
    // The length is checked first because the type sits in bytes 12 and 13, which a shorter frame
    // does not have. The type is big-endian: 0x88 << 8 | 0xB6 gives 0x88B6.
    return x->data_end - x->data >= ETH_HLEN && (x->data[12] << 8 | x->data[13]) == TEST_PROTO;
}

u32 run_drop(const void *ctx, const bpf_insn *)
{
    if (!test_frame(ctx))
        return XDP_PASS;
    runs++;
    return XDP_DROP;
}
u32 run_pass(const void *ctx, const bpf_insn *)
{
    if (!test_frame(ctx))
        return XDP_PASS;
    runs++;
    return XDP_PASS;
}
u32 run_tx(const void *ctx, const bpf_insn *)
{
    if (!test_frame(ctx))
        return XDP_PASS;
    runs++;
    return XDP_TX;
}
u32 run_redirect_once(const void *ctx, const bpf_insn *)
{
    if (!test_frame(ctx))
        return XDP_PASS;
    runs++;
    if (!redirect_to)
        return XDP_PASS;
    const u32 to = (u32)redirect_to;
    // Cleared before the redirect, so the same frame, coming back to this program, takes the
    // XDP_PASS branch above. Left set, it would circle the pair without end.
    redirect_to = 0;
    return (u32)bpf_xdp_redirect(to, 0);
}

// An XDP program object held by a descriptor; it runs the given function.
struct test_prog {
    // Set once a descriptor holds the program; null means construction failed, which the tests
    // assert on before they use it.
    bpf_prog *prog = nullptr;
    int fd = -1;

    explicit test_prog(bpf_run_fn fn)
    {
        bpf_prog *p = bpf_prog_alloc(bpf_prog_size(2), 0);
        if (!p)
            return;
        p->len = 2;
        p->prog_type = BPF_PROG_TYPE_XDP;
        // A minimal valid body that returns XDP_PASS. The verdict under test comes from fn, which
        // run_entry points at.
        p->insnsi[0] = bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, XDP_PASS);
        p->insnsi[1] = bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
        p->run_entry = fn;
        atomic64_set(&p->aux->refcnt, 1);
        // The preload may sleep, so it comes before interrupts go off; the allocation itself then
        // has to be GFP_ATOMIC.
        idr_preload(GFP_KERNEL);
        const unsigned long flags = arch_local_irq_save();
        // Ids start at 1, so zero or a negative value means that none was given and the program
        // memory can be freed directly.
        const int id = idr_alloc_cyclic(&bpf_prog_idr, p, 1, 0x7fffffff, GFP_ATOMIC);
        arch_local_irq_restore(flags);
        idr_preload_end();
        if (id <= 0) {
            bpf_prog_free_memory(p);
            return;
        }
        p->aux->prog_id = (u32)id;
        fd = bpf_prog_install_fd(p);
        if (fd >= 0)
            prog = p;
    }
    ~test_prog()
    {
        if (fd >= 0) {
            (void)close_fd((unsigned)fd);
            // Closing may leave the last file put queued. Running it here drops the program
            // reference before the next test starts.
            flush_delayed_fput();
        }
    }
    // A copy would close the same descriptor a second time.
    test_prog(const test_prog &) = delete;
    test_prog &operator=(const test_prog &) = delete;
    s64 refs() const { return atomic64_read(&prog->aux->refcnt); }
};

// Issues bpf commands as user space would: the attributes are written through the page's kernel
// address and the dispatcher is handed the user address of the same page.
class bpf_caller {
public:
    long run(int cmd, const bpf_cmd_attr &attr)
    {
        memcpy(page_.kernel(0), attr.bytes, sizeof(attr.bytes));
        return bpf_syscall_dispatch(cmd, page_.user(0), sizeof(attr.bytes));
    }
    // Lays out program, target, attach type and flags at offsets 0, 4, 8 and 12. Returns the new
    // link's descriptor or a negative errno.
    long link_create(int prog, int ifindex, u32 flags = 0)
    {
        bpf_cmd_attr a = {};
        bpf_attr_set_u32(&a, 0, (u32)prog);
        bpf_attr_set_u32(&a, 4, (u32)ifindex);
        bpf_attr_set_u32(&a, 8, ATTACH_XDP);
        bpf_attr_set_u32(&a, 12, flags);
        return run(CMD_LINK_CREATE, a);
    }
    long link_update(int link, int prog)
    {
        bpf_cmd_attr a = {};
        bpf_attr_set_u32(&a, 0, (u32)link);
        bpf_attr_set_u32(&a, 4, (u32)prog);
        return run(CMD_LINK_UPDATE, a);
    }

private:
    ktest_user_page page_;
};

// Reads the interface index out of the link's own info. A descriptor that is no link gives ~0u,
// which stays distinct from the 0 of a detached link.
u32 link_ifindex(int fd)
{
    bpf_attach_link *link = bpf_link_from_handle(fd);
    if (IS_ERR(link))
        return ~0u;
    bpf_cmd_attr info = {};
    (void)link->kind_ops->fill_info(link, &info);
    // Gives back the reference taken from the descriptor; a kept one would hold the link alive
    // after its descriptor is closed.
    bpf_link_drop(link);
    return bpf_attr_u32(&info, 16);
}

// The registration is embedded so that seen_rx can get from the ptype_handler it is passed to the
// counters around it.
struct seen_handler {
    ptype_handler pt;
    int count;
    unsigned int len;
};

int seen_rx(skbuff *skb, net_device *, ptype_handler *pt, net_device *)
{
    seen_handler *h = container_of(pt, seen_handler, pt);
    h->count++;
    h->len = skb->len;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// Registers h for test frames on one device. h must stay in place until dev_remove_pack, since the
// receive path holds a pointer into it.
void listen(seen_handler *h, net_device *dev)
{
    *h = {};
    h->pt.type = cpu_to_be16(TEST_PROTO);
    h->pt.dev = dev;
    h->pt.func = seen_rx;
    dev_add_pack(&h->pt);
}

bool open_pair(net_device **a, net_device **b)
{
    if (!ktnet_pair(a, b))
        return false;
    rtnl_lock();
    int e1 = dev_open(*a, nullptr), e2 = dev_open(*b, nullptr);
    rtnl_unlock();
    return !e1 && !e2;
}

// Sends one frame from 'from' to its peer 'to'.
bool send_frame(net_device *from, net_device *to, unsigned int payload)
{
    skbuff *skb = alloc_skb(64 + ETH_HLEN + payload, GFP_KERNEL);
    if (!skb)
        return false;
    // Leaves 64 bytes in front of the payload, from which eth_header takes its 14. A payload of 50
    // thus makes a frame of 64 bytes.
    skb_reserve(skb, 64);
    memset(skb_put(skb, payload), 0x5a, payload);
    skb->dev = from;
    skb->protocol = cpu_to_be16(TEST_PROTO);
    if (eth_header(skb, from, TEST_PROTO, to->dev_addr, nullptr, payload) != ETH_HLEN) {
        kfree_skb(skb);
        return false;
    }
    skb_set_network_header(skb, ETH_HLEN);
    // The packet belongs to the stack from here on, whatever the result, so there is no free on
    // this path.
    return dev_queue_xmit(skb) == NETDEV_TX_OK;
}

// Enabling bottom halves runs what is pending on this CPU; work left elsewhere is then polled for,
// up to 100 times 10 ms, about a second.
template <typename Done> bool run_softirqs(Done done)
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    for (int i = 0; i < 100 && !done(); i++)
        msleep(10);
    return done();
}

// Attaches the way routing netlink does, under the rtnl lock. An fd of -1 detaches, and expected
// names the program to be replaced when XDP_FLAGS_REPLACE is given.
int set_by_fd(net_device *dev, netlink_ack_info *ack, int fd, int expected, u32 flags)
{
    rtnl_lock();
    const int err = dev_xdp_set_by_fd(dev, ack, fd, expected, flags);
    rtnl_unlock();
    return err;
}

} // namespace

KTEST(xdp, generic_link_drops_is_updated_and_outlives_its_device)
{
    net_device *a, *b;
    KT_ASSERT(open_pair(&a, &b));
    test_prog drop(run_drop), pass(run_pass);
    KT_ASSERT(drop.prog && pass.prog);
    bpf_caller c;
    seen_handler rx;
    listen(&rx, b);
    runs = 0;

    // No such device.

    KT_EXPECT_EQ(c.link_create(drop.fd, 0x7fff), -EINVAL);
    // Replacing by flag is not for links; a link's program changes through link_create's
    // counterpart, link_update.
    KT_EXPECT_EQ(c.link_create(drop.fd, b->ifindex, XDP_FLAGS_REPLACE), -EINVAL);
    const int link = (int)c.link_create(drop.fd, b->ifindex);
    KT_ASSERT(link >= 0);
    // No driver XDP: generic mode.
    KT_EXPECT(b->xdp_state[XDP_MODE_SKB].link != nullptr);
    KT_EXPECT(b->xdp_prog == drop.prog);
    KT_EXPECT_EQ(link_ifindex(link), (u32)b->ifindex);
    // One link per mode.
    KT_EXPECT_EQ(c.link_create(pass.fd, b->ifindex), -EBUSY);

    KT_EXPECT(send_frame(a, b, 50));
    KT_EXPECT(run_softirqs([&] { return runs == 1; }));
    // Dropped by the program.
    KT_EXPECT_EQ(rx.count, 0);

    // The update swaps the program in place, and the link drops its reference to the old one,
    // leaving the one of drop's descriptor.
    KT_EXPECT_EQ(c.link_update(link, pass.fd), 0);
    KT_EXPECT(b->xdp_prog == pass.prog);
    KT_EXPECT_EQ(drop.refs(), 1);
    KT_EXPECT(send_frame(a, b, 50));
    KT_EXPECT(run_softirqs([&] { return rx.count == 1; }));
    // runs was not reset: one frame went to the dropping program and one to the passing one.
    KT_EXPECT_EQ(runs, 2);
    KT_EXPECT_EQ(rx.len, 50u);

    // The handler lives on this stack and names b, so it goes before the device does.
    dev_remove_pack(&rx.pt);
    ktnet_unregister(b);
    // Auto-detached.
    KT_EXPECT_EQ(link_ifindex(link), 0u);
    // The open descriptor keeps the link object alive, but with its device gone there is nothing
    // to put a program on.
    KT_EXPECT_EQ(c.link_update(link, drop.fd), -ENOLINK);
    // The link's and the descriptor's.
    KT_EXPECT_EQ(pass.refs(), 2);
    (void)close_fd((unsigned)link);
    // Without this the link's final put could still be queued when the count is read.
    flush_delayed_fput();
    KT_EXPECT_EQ(pass.refs(), 1);
    // The key is back at zero, so the generic hook is off again for the whole receive path.
    KT_EXPECT_EQ(static_key_count(&generic_xdp_needed_key), 0);
    ktnet_unregister(a);
}

KTEST(xdp, generic_transmit_and_redirect_by_index_on_the_pair)
{
    net_device *a, *b;
    KT_ASSERT(open_pair(&a, &b));
    test_prog tx(run_tx), redirect(run_redirect_once), pass(run_pass);
    KT_ASSERT(tx.prog && redirect.prog && pass.prog);
    seen_handler at_a, at_b;
    listen(&at_a, a);
    listen(&at_b, b);
    netlink_ack_info ack;
    runs = 0;

    // Sent back out of b: a receives its own frame.
    KT_EXPECT_EQ(set_by_fd(b, &ack, tx.fd, -1, XDP_FLAGS_SKB_MODE), 0);
    KT_EXPECT(send_frame(a, b, 60));
    KT_EXPECT(run_softirqs([&] { return at_a.count == 1; }));
    KT_EXPECT_EQ(at_a.len, 60u);
    // XDP_TX takes the frame away before b's handlers are reached.
    KT_EXPECT_EQ(at_b.count, 0);

    // Emptied so that the message checked below can come from the next call alone.
    ack = {};
    // The active program is tx, not the expected redirect, so the swap is refused and tx stays
    // attached.
    KT_EXPECT_EQ(set_by_fd(b, &ack, pass.fd, redirect.fd, XDP_FLAGS_SKB_MODE | XDP_FLAGS_REPLACE), -EEXIST);
    KT_EXPECT(ack.msg && !strcmp(ack.msg, "Active program does not match expected"));
    KT_EXPECT_EQ(set_by_fd(b, &ack, redirect.fd, tx.fd, XDP_FLAGS_SKB_MODE | XDP_FLAGS_REPLACE), 0);
    KT_EXPECT_EQ(tx.refs(), 1);

    // Redirected out of a by index, the frame comes back to b and passes.
    redirect_to = a->ifindex;
    runs = 0;
    KT_EXPECT(send_frame(a, b, 70));
    KT_EXPECT(run_softirqs([&] { return at_b.count == 1; }));
    // The program on b ran once to redirect the frame and once more to pass it when it came back.
    KT_EXPECT_EQ(runs, 2);
    KT_EXPECT_EQ(at_b.len, 70u);
    // Still the frame from the XDP_TX step: going out of a is not being received on a.
    KT_EXPECT_EQ(at_a.count, 1);

    KT_EXPECT_EQ(set_by_fd(b, &ack, -1, -1, XDP_FLAGS_SKB_MODE), 0);
    KT_EXPECT(b->xdp_prog == nullptr);
    KT_EXPECT_EQ(redirect.refs(), 1);
    KT_EXPECT_EQ(static_key_count(&generic_xdp_needed_key), 0);
    dev_remove_pack(&at_a.pt);
    dev_remove_pack(&at_b.pt);
    ktnet_unregister(a);
    ktnet_unregister(b);
}
