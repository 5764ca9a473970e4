// ktkm's socket-policy compiler: the option bytes are outside input, so
// every field is checked before a policy is made.
#include "xfrm_ktkm.h"
#include <net/sock.h>
#include <net/ip.h>
#include <net/ipv6_sock.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/gfp.h>

namespace ktkm {

static int option_family(int opt)
{
    if (opt == IP_IPSEC_POLICY || opt == IP_XFRM_POLICY)
        return 2;
    if (opt == IPV6_IPSEC_POLICY || opt == IPV6_XFRM_POLICY)
        return 10;
    return 0;
}

static bool tmpl_ok(const opt_tmpl &t)
{
    if (t.proto != IPPROTO_ESP_X && t.proto != IPPROTO_AH_X && t.proto != IPPROTO_COMP_X)
        return false;
    if (t.mode != XFRM_MODE_TRANSPORT && t.mode != XFRM_MODE_TUNNEL && t.mode != XFRM_MODE_BEET)
        return false;
    return t.optional <= 1 && !t.reserved;
}

xfrm_policy *compile(sock *sk, int opt, u8 *data, int len, int *dir)
{
    *dir = -EINVAL;
    if (len < (int)sizeof(opt_head))
        return nullptr;
    opt_head h;
    memcpy(&h, data, sizeof(h));
    const int family = option_family(opt);
    if (h.magic[0] != 'k' || h.magic[1] != 't' || h.dir > XFRM_POLICY_OUT || h.action > XFRM_POLICY_BLOCK ||
        h.nr > max_opt_tmpls || !family || h.family != family || h.reserved[0] || h.reserved[1])
        return nullptr;
    if (len != (int)(sizeof(opt_head) + h.nr * sizeof(opt_tmpl)))
        return nullptr;
    opt_tmpl t[max_opt_tmpls];
    memcpy(t, data + sizeof(opt_head), h.nr * sizeof(opt_tmpl));
    for (unsigned int i = 0; i < h.nr; i++)
        if (!tmpl_ok(t[i]))
            return nullptr;

    xfrm_policy *p = xfrm_policy_alloc(sock_net(sk), GFP_ATOMIC);
    if (!p) {
        *dir = -ENOMEM;
        return nullptr;
    }
    p->family = (u16)family;
    p->selector.family = (u16)family;
    p->type = XFRM_POLICY_TYPE_MAIN;
    p->action = h.action;
    p->lft.soft_byte_limit = p->lft.hard_byte_limit = XFRM_INF;
    p->lft.soft_packet_limit = p->lft.hard_packet_limit = XFRM_INF;
    p->xfrm_nr = h.nr;
    for (unsigned int i = 0; i < h.nr; i++) {
        xfrm_tmpl &x = p->xfrm_vec[i];
        x.id.proto = t[i].proto;
        x.id.spi = t[i].spi;
        memcpy(x.id.daddr.bytes, t[i].daddr, 16);
        memcpy(x.saddr.bytes, t[i].saddr, 16);
        x.encap_family = (u16)family;
        x.reqid = t[i].reqid;
        x.mode = t[i].mode;
        x.optional = t[i].optional;
        x.allalgs = 1;
        x.aalgos = x.ealgos = x.calgos = ~0u;
    }
    *dir = h.dir;
    return p;
}

} // namespace ktkm
