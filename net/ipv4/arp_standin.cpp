// Stand-in for ARP until it exists: no entry is ever made, so there is
// nothing to invalidate or flush.
#include <net/arp_standin.h>

void arp_entry_invalidate(net_device *, __be32, bool) {}
void arp_flush_device(net_device *) {}
void arp_send(int, int, __be32, net_device *, __be32, const unsigned char *, const unsigned char *,
              const unsigned char *)
{
}
