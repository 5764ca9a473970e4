// Connection tracking as packets carry it: the tracker is a loadable module outside this system.
#pragma once
#include <morvu/atomic.h>
#include <morvu/refcount.h>
#include <morvu/types.h>

struct nf_conntrack {
    atomic_t use;
};
// Passes the record to the tracker (net/netfilter/core.cpp).
void nf_conntrack_destroy(nf_conntrack *nfct);

// A tracked connection, as far as packet classification reads it.
struct nf_conn {
    nf_conntrack ct_general;
    u16 zone;
    u32 mark;
    u32 labels[4];
};

// The tracking state kept in the low 3 bits of a packet's reference.
enum ip_conntrack_info : unsigned int {
    IP_CT_ESTABLISHED,
    IP_CT_RELATED,
    IP_CT_NEW,
    IP_CT_ESTABLISHED_REPLY,
    IP_CT_RELATED_REPLY,
    IP_CT_UNTRACKED = 7,
};
inline nf_conntrack *skb_nfct_entry(unsigned long conntrack_ref)
{
    return reinterpret_cast<nf_conntrack *>(conntrack_ref & ~7ul);
}
inline void nf_conntrack_put(nf_conntrack *nfct)
{
    if (nfct && atomic_dec_and_test(&nfct->use))
        nf_conntrack_destroy(nfct);
}
inline void nf_conntrack_get(nf_conntrack *nfct)
{
    if (nfct)
        atomic_inc(&nfct->use);
}
