// Stand-ins for the parts of the XDP redirect core that the device and
// CPU maps call, until that core is built: the invalid-action warning and
// the forgetting of a map that is being freed.
#include <net/xdp_maps.h>
#include <net/filter_bpf.h>
#include <morvu/printk.h>

void bpf_warn_invalid_xdp_action(u32 act)
{
    static bool warned;
    if (warned)
        return;
    warned = true;
    pr_warn("%s XDP return value %u, expect packet loss!\n", act > XDP_REDIRECT ? "Illegal" : "Driver unsupported",
            act);
}

void xdp_redirect_map_forget(bpf_map *map)
{
    void *expected = map;
    __atomic_compare_exchange_n(&bpf_redirect_state.map, &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
}
