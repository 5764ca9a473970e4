// Stand-in for IPv4 options until they exist: option bytes are refused
// where they are parsed, and nothing is written into outgoing headers.
#include <net/ip.h>
#include <morvu/errno.h>
#include <morvu/string.h>

int ip_options_compile(net_namespace *, ip_options *opt, skbuff *) { return opt->optlen ? -EINVAL : 0; }

void ip_options_write(skbuff *, ip_options *, __be32, dst *, int) {}

// Received packets with options never get this far, so a reply has none.
int ip_options_build_reply(net_namespace *, ip_options *dopt, skbuff *, const ip_options *)
{
    memset(dopt, 0, sizeof(*dopt));
    return 0;
}

void ip_options_strip_uncopied(skbuff *) {}

int ip_options_from_user(net_namespace *, ip_options_record **, const void *, int) { return -EINVAL; }

// Options are refused before routing, so no packet reaches these with any.
int ip_options_rcv_srr(skbuff *, net_device *) { return -EINVAL; }

void ip_forward_options(skbuff *) {}
