// Stand-in for IPv4 multicast membership until it exists: interfaces keep
// no group state, and joining a group is refused visibly.
#include <net/igmp_standin.h>
#include <morvu/errno.h>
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

// No group state exists to set up per namespace or to follow devices with.
constinit pernet_ops igmp_net_ops = {};
static int igmp_device_event(notifier_entry *, unsigned long, void *) { return NOTIFY_DONE; }
constinit notifier_entry igmp_notifier = {.notifier_call = igmp_device_event, .next = nullptr, .priority = 0};
