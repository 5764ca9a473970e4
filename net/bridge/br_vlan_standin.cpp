// Until VLAN filtering exists every frame is admitted untagged on VLAN 0,
// every egress is allowed and every source may be learnt.
#include <net/br_private.h>

bool br_vlan_enabled(const net_device *) { return false; }

bool br_vlan_ingress_check(bridge_priv *, bridge_port *, void *, skbuff *skb, u16 *vid, u8 *)
{
    BR_INPUT_SKB_CB(skb)->vlan_filtered = 0;
    *vid = 0;
    return true;
}

bool br_vlan_egress_allowed(const void *, const skbuff *) { return true; }

bool br_vlan_learn_allowed(const bridge_priv *, const void *, const skbuff *, u16 *vid)
{
    *vid = 0;
    return true;
}
