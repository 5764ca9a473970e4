// The IPv4 side of the IPsec framework's start-up: the family record of
// the association database, then the policy operations, the input record
// and the per-name-space glue.
#include <net/xfrm_dst.h>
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
    .output = xfrm4_output,
    .transport_finish = xfrm4_transport_done,
    .local_error = xfrm4_local_error_report,
};

void xfrm4_state_glue_init() { (void)xfrm_state_register_afinfo(&xfrm4_state_afinfo); }

void xfrm4_subsys_init()
{
    static bool done;
    if (done)
        return;
    done = true;
    xfrm4_state_glue_init();
    xfrm4_policy_glue_init();
    xfrm4_input_glue_init();
    xfrm4_ns_glue_init();
}
