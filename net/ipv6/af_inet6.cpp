// The start-up of the IPv6 stack, its three "ipv6" parameters and the
// PF_INET6 family. Every step undoes in reverse order when a later one
// fails, and only a complete start-up publishes the IPv6 operation table.
#include <net/ipv6_mcast.h>
#include <net/addrconf.h>
#include <net/icmpv6.h>
#include <net/ip6_core_calls.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_startup.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_flowlabel.h>
#include <net/rawv6.h>
#include <net/ping.h>
#include <net/udp6.h>
#include <net/ip6_offload.h>
#include <net/ipv6_stubs.h>
#include <net/ndisc.h>
#include <net/netns_ipv6.h>
#include <net/dev_path.h>
#include <net/socket.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/list.h>
#include <morvu/moduleparam.h>
#include <morvu/printk.h>

// Brings the IPv6 stack up in one ordered run and keeps the switch that can turn it off.
// inet6_stack_start, run as a late start-up call, hands over to inet6_stack_init, which registers
// the socket protocols first, then the family and the per-namespace state, then the subsystems on
// top. A failing step jumps to the label that undoes the steps before it, and the labels fall
// through, so their order must stay the mirror image of the calls. ipv6_stub is stored last, when
// nothing can fail any more.
constexpr int PF_INET6_FAMILY = 10;


static int ipv6_param_disable = 0;
module_param_named("ipv6", disable, ipv6_param_disable, int, 0444);
module_param_named("ipv6", disable_ipv6, ipv6_param_disable_ipv6, int, 0444);
module_param_named("ipv6", autoconf, ipv6_param_autoconf, int, 0444);

// Looks at the parameter alone: it also returns 1 after a start-up that failed, so it does not
// prove that the stack is running.
int ipv6_mod_enabled() { return ipv6_param_disable == 0; }

static const sock_family_record inet6_family_record = {PF_INET6_FAMILY, inet6_create, nullptr};

// A step the test image may fail on purpose; 0 runs every step.
int ipv6_startup_fail_step = 0;

// The step fails before it runs, so the unwinding undoes only what ran.
#define IPV6_STEP(step, call) (ipv6_startup_fail_step == (step) ? -ENOMEM : (call))

int inet6_stack_init()
{
    // Comes before the disable test, so the lists are set up even when the rest of the stack stays
    // down.
    inet6_protosw_lists_init();
    // A disabled stack counts as success: 0 is returned with no protocol or family registered and
    // ipv6_stub left as it was.
    if (ipv6_param_disable) {
        pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
        return 0;
    }
    // With ipv6_startup_fail_step at 4 the macro gives -ENOMEM without evaluating the call. No
    // protocol is registered yet, so this failure returns directly instead of jumping to a label.
    int err = IPV6_STEP(4, proto_register(&rawv6_prot, 1));
    if (err)
        return err;
    err = proto_register(&udpv6_prot, 1);
    if (err)
        goto out_raw_proto;
    err = proto_register(&udplitev6_prot, 1);
    if (err)
        goto out_udpv6_prot;
    err = IPV6_STEP(4, proto_register(&pingv6_prot, 1));
    if (err)
        goto out_udplitev6_prot;
    err = IPV6_STEP(5, raw6_protosw_init());
    if (err)
        goto out_protos;
    err = IPV6_STEP(6, sock_register(&inet6_family_record));
    if (err)
        goto out_raw_protosw;
    err = IPV6_STEP(7, register_pernet_subsys(&ipv6_net_ops));
    if (err)
        goto out_family;
    err = IPV6_STEP(9, icmpv6_subsys_init());
    if (err)
        goto out_pernet;
    err = IPV6_STEP(10, ndisc_subsys_init());
    if (err)
        goto out_icmp;
    err = IPV6_STEP(11, mld_subsys_init());
    if (err)
        goto out_ndisc;
    err = IPV6_STEP(12, ip6_netfilter_subsys_init());
    if (err)
        goto out_mld;
    err = IPV6_STEP(13, raw6_proc_subsys_init());
    if (err) {
        // This /proc step and the three after it report -ENOMEM whatever code they returned.
        err = -ENOMEM;
        goto out_netfilter;
    }
    err = udplite6_proc_subsys_init();
    if (err) {
        err = -ENOMEM;
        goto out_raw_proc;
    }
    err = IPV6_STEP(13, ip6_proc_subsys_init());
    if (err) {
        err = -ENOMEM;
        goto out_udplite_proc;
    }
    err = if6_proc_subsys_init();
    if (err) {
        err = -ENOMEM;
        goto out_proc_stats;
    }
    err = IPV6_STEP(14, ip6_route_subsys_init());
    if (err)
        goto out_proc;
    err = IPV6_STEP(15, ndisc_notifier_init());
    if (err)
        goto out_route;
    err = IPV6_STEP(16, ip6_flowlabel_subsys_init());
    if (err)
        goto out_ndisc_notifier;
    err = IPV6_STEP(17, ipv6_anycast_hash_init());
    if (err)
        goto out_flowlabel;
    err = IPV6_STEP(18, addrconf_init());
    if (err)
        goto out_anycast;
    err = IPV6_STEP(19, ipv6_exthdrs_subsys_init());
    if (err)
        goto out_addrconf;
    err = IPV6_STEP(20, ip6_frag_subsys_init());
    if (err)
        goto out_exthdrs;
    err = IPV6_STEP(21, udp6_init());
    if (err)
        goto out_frag;
    err = IPV6_STEP(22, udplite6_init());
    if (err)
        goto out_udp6;
    err = IPV6_STEP(23, udp6_offload_init());
    if (err)
        goto out_udplite6;
    dev_add_pack(&ipv6_packet_type);
    err = IPV6_STEP(26, pingv6_subsys_init());
    if (err)
        goto out_pack;
    pr_info("Segment Routing with IPv6\n");
    err = IPV6_STEP(28, mld_notifier_init());
    if (err)
        goto out_ping;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // Release order lets a reader that sees the new pointer through an acquiring load also see the
    // set-up done before it.
    __atomic_store_n(&ipv6_stub, &ipv6_stub_impl, __ATOMIC_RELEASE);
    return 0;

// Example: when ip6_route_subsys_init fails, the jump lands on out_proc, so everything from
// if6_proc_subsys_exit down to the removal of rawv6_prot runs, while ipv6_route_cleanup above it
// is passed over.
out_ping:
    pingv6_subsys_exit();
out_pack:
    dev_remove_pack(&ipv6_packet_type);
    udp6_offload_exit();
out_udplite6:
    udplite6_exit();
out_udp6:
    udp6_exit();
out_frag:
    ip6_frag_subsys_exit();
out_exthdrs:
    ipv6_exthdrs_subsys_exit();
out_addrconf:
    addrconf_cleanup();
out_anycast:
    ipv6_anycast_cleanup();
out_flowlabel:
    ip6_flowlabel_subsys_exit();
out_ndisc_notifier:
    ndisc_notifier_exit();
out_route:
    ipv6_route_cleanup();
out_proc:
    if6_proc_subsys_exit();
out_proc_stats:
    ip6_proc_subsys_exit();
out_udplite_proc:
    udplite6_proc_exit();
out_raw_proc:
    raw6_proc_subsys_exit();
out_netfilter:
    ip6_netfilter_subsys_exit();
out_mld:
    mld_subsys_exit();
out_ndisc:
    ndisc_subsys_exit();
out_icmp:
    icmpv6_subsys_exit();
out_pernet:
    unregister_pernet_subsys(&ipv6_net_ops);
out_family:
    sock_unregister(PF_INET6_FAMILY);
    rtnl_unregister_all(PF_INET6_FAMILY);
out_raw_protosw:
    raw6_protosw_exit();
out_protos:
    proto_unregister(&pingv6_prot);
out_udplitev6_prot:
    proto_unregister(&udplitev6_prot);
out_udpv6_prot:
    proto_unregister(&udpv6_prot);
out_raw_proto:
    proto_unregister(&rawv6_prot);
    return err;
}

// After IPv4, which starts at this level too and comes first in the link.
static int inet6_stack_start()
{
    const int err = inet6_stack_init();
    if (err)
        pr_err("IPv6: start-up failed: %d\n", err);
    // Returns 0 even after a failure: the error has been logged and the finished steps are already
    // undone.
    return 0;
}
late_startup_call(inet6_stack_start);
