// Host hook on ICMPv6 errors (linked with --wrap=icmp6_send).
#include "seam_icmp6_send.h"

// Intercepts ICMPv6 error sending at link time: calls that the linker redirects land in the
// __wrap_ function, which stores the information word, runs whichever hooks are set and then
// passes the unchanged arguments to the __real_ routine. The hooks and the stored word are globals
// with no reset here, so a hook stays in force until a test sets it back to null.
void (*seam_icmp6_send_hook)(u8 type, u8 code) = nullptr;
void (*seam_icmp6_send_full_hook)(const skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *saddr,
                                  const ip6_skb_parm *parm) = nullptr;
u32 seam_icmp6_last_info;

// The mangled name encodes the parameter types, so a changed signature needs both names here and
// the --wrap option changed too.
extern "C" void __real__Z10icmp6_sendP6skbuffhhjPK8in6_addrPK12ip6_skb_parm(skbuff *, u8, u8, u32,
                                                                             const in6_addr *,
                                                                             const ip6_skb_parm *);
extern "C" void __wrap__Z10icmp6_sendP6skbuffhhjPK8in6_addrPK12ip6_skb_parm(skbuff *skb, u8 type, u8 code,
                                                                             u32 info, const in6_addr *saddr,
                                                                             const ip6_skb_parm *parm)
{
    seam_icmp6_last_info = info;
    if (seam_icmp6_send_full_hook)
        seam_icmp6_send_full_hook(skb, type, code, info, saddr, parm);
    if (seam_icmp6_send_hook)
        seam_icmp6_send_hook(type, code);
    __real__Z10icmp6_sendP6skbuffhhjPK8in6_addrPK12ip6_skb_parm(skb, type, code, info, saddr, parm);
}
