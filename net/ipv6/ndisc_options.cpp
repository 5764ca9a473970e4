// The options of neighbour-discovery messages: a walk that refuses an
// option of length 0 or one running past the message.
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <morvu/string.h>

bool ndisc_parse_options(const u8 *opt, int opt_len, ndisc_options *ndopts)
{
    memset(ndopts, 0, sizeof(*ndopts));
    while (opt_len) {
        if (opt_len < 2)
            return false;
        const int l = opt[1] << 3;
        if (!l || l > opt_len)
            return false;
        const u8 type = opt[0];
        if (type > 0 && type < ND_OPT_MAX && !ndopts->opt[type])
            ndopts->opt[type] = opt;
        opt += l;
        opt_len -= l;
    }
    return true;
}

const u8 *ndisc_opt_addr_data(const u8 *opt, unsigned int addr_len)
{
    if (!opt || (unsigned int)(opt[1] << 3) < 2 + addr_len)
        return nullptr;
    return opt + 2;
}

ndisc_options *ndisc_option_table_fill(const net_device *, const u8 *opt, int opt_len, ndisc_options *ndopts)
{
    if (opt_len < 0 || !ndisc_parse_options(opt, opt_len, ndopts))
        return nullptr;
    return ndopts;
}

void ndisc_neigh_entry_update(const net_device *, neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags,
                              u8, const ndisc_options *)
{
    (void)neigh_update(neigh, lladdr, new_state, flags, 0);
}
