// The next-header tables of IPv6: one slot per number for receive handlers
// and one for offloads, written only by compare-and-swap and read once
// without a lock.
#include <net/ipv6.h>
#include <net/protocol.h>
#include <morvu/netdevice.h>

constinit inet6_protocol_tables inet6_tables = {};
constinit const inet6_protocol *(&inet6_protos)[MAX_INET6_PROTOS] = inet6_tables.protos;
constinit const net_offload *(&inet6_offloads)[MAX_INET6_PROTOS] = inet6_tables.offloads;

template <typename T> static int slot_install(const T **slot, const T *rec)
{
    const T *expected = nullptr;
    return __atomic_compare_exchange_n(slot, &expected, rec, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 0 : -1;
}

template <typename T> static int slot_remove(const T **slot, const T *rec)
{
    const T *expected = rec;
    const bool ok = __atomic_compare_exchange_n(slot, &expected, nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    // A reader may still hold what it read, whether or not it was ours.
    synchronize_net();
    return ok ? 0 : -1;
}

int inet6_add_protocol(const inet6_protocol *prot, unsigned char protocol)
{
    return slot_install(&inet6_tables.protos[protocol], prot);
}

int inet6_del_protocol(const inet6_protocol *prot, unsigned char protocol)
{
    return slot_remove(&inet6_tables.protos[protocol], prot);
}

int inet6_add_offload(const net_offload *prot, unsigned char protocol)
{
    return slot_install(&inet6_tables.offloads[protocol], prot);
}

int inet6_del_offload(const net_offload *prot, unsigned char protocol)
{
    return slot_remove(&inet6_tables.offloads[protocol], prot);
}
