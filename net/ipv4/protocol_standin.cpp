// Stand-in for the IPv4 protocol-handler table until the receive path
// brings it: a slot is filled once, and nothing reads it to deliver.
#include <net/protocol_standin.h>
#include <morvu/compiler.h>

const net_protocol *inet_protos[MAX_INET_PROTOS];

int inet_add_protocol(const net_protocol *prot, unsigned char protocol)
{
    const net_protocol *expected = nullptr;
    return __atomic_compare_exchange_n(&inet_protos[protocol], &expected, prot, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 0
               : -1;
}
