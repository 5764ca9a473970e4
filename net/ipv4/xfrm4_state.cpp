// The IPv4 side of the IPsec framework's start-up: the family record of
// the association database.
#include <net/xfrm.h>
#include <morvu/printk.h>

static constinit xfrm_state_afinfo xfrm4_state_afinfo = {
    .family = 2,
    .proto = 4,
    .type_offload_esp = nullptr,
    .type_esp = nullptr,
    .type_ipip = nullptr,
    .type_ipip6 = nullptr,
    .type_comp = nullptr,
    .type_ah = nullptr,
    .type_routing = nullptr,
    .type_dstopts = nullptr,
    .output = nullptr,
    .transport_finish = nullptr,
    .local_error = nullptr,
};

void xfrm4_state_glue_init() { (void)xfrm_state_register_afinfo(&xfrm4_state_afinfo); }

void xfrm4_subsys_init() { xfrm4_state_glue_init(); }
