// Stand-in for IPv4 multicast membership until it exists: interfaces keep
// no group state, and joining a group is refused visibly.
#include <net/igmp_standin.h>
#include <morvu/errno.h>
#include <net/inet_sock.h>
#include <morvu/notifier.h>
#include <net/net_namespace.h>

void igmp_device_init(in_device *) {}
void igmp_device_up(in_device *) {}
void igmp_device_down(in_device *) {}
void igmp_device_destroy(in_device *) {}
void igmp_device_unmap(in_device *) {}
void igmp_device_remap(in_device *) {}
int ip_mc_join_group(__be32, int) { return -EOPNOTSUPP; }
int ip_mc_leave_group(__be32, int) { return -EOPNOTSUPP; }
bool ip_mc_group_joined_for(in_device *, __be32, __be32, u8) { return false; }

void ip_mc_socket_drop_all(sock *) {}

int ip_mc_source_filter_allows(sock *sk, __be32 loc_addr, __be32, int, int)
{
    if ((be32_to_cpu(loc_addr) & 0xf0000000u) != 0xe0000000u)
        return 1;
    return inet_sk(sk)->mc_all;
}
// No group state exists to set up per namespace or to follow devices with.
constinit pernet_ops igmp_net_ops = {};
static int igmp_device_event(notifier_entry *, unsigned long, void *) { return NOTIFY_DONE; }
constinit notifier_entry igmp_notifier = {.notifier_call = igmp_device_event, .next = nullptr, .priority = 0};
