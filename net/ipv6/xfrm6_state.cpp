// The IPv6 side of the IPsec framework's start-up: the policy operations,
// the family record of the association database, the input record and the
// per-name-space glue, each undone when a later step fails.
#include <net/xfrm_dst.h>
#include <morvu/printk.h>

static constinit xfrm_state_afinfo xfrm6_state_afinfo = {
    .family = 10,
    .proto = 41,
    .type_offload_esp = nullptr,
    .type_esp = nullptr,
    .type_ipip = nullptr,
    .type_ipip6 = nullptr,
    .type_comp = nullptr,
    .type_ah = nullptr,
    .type_routing = nullptr,
    .type_dstopts = nullptr,
    .output = xfrm6_output,
    .transport_finish = xfrm6_transport_done,
    .local_error = xfrm6_local_error_report,
};

int xfrm6_state_glue_init() { return xfrm_state_register_afinfo(&xfrm6_state_afinfo); }

void xfrm6_state_glue_exit() { (void)xfrm_state_unregister_afinfo(&xfrm6_state_afinfo); }

static constinit bool xfrm6_registered = false;

int xfrm6_subsys_init()
{
    // IPv6 can start without the framework (it comes with IPv4 routing);
    // there is then no name-space block to fill.
    if (xfrm6_registered || !xfrm_started())
        return 0;
    int err = xfrm6_policy_glue_init();
    if (err)
        return err;
    err = xfrm6_state_glue_init();
    if (err)
        goto out_policy;
    err = xfrm6_input_glue_init();
    if (err)
        goto out_state;
    err = xfrm6_ns_glue_init();
    if (err)
        goto out_input;
    xfrm6_registered = true;
    return 0;
out_input:
    xfrm6_input_glue_exit();
out_state:
    xfrm6_state_glue_exit();
out_policy:
    xfrm6_policy_glue_exit();
    return err;
}

void xfrm6_subsys_exit()
{
    if (!xfrm6_registered)
        return;
    xfrm6_registered = false;
    xfrm6_ns_glue_exit();
    xfrm6_input_glue_exit();
    xfrm6_policy_glue_exit();
    xfrm6_state_glue_exit();
}
