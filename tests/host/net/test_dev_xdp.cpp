// XDP on a device: the attachment checks with their messages and the
// references they leave, generic install switching receive offloads off,
// links through detach and update, generic XDP in the receive core (tail
// and header moves, reallocation for headroom, verdicts and the
// invalid-action warning) and the redirect core's map helper and errors.
#include "path_test.h"
#include <cstdlib>
#include <string>
#include <net/dev_xdp.h>
#include <net/filter_bpf.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/xdp_maps.h>
#include <morvu/bpf_dispatcher.h>
#include <morvu/bpf.h>
#include <morvu/mutex.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>

namespace {

// What the programs below do, set per test.
int tail_delta, head_delta;
// Zero leaves the frame's type alone; another value is written into the link header by the
// program.
u16 new_type;
u32 answer = XDP_PASS;
// Measured on entry, before the program moves anything, so it shows the room the caller prepared.
long seen_headroom;
int runs;

// Serves as the entry point of the test programs. The context arrives const, but moving the
// packet's bounds is what an XDP program does, hence the cast.
u32 test_prog_run(const void *ctx, const bpf_insn *)
{
    auto *xdp = static_cast<xdp_buffer *>(const_cast<void *>(ctx));
    runs++;
    seen_headroom = xdp->data - xdp->data_hard_start;
    // The start moves before the type is written, so a new type goes into the header at the moved
    // start and not at the old one.
    xdp->data += head_delta;
    xdp->data_end += tail_delta;
    if (new_type) {
        // Bytes 12 and 13 follow the two 6-byte addresses and hold the Ethernet type, high byte
        // first.
        xdp->data[12] = (u8)(new_type >> 8);
        xdp->data[13] = (u8)new_type;
    }
    return answer;
}

// The driver's XDP slot: keeps what it is given, as drivers do.
std::vector<netdev_bpf> drv_calls;
// The slot owns one reference to the program in it, taken over when the driver accepts the request
// and put when the next one replaces it.
bpf_prog *drv_prog;
int drv_answer;
int fake_ndo_bpf(net_device *, void *request)
{
    auto *x = static_cast<netdev_bpf *>(request);
    // The request is noted before the answer is chosen, so refused requests count in drv_calls
    // too.
    drv_calls.push_back(*x);
    // Returning here leaves the slot as it was: the old program stays and the new one's reference
    // remains the caller's to put.
    if (drv_answer)
        return drv_answer;
    if (drv_prog)
        bpf_prog_put(drv_prog);
    // A null program is a removal: the old one has been put above and the slot becomes empty.
    drv_prog = x->prog;
    return 0;
}

struct dev_xdp_test : path_env {
    // The presence of ndo_bpf is what makes a device take driver mode when no mode flag is given.
    // Plain devices from make_dev lack it and fall to generic mode.
    static constexpr netdev_ops drv_ops = {.ndo_start_xmit = path_env::t_xmit, .ndo_bpf = fake_ndo_bpf};
    // Holds what prog() made, so that TearDown can check the reference counts and free the
    // records.
    std::vector<bpf_prog *> progs;
    netlink_ack_info ack;

    void SetUp() override
    {
        path_env::SetUp();
        drv_calls.clear();
        drv_prog = nullptr;
        drv_answer = 0;
        tail_delta = head_delta = 0;
        new_type = 0;
        answer = XDP_PASS;
        runs = 0;
        // A map recorded by an earlier case would point to memory of that case, so the redirect
        // state starts empty.
        bpf_redirect_state = {};
        // The invalid-action warning comes once per boot: each case's first.
        xdp_invalid_action_warned = false;
    }
    void TearDown() override
    {
        // A case may end with the driver still set to refuse. The detaching below must reach a
        // driver that accepts, or references would stay behind.
        drv_answer = 0;
        rtnl_lock();
        for (net_device *d : devs)
            xdp_detach_all_modes(d);
        rtnl_unlock();
        // With the programs detached from each device, the global key and the dispatcher must be
        // back at zero. A count left here would leak into the next case.
        EXPECT_EQ(static_key_count(&generic_xdp_needed_key), 0);
        EXPECT_EQ(xdp_dispatcher.num_progs, 0);
        // The dispatcher keeps its image page for good; this case's page
        // goes with the fixture's memory, so a later case must not find
        // it still recorded (or its symbol still listed) at that address.
        if (xdp_dispatcher.image) {
            // The symbol goes first, while the page it describes still exists.
            bpf_image_sym_del(&xdp_dispatcher.ksym);
            bpf_exec_page_free(xdp_dispatcher.image);
            xdp_dispatcher.image = nullptr;
            xdp_dispatcher.image_off = 0;
        }
        for (bpf_prog *p : progs) {
            // Checked after the detaching, when the attachments, the driver slot and the
            // dispatcher have let go and just the test's own reference may remain.
            EXPECT_EQ(atomic64_read(&p->aux->refcnt), 1) << "a reference left behind";
            free(p->aux);
            free(p);
        }
        // The base fixture comes last because the steps above still use its devices and memory.
        path_env::TearDown();
    }

    // A bare XDP program record; the test holds its one reference.
    bpf_prog *prog(u32 expected_attach = 0)
    {
        // Zeroed memory gives defaults for what is not set here, such as no bound maps and no
        // device binding. The extra bpf_insn leaves room for one instruction behind the record.
        auto *p = static_cast<bpf_prog *>(calloc(1, sizeof(bpf_prog) + sizeof(bpf_insn)));
        p->aux = static_cast<bpf_prog_auxrec *>(calloc(1, sizeof(bpf_prog_auxrec)));
        mutex_init(&p->aux->used_maps_mutex);
        p->prog_type = BPF_PROG_TYPE_XDP;
        p->expected_attach = expected_attach;
        // The entry is a host function, so running the program calls test_prog_run and the
        // instructions are not looked at.
        p->run_entry = test_prog_run;
        atomic64_set(&p->aux->refcnt, 1);
        progs.push_back(p);
        return p;
    }
    static long refs(const bpf_prog *p) { return atomic64_read(&p->aux->refcnt); }

    net_device *driver_dev()
    {
        net_device *dev = make_dev();
        dev->dev_ops = &drv_ops;
        return dev;
    }

    // As by descriptor: the attachment keeps the reference on success.
    int attach(net_device *dev, bpf_prog *p, bpf_prog *old, u32 flags)
    {
        // Cleared first, so that a message left by an earlier call cannot satisfy a check on this
        // one.
        ack = {};
        // This reference is meant for the attachment. On success it is handed over; on failure it
        // is put again below, so the count returns to what it was before the call.
        if (p)
            bpf_prog_inc(p);
        rtnl_lock();
        const int err = xdp_attach_to_device(dev, &ack, nullptr, p, old, flags);
        rtnl_unlock();
        if (err && p)
            bpf_prog_put(p);
        return err;
    }
    int attach_link(net_device *dev, xdp_attach_link *l, u32 flags)
    {
        ack = {};
        rtnl_lock();
        // The program argument is null because the program comes from the link, which holds a
        // reference of its own. That is why nothing is taken or put here.
        const int err = xdp_attach_to_device(dev, &ack, l, nullptr, nullptr, flags);
        rtnl_unlock();
        return err;
    }
    // The filler 0x5a lets the tests recognise payload bytes wherever they turn up. The default
    // frame is 14 + 46 = 60 bytes.
    bytes eth_frame(u16 type = 0x88B5, size_t payload = 46) { return cat({eth_hdr(type), bytes(payload, 0x5a)}); }
};

TEST_F(dev_xdp_test, refused_attachments_report_their_message_and_change_nothing)
{
    net_device *dev = driver_dev();
    bpf_prog *cur = prog(), *other = prog(), *stranger = prog();
    bpf_prog *for_devmap = prog(BPF_XDP_DEVMAP), *for_cpumap = prog(BPF_XDP_CPUMAP), *bound = prog();
    bound->aux->dev_bound = true;
    // Driver mode is occupied before the table runs, since several rows are refused just because
    // of a program already there.
    ASSERT_EQ(attach(dev, cur, nullptr, XDP_FLAGS_DRV_MODE), 0);
    ASSERT_EQ(drv_prog, cur);
    ASSERT_EQ(refs(cur), 4) << "the test's, the attachment's, the driver's and the dispatcher's";
    // The flags are given as numbers: 0x2 is generic mode, 0x4 driver mode and 0x10 replace. So
    // 0x6 names two modes, and 0x14 is a replacement in driver mode.
    struct row {
        u32 flags;
        bpf_prog *p, *old;
        int drv_err;
        int err;
        const char *msg;
    } rows[] = {
        {0x6, other, nullptr, 0, -EINVAL, "Only one XDP mode flag can be set"},
        {0x4, other, stranger, 0, -EINVAL, "XDP_FLAGS_REPLACE is not specified"},
        {0x14, other, stranger, 0, -EEXIST, "Active program does not match expected"},
        {0x5, other, nullptr, 0, -EBUSY, "XDP program already attached"},
        {0x2, other, nullptr, 0, -EEXIST, "Native and generic XDP can't be active at the same time"},
        {0x4, for_devmap, nullptr, 0, -EINVAL, "BPF_XDP_DEVMAP programs can not be attached to a device"},
        {0x4, for_cpumap, nullptr, 0, -EINVAL, "BPF_XDP_CPUMAP programs can not be attached to a device"},
        {0x4, bound, nullptr, 0, -EINVAL, "Using device-bound program without HW_MODE flag is not supported"},
        {0x4, other, nullptr, -ENOMEM, -ENOMEM, nullptr},
    };
    for (const row &r : rows) {
        // Zero in each row but the last. That row passes the checks, reaches the driver and tests
        // the way back from a driver error.
        drv_answer = r.drv_err;
        const size_t calls = drv_calls.size();
        EXPECT_EQ(attach(dev, r.p, r.old, r.flags), r.err) << r.flags;
        if (r.msg) {
            EXPECT_STREQ(ack.msg, r.msg);
        }
        EXPECT_EQ(drv_calls.size(), calls + (r.drv_err ? 1 : 0)) << "the driver is asked only past the checks";
        EXPECT_EQ(dev->xdp_state[XDP_MODE_DRV].prog, cur);
        EXPECT_EQ(drv_prog, cur);
        EXPECT_EQ(refs(cur), 4);
        // For the last row this also shows that a program the driver refused is held neither by
        // the dispatcher nor by the attachment.
        EXPECT_EQ(refs(r.p), 1) << "a refused program keeps only the caller's reference";
    }
}

TEST_F(dev_xdp_test, mode_choice_ambiguity_and_a_driver_without_xdp)
{
    net_device *plain = make_dev(), *drv = driver_dev();
    bpf_prog *a = prog(), *b = prog(), *c = prog();
    // Asking for driver mode by name is an error on this device; leaving the mode open, as in the
    // next attachment, falls back to generic instead.
    EXPECT_EQ(attach(plain, a, nullptr, XDP_FLAGS_DRV_MODE), -EOPNOTSUPP);
    EXPECT_STREQ(ack.msg, "Underlying driver does not support XDP in native mode");
    EXPECT_EQ(attach(plain, a, nullptr, 0), 0) << "no driver slot: generic";
    EXPECT_EQ(plain->xdp_state[XDP_MODE_SKB].prog, a);
    // Generic mode also records the program in xdp_prog, besides the state of its mode.
    EXPECT_EQ(plain->xdp_prog, a);

    ASSERT_EQ(attach(drv, b, nullptr, 0), 0) << "a driver slot: driver mode";
    EXPECT_EQ(drv->xdp_state[XDP_MODE_DRV].prog, b);
    ASSERT_EQ(attach(drv, c, nullptr, XDP_FLAGS_HW_MODE), 0) << "hardware mode beside driver mode";
    ASSERT_EQ(drv_calls.size(), 2u);
    // Both modes go through the same driver callback; the command is what tells a hardware request
    // from a driver one.
    EXPECT_EQ(drv_calls[1].command, XDP_SETUP_PROG_HW);
    // Driver and hardware mode are both taken, so an unset mode cannot be resolved and the call is
    // refused before a program is exchanged.
    EXPECT_EQ(attach(drv, a, nullptr, 0), -EINVAL);
    EXPECT_STREQ(ack.msg, "More than one program loaded, unset mode is ambiguous");
    // The driver dropped its hold of b when it took c, as one slot does.
    EXPECT_EQ(attach(drv, nullptr, nullptr, XDP_FLAGS_HW_MODE), 0);
    EXPECT_EQ(drv->xdp_state[XDP_MODE_HW].prog, nullptr);
}

TEST_F(dev_xdp_test, same_program_is_kept_without_the_driver_and_replace_swaps_references)
{
    net_device *dev = driver_dev();
    bpf_prog *a = prog(), *b = prog();
    ASSERT_EQ(attach(dev, a, nullptr, 0), 0);
    ASSERT_EQ(drv_calls.size(), 1u);
    // The helper takes a reference that the attachment does not need, as it already holds one. The
    // core has to put it, or the count would read 5 and not 4.
    EXPECT_EQ(attach(dev, a, nullptr, 0), 0);
    EXPECT_EQ(drv_calls.size(), 1u) << "nothing changed for the driver";
    EXPECT_EQ(refs(a), 4);
    // The expected program a matches the one attached, so the swap goes ahead: a falls from 4 to
    // the test's 1, and b rises to 4.
    EXPECT_EQ(attach(dev, b, a, XDP_FLAGS_REPLACE), 0);
    EXPECT_EQ(drv_prog, b);
    EXPECT_EQ(refs(a), 1) << "the dispatcher let go too";
    EXPECT_EQ(refs(b), 4);
    EXPECT_EQ(attach(dev, nullptr, nullptr, 0), 0) << "detach";
    // The calls are the installation of a, the swap to b and the removal. Attaching a twice added
    // none.
    ASSERT_EQ(drv_calls.size(), 3u);
    EXPECT_EQ(drv_calls[2].prog, nullptr);
    EXPECT_EQ(refs(b), 1);
}

TEST_F(dev_xdp_test, first_generic_program_switches_receive_offloads_off_for_good)
{
    net_device *dev = make_dev();
    const netdev_features_t offl = NETIF_F_LRO | NETIF_F_GRO_HW;
    // The offloads are set as changeable, wanted and active, so their loss below can come from the
    // attachment and not from a missing setting.
    dev->hw_features |= offl;
    dev->wanted_features |= offl;
    dev->features |= offl;
    bpf_prog *p = prog();
    ASSERT_EQ(attach(dev, p, nullptr, XDP_FLAGS_SKB_MODE), 0);
    // The key counts the devices with a generic program. It goes to 1 here and back to 0 on
    // removal.
    EXPECT_EQ(static_key_count(&generic_xdp_needed_key), 1);
    EXPECT_EQ(dev->features & offl, 0u);
    EXPECT_EQ(attach(dev, nullptr, nullptr, XDP_FLAGS_SKB_MODE), 0);
    EXPECT_EQ(static_key_count(&generic_xdp_needed_key), 0);
    EXPECT_EQ(dev->xdp_prog, nullptr);
    EXPECT_EQ(dev->features & offl, 0u) << "removing the program does not bring them back";

    // Programs of map entries cannot run on packet buffers.
    bpf_map m{};
    m.map_type = BPF_MAP_TYPE_DEVMAP;
    // A value of 8 bytes has room for a program beside the device index, and a value of 4 has not.
    // The size is what decides the refusal below.
    m.value_size = 8;
    bpf_map *maps[] = {&m};
    p->aux->bound_maps = maps;
    p->aux->bound_map_cnt = 1;
    EXPECT_EQ(attach(dev, p, nullptr, XDP_FLAGS_SKB_MODE), -EINVAL);
    m.value_size = 4; // entries without programs are fine
    EXPECT_EQ(attach(dev, p, nullptr, XDP_FLAGS_SKB_MODE), 0);
    // The map and the array are locals, while p stays attached and lives until TearDown. The
    // record must stop pointing to them before this function ends.
    p->aux->bound_map_cnt = 0;
    p->aux->bound_maps = nullptr;
    netdev_bpf hw = {XDP_SETUP_PROG_HW, nullptr, 0, nullptr};
    EXPECT_EQ(xdp_generic_install(dev, &hw), -EINVAL) << "generic mode has no hardware command";
}

TEST_F(dev_xdp_test, links_exclude_programs_detach_with_the_device_and_then_refuse_updates)
{
    net_device *dev = make_dev();
    // A fixed index makes the link's information checkable: 7 while attached, 0 once the device is
    // gone.
    dev->ifindex = 7;
    bpf_prog *p = prog(), *q = prog(), *r = prog(), *wrong = prog(BPF_XDP_DEVMAP);
    xdp_attach_link link{};
    bpf_prog_inc(p); // the link's own
    bpf_link_setup(&link.link, BPF_LINK_TYPE_XDP, &xdp_link_ops, p);
    link.dev = dev;
    link.flags = XDP_FLAGS_SKB_MODE;
    // Replacing is asked for in link updates through replace_prog, so the flag is refused at
    // attachment, before the link is stored.
    EXPECT_EQ(attach_link(dev, &link, XDP_FLAGS_REPLACE), -EINVAL);
    EXPECT_STREQ(ack.msg, "Invalid XDP flags for BPF link attachment");
    ASSERT_EQ(attach_link(dev, &link, XDP_FLAGS_SKB_MODE), 0);
    EXPECT_EQ(dev->xdp_state[XDP_MODE_SKB].link, &link);
    EXPECT_EQ(dev->xdp_prog, p);
    // An active link owns the mode. A program attached directly may not push it out, even in the
    // same mode.
    EXPECT_EQ(attach(dev, q, nullptr, XDP_FLAGS_SKB_MODE), -EBUSY);
    EXPECT_STREQ(ack.msg, "Can't replace active BPF XDP link");

    bpf_cmd_attr info{};
    EXPECT_EQ(xdp_link_ops.fill_info(&link.link, &info), 0);
    // The device index is read as a 32-bit value at byte 16 of the attribute.
    EXPECT_EQ(bpf_attr_u32(&info, 16), 7u);
    // The third argument names the program the caller believes is attached. It is r here while the
    // link holds p, so nothing is exchanged.
    EXPECT_EQ(xdp_link_ops.replace_prog(&link.link, q, r), -EPERM) << "old program not the link's";
    EXPECT_EQ(xdp_link_ops.replace_prog(&link.link, wrong, nullptr), -EINVAL) << "another attach type";
    bpf_prog_inc(q); // handed over on success
    ASSERT_EQ(xdp_link_ops.replace_prog(&link.link, q, p), 0);
    EXPECT_EQ(link.link.prog, q);
    EXPECT_EQ(dev->xdp_prog, q);
    // The update put the link's reference to p, which leaves the test's own.
    EXPECT_EQ(refs(p), 1);

    rtnl_lock();
    xdp_detach_all_modes(dev);
    rtnl_unlock();
    // Detaching clears the link's device but does not free the link, which is still usable for
    // queries and release.
    EXPECT_EQ(link.dev, nullptr) << "auto-detached, alive";
    EXPECT_EQ(dev->xdp_prog, nullptr);
    EXPECT_EQ(dev->xdp_state[XDP_MODE_SKB].link, nullptr);
    EXPECT_EQ(xdp_link_ops.fill_info(&link.link, &info), 0);
    EXPECT_EQ(bpf_attr_u32(&info, 16), 0u);
    // Without a device there is nowhere to install the program, so the update fails and the link
    // keeps q.
    EXPECT_EQ(xdp_link_ops.replace_prog(&link.link, r, nullptr), -ENOLINK);
    xdp_link_ops.release(&link.link); // harmless once detached
    EXPECT_EQ(refs(q), 2) << "only the link holds it now";
    // Release left the link's reference in place, as the count of 2 shows, so the test puts it for
    // the link.
    bpf_prog_put(q);

    // A program in the mode keeps a link out.
    ASSERT_EQ(attach(dev, r, nullptr, XDP_FLAGS_SKB_MODE), 0);
    // No reference is taken for this link because its attachment is refused and p is not kept by
    // it.
    xdp_attach_link second{};
    bpf_link_setup(&second.link, BPF_LINK_TYPE_XDP, &xdp_link_ops, p);
    second.dev = dev;
    EXPECT_EQ(attach_link(dev, &second, XDP_FLAGS_SKB_MODE), -EBUSY);
    EXPECT_STREQ(ack.msg, "Can't replace active XDP program with BPF link");
}

TEST_F(dev_xdp_test, generic_program_in_the_receive_core)
{
    net_device *dev = make_dev();
    record_handler any, ipv6;
    any.add(0x88B5);
    ipv6.add(ETH_P_IPV6);
    bpf_prog *p = prog();
    ASSERT_EQ(attach(dev, p, nullptr, XDP_FLAGS_SKB_MODE), 0);

    // Data end 4 bytes back: 4 bytes shorter, the header not parsed again.
    tail_delta = -4;
    skbuff *skb = frame(dev, eth_frame());
    skb->pkttype = PACKET_OTHERHOST; // would become host if parsed again
    EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
    ASSERT_EQ(any.seen.size(), 1u);
    // The handler sees the length without the link header, so the 46 bytes of payload lose the 4
    // the program cut off.
    EXPECT_EQ(any.seen[0]->len, 46u - 4);
    EXPECT_EQ(any.seen[0]->pkttype, PACKET_OTHERHOST);
    // The payload starts at 64 + 14 = 78. The 178 bytes short of 256 round up to 192, and the
    // program begins 14 bytes before the payload, at the link header: 78 + 192 - 14 = 256.
    EXPECT_EQ(seen_headroom, 64 + 14 + 192 - 14) << "78 bytes short of 256: 192 more";
    tail_delta = 0;

    // A new Ethernet type is parsed again and reaches its handler.
    new_type = ETH_P_IPV6;
    EXPECT_EQ(netif_receive_skb(frame(dev, eth_frame())), NET_RX_SUCCESS);
    ASSERT_EQ(ipv6.seen.size(), 1u);
    EXPECT_EQ(ipv6.seen[0]->protocol, cpu_to_be16(ETH_P_IPV6));
    // Changing the type moves no bounds, so the full payload arrives even though the header was
    // parsed a second time.
    EXPECT_EQ(ipv6.seen[0]->len, 46u);
    new_type = 0;

    // Drop, and an illegal answer warned once: both end the packet here.
    for (u32 a : {(u32)XDP_DROP, 5u, 7u}) {
        answer = a;
        // The values 5 and 7 name no action and are treated as drops. Just the first of them
        // reaches the log.
        EXPECT_EQ(netif_receive_skb(frame(dev, eth_frame())), NET_RX_DROP) << a;
    }
    EXPECT_NE(std::string(seam_log()).find("Illegal XDP return value 5, expect packet loss!"), std::string::npos);
    EXPECT_EQ(std::string(seam_log()).find("value 7"), std::string::npos) << "once only";
    EXPECT_EQ(any.seen.size(), 1u) << "no dropped packet arrived";

    // Transmit: back out of the device from its link header.
    answer = XDP_TX;
    // The receive reports a drop because the packet never got to a handler, although it was sent.
    EXPECT_EQ(netif_receive_skb(frame(dev, eth_frame())), NET_RX_DROP);
    ASSERT_EQ(sent.size(), 1u);
    // The link header was pulled on receive and has to be put back before sending: 46 + 14 = 60.
    // Byte 12 is then the high half of type 0x88B5.
    EXPECT_EQ(sent[0]->len, 60u);
    EXPECT_EQ(sent[0]->data[12], 0x88);
    // One run for the shortened frame, one for the new type, three for the dropped ones and one
    // for the transmit.
    EXPECT_EQ(runs, 6);
    for (record_handler *h : {&any, &ipv6}) {
        __dev_remove_pack(&h->pt);
        h->drop_all();
    }
}

TEST_F(dev_xdp_test, a_reinjected_packet_passes_unrun_and_leaves_the_core_unmarked)
{
    net_device *dev = make_dev();
    record_handler any;
    any.add(0x88B5);
    ASSERT_EQ(attach(dev, prog(), nullptr, XDP_FLAGS_SKB_MODE), 0);
    // The program would drop the packet, so its arrival at the handler proves that it was not run.
    answer = XDP_DROP;
    skbuff *skb = frame(dev, eth_frame());
    skb->redirected = 1;
    EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
    EXPECT_EQ(runs, 0);
    ASSERT_EQ(any.seen.size(), 1u);
    // The mark is used up by the core. Left in place, it would be seen by whoever handles the
    // packet next.
    EXPECT_EQ(any.seen[0]->redirected, 0u);
    // Unmarked, the same program drops it.
    EXPECT_EQ(netif_receive_skb(frame(dev, eth_frame())), NET_RX_DROP);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(any.seen.size(), 1u);
    __dev_remove_pack(&any.pt);
    any.drop_all();
}

TEST_F(dev_xdp_test, headroom_short_of_256_is_grown_in_steps_of_64)
{
    net_device *dev = make_dev();
    bpf_prog *p = prog();
    // 100 bytes before the network header: 156 short, rounded to 192.
    skbuff *skb = from_bytes(eth_frame(), 100 - 14);
    skb->protocol = eth_type_trans(skb, dev);
    // The frame was built with 86 bytes in front, and pulling the 14-byte link header raises the
    // headroom to 100.
    ASSERT_EQ(skb_headroom(skb), 100u);
    xdp_buffer xdp{};
    // Called directly and not through the receive core, so the packet stays with the test and can
    // be looked at afterwards.
    EXPECT_EQ(generic_xdp_run(skb, &xdp, p), (u32)XDP_PASS);
    EXPECT_EQ(skb_headroom(skb), 100u + 192u);
    EXPECT_EQ(seen_headroom, 100 + 192 - 14) << "the program's data starts at the link header";
    // The program is shown the link header as well: 14 + 46 = 60 bytes, although the packet itself
    // starts behind it.
    EXPECT_EQ(xdp.data_end - xdp.data, 60);
    EXPECT_EQ(xdp.frame_sz, (u32)(skb->end - skb->head) + 256u);
    // Enough room already: nothing moves. Moving the start forward pulls
    // the packet and parses the link header found there.
    u8 *head = skb->head, *data = skb->data;
    head_delta = 4;
    EXPECT_EQ(generic_xdp_run(skb, &xdp, p), (u32)XDP_PASS);
    head_delta = 0;
    EXPECT_EQ(skb->head, head);
    EXPECT_EQ(skb->data, data + 4);
    // The header now starts 4 bytes later and the payload behind it too, so 46 shrinks to 42.
    EXPECT_EQ(skb->len, 46u - 4);
    EXPECT_EQ(skb_mac_header(skb), skb->data - 14);
    // Bytes 12 and 13 of the moved header were bytes 16 and 17 of the frame, which are filler, so
    // the type reads 0x5a5a.
    EXPECT_EQ(skb->protocol, cpu_to_be16(0x5a5a));
    kfree_skb(skb);

    // Fragments are made linear for the program.
    skb = from_bytes(eth_frame(0x88B5, 1000), 300, 20);
    skb->protocol = eth_type_trans(skb, dev);
    ASSERT_TRUE(skb_is_nonlinear(skb));
    EXPECT_EQ(generic_xdp_run(skb, &xdp, p), (u32)XDP_PASS);
    EXPECT_FALSE(skb_is_nonlinear(skb));
    EXPECT_EQ(skb->len, 1000u);
    // All of the frame is reachable in one piece, 14 + 1000 bytes. The first and last payload
    // bytes are read to show that the fragments were copied in and not just counted.
    EXPECT_EQ(xdp.data_end - xdp.data, 1014);
    EXPECT_EQ(xdp.data[14], 0x5a);
    EXPECT_EQ(xdp.data[1013], 0x5a);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(dev_xdp_test, device_map_entry_program_answering_transmit_drops_the_frame)
{
    // The target has no XDP transmit: a frame that got past the entry's
    // program would be refused with EOPNOTSUPP.
    net_device *target = make_dev(), *rx = make_dev();
    dtab_entry entry{};
    entry.dev = target;
    // The program belongs to the map entry and runs on the way to the target, not when the packet
    // is received.
    entry.xdp_prog = prog();
    xdp_rxq_info rxq{};
    rxq.dev = rx;
    rxq.mem.type = MEM_TYPE_PAGE_ORDER0;
    for (u32 a : {(u32)XDP_PASS, (u32)XDP_TX, (u32)XDP_DROP}) {
        answer = a;
        page *pg = alloc_pages(GFP_KERNEL, 0);
        ASSERT_NE(pg, nullptr);
        xdp_buffer b{};
        b.data_hard_start = static_cast<u8 *>(page_address(pg));
        b.data = b.data_hard_start + 256;
        // Metadata starting where the data starts means that the frame carries none.
        b.data_meta = b.data;
        b.data_end = b.data + 60;
        b.frame_sz = PAGE_SIZE;
        b.rxq = &rxq;
        // XDP_PASS goes on to the target and meets its missing transmit function. For the other
        // two answers the program ends the frame, which is no error.
        const int err = devmap_enqueue_frame(&entry, &b, rx);
        EXPECT_EQ(err, a == XDP_PASS ? -EOPNOTSUPP : 0) << a;
        // On an error the page is still the caller's and is freed here. On 0 it has been disposed
        // of already, so freeing it again would release it twice.
        if (err)
            __free_pages(pg, 0);
    }
    EXPECT_EQ(runs, 3);
}

TEST_F(dev_xdp_test, redirect_map_helper_records_or_answers_its_flags)
{
    // A device map of two slots, slot 1 set.
    net_device *target = make_dev();
    dtab_entry entry{};
    entry.dev = target;
    dtab_entry *slots[2] = {nullptr, &entry};
    bpf_dtab dtab{};
    dtab.map.map_type = BPF_MAP_TYPE_DEVMAP;
    dtab.map.max_entries = 2;
    dtab.netdev_map = slots;
    bpf_map *map = &dtab.map;
    bpf_map hash{};
    // Type 1 is not one of the map types that can be redirected to.
    hash.map_type = 1;

    // The low bits of the flags are the action to answer when there is no target, so 2 comes back
    // unchanged and nothing is recorded.
    EXPECT_EQ(bpf_xdp_redirect_map(map, 0, 2), 2u) << "empty slot: the flags' action";
    EXPECT_EQ(bpf_redirect_state.map, nullptr);
    EXPECT_EQ(bpf_xdp_redirect_map(map, 1, 4), 0u) << "flags above 3 abort";
    EXPECT_EQ(bpf_xdp_redirect_map(&hash, 1, 1), 1u) << "not a redirect map";
    EXPECT_EQ(bpf_xdp_redirect_map(map, 1, 0), (u64)XDP_REDIRECT);
    EXPECT_EQ(bpf_redirect_state.map, map);
    // The helper stores the entry it found along with the index, and the redirect that follows
    // takes the target from there.
    EXPECT_EQ(bpf_redirect_state.tgt_value, &entry);
    EXPECT_EQ(bpf_redirect_state.tgt_index, 1u);

    // A freed map is forgotten; another map's freeing leaves it.
    xdp_redirect_map_forget(&hash);
    // The record is compared by map, so freeing an unrelated one must not cancel a pending
    // redirect.
    EXPECT_EQ(bpf_redirect_state.map, map);
    xdp_redirect_map_forget(map);
    EXPECT_EQ(bpf_redirect_state.map, nullptr);

    // Generic redirect through the device map: up and length checks.
    net_device *rx = make_dev();
    bpf_prog *p = prog();
    struct row {
        bool up;
        unsigned int payload;
        int err;
    } rows[] = {{false, 46, -ENETDOWN}, {true, 1500 + 4 + 1, -EMSGSIZE}, {true, 1500 + 4, 0}};
    // Frame lengths include the 14 bytes of link header: a payload of 1505 gives 1519, one over
    // the limit, and 1504 gives 1518, which just fits.
    for (const row &r : rows) {
        target->flags = r.up ? target->flags | IFF_UP : target->flags & ~IFF_UP;
        skbuff *skb = from_bytes(eth_frame(0x88B5, r.payload));
        skb->dev = rx;
        // Recorded anew for each row, because a redirect takes the record away even when it fails.
        ASSERT_EQ(bpf_xdp_redirect_map(map, 1, 0), (u64)XDP_REDIRECT);
        xdp_buffer xdp{};
        EXPECT_EQ(xdp_generic_redirect(rx, skb, &xdp, p), r.err) << r.payload;
        EXPECT_EQ(bpf_redirect_state.map, nullptr) << "taken";
        // A refused packet remains the caller's; an accepted one has been handed to the target for
        // sending.
        if (r.err)
            kfree_skb(skb);
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->dev, target);
    EXPECT_EQ(sent[0]->len, 1518u);
}

TEST_F(dev_xdp_test, redirect_errors_by_map_kind_and_missing_device)
{
    net_device *rx = make_dev();
    bpf_prog *p = prog();
    struct row {
        u32 type;
        int generic_err, driver_err;
    } rows[] = {
        {BPF_MAP_TYPE_CPUMAP, -EBADRQC, 0},
        {17, -ENOTSUPP_ERR, -EOPNOTSUPP}, // sockets of express data path: none here
        {1, -EBADRQC, -EBADRQC},
    };
    for (const row &r : rows) {
        bpf_map m{};
        m.map_type = r.type;
        skbuff *skb = from_bytes(eth_frame());
        skb->dev = rx;
        xdp_buffer xdp{};
        // The map is put into the state directly, since the helper would turn away a type it
        // cannot redirect to before the redirect code saw it.
        bpf_redirect_state.map = &m;
        EXPECT_EQ(xdp_generic_redirect(rx, skb, &xdp, p), r.generic_err) << r.type;
        kfree_skb(skb);
        if (r.type == BPF_MAP_TYPE_CPUMAP)
            continue; // the driver path queues to the entry: the kernel suite
        // The generic call above has taken the record, so it is set again for the driver path.
        bpf_redirect_state.map = &m;
        EXPECT_EQ(xdp_do_redirect(rx, &xdp, p), r.driver_err) << r.type;
    }
    // No map and no device of the recorded index.
    EXPECT_EQ(bpf_xdp_redirect(999, 1), (u64)XDP_ABORTED) << "no flags allowed";
    // The helper just records the index and does not look for the device. That 999 does not exist
    // comes out when the redirect is carried out.
    EXPECT_EQ(bpf_xdp_redirect(999, 0), (u64)XDP_REDIRECT);
    xdp_buffer xdp{};
    EXPECT_EQ(xdp_do_redirect(rx, &xdp, p), -EINVAL);
    skbuff *skb = from_bytes(eth_frame());
    skb->dev = rx;
    // The driver path used up the earlier record, so the generic path needs its own.
    EXPECT_EQ(bpf_xdp_redirect(999, 0), (u64)XDP_REDIRECT);
    EXPECT_EQ(xdp_generic_redirect(rx, skb, &xdp, p), -EINVAL);
    kfree_skb(skb);
    expect_no_leaks();
}

} // namespace
