// The registry of lightweight-tunnel encapsulation kinds and the dispatch
// between routes and kinds.
#include <net/lwtunnel.h>
#include <net/dst.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/module.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/kernel.h>

// Keeps one slot per encapsulation type and sends calls through it to the registered kind. Kinds
// enter and leave by compare-and-swap on their slot; the message and packet paths load it under
// RCU, and removal waits for a grace period. Building a state takes a reference on the kind's
// module that lwtstate_free gives back, so the module stays loaded while its states live. Packets
// find their state through their destination entry. The array has one element more than the
// highest type, so a type indexes it directly once checked against the maximum.
static constinit const lwtunnel_encap_kind *lwtun_encaps[LWTUNNEL_ENCAP_MAX + 1] = {};

// Module names for demand loading. The tunnel-key kinds (IP, IP6) are built
// in and never loaded, so a request naming one before it registers is refused
// quietly: the type comes from the request.
static const char *lwtunnel_encap_str(u16 type)
{
    switch (type) {
    case LWTUNNEL_ENCAP_MPLS:
        return "MPLS";
    case LWTUNNEL_ENCAP_ILA:
        return "ILA";
    case LWTUNNEL_ENCAP_SEG6:
        return "SEG6";
    case LWTUNNEL_ENCAP_BPF:
        return "BPF";
    case LWTUNNEL_ENCAP_SEG6_LOCAL:
        return "SEG6LOCAL";
    case LWTUNNEL_ENCAP_RPL:
        return "RPL";
    default:
        return nullptr;
    }
}

static const lwtunnel_encap_kind *lwtunnel_kind(unsigned int type)
{
    // The acquire load pairs with the release in registration, so a reader that sees the pointer
    // also sees the kind's contents. The index is not checked here; callers do that first.
    return __atomic_load_n(&lwtun_encaps[type], __ATOMIC_ACQUIRE);
}

int lwtunnel_encap_add_ops(const lwtunnel_encap_kind *ops, unsigned int num)
{
    if (num > LWTUNNEL_ENCAP_MAX)
        return -ERANGE;
    const lwtunnel_encap_kind *expected = nullptr;
    // Succeeds only on an empty slot, so a second registration of a type gets -1 and leaves the
    // first in place.
    return __atomic_compare_exchange_n(&lwtun_encaps[num], &expected, ops, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE)
               ? 0
               : -1;
}

int lwtunnel_encap_del_ops(const lwtunnel_encap_kind *ops, unsigned int num)
{
    if (num == LWTUNNEL_ENCAP_NONE || num > LWTUNNEL_ENCAP_MAX)
        return -ERANGE;
    // Clears the slot only if it still holds this kind; another kind's registration is left alone
    // and -1 returned.
    const lwtunnel_encap_kind *expected = ops;
    const bool ok = __atomic_compare_exchange_n(&lwtun_encaps[num], &expected, nullptr, false,
                                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    // Waits for readers that loaded the old pointer under RCU, so the caller may free the kind
    // afterwards.
    synchronize_net();
    return ok ? 0 : -1;
}

// One zeroed block holds the state and, right behind it, encap_len bytes for the kind's own data.
// Returns null when memory runs out.
lwtunnel_state *lwtunnel_state_alloc(int encap_len)
{
    return static_cast<lwtunnel_state *>(kzalloc(sizeof(lwtunnel_state) + (size_t)encap_len, GFP_ATOMIC));
}

int lwtunnel_build_state(net_namespace *net, u16 encap_type, netlink_attribute *encap, unsigned int family,
                         const void *cfg, lwtunnel_state **lws, netlink_ack_info *extack)
{
    if (encap_type == LWTUNNEL_ENCAP_NONE || encap_type > LWTUNNEL_ENCAP_MAX) {
        if (extack) {
            extack->msg = "Unknown LWT encapsulation type";
            extack->bad_attr = encap;
        }
        return -EINVAL;
    }
    int ret = -EOPNOTSUPP;
    rcu_read_lock();
    const lwtunnel_encap_kind *ops = lwtunnel_kind(encap_type);
    bool found = false;
    // The module reference is taken inside the read section and keeps the kind in place once the
    // section ends, so build_state runs outside it. On success the reference stays with the new
    // state.
    if (ops && ops->build_state && try_module_get(ops->owner)) {
        found = true;
        rcu_read_unlock();
        ret = ops->build_state(net, encap, family, cfg, lws, extack);
        if (ret)
            module_put(ops->owner);
    } else {
        rcu_read_unlock();
    }
    // Tested on found, not on the error code, because build_state may itself return -EOPNOTSUPP
    // with its own message.
    if (!found && extack) {
        extack->msg = "LWT encapsulation type not supported";
        extack->bad_attr = encap;
    }
    return ret;
}

// Must be called with the configuration lock held. The lock is dropped while a module loads, so
// callers cannot rely on state they read before the call.
int lwtunnel_valid_encap_type(u16 encap_type, netlink_ack_info *extack)
{
    if (encap_type == LWTUNNEL_ENCAP_NONE || encap_type > LWTUNNEL_ENCAP_MAX) {
        if (extack)
            extack->msg = "Unknown lwt encapsulation type";
        return -EINVAL;
    }
    const lwtunnel_encap_kind *ops = lwtunnel_kind(encap_type);
    if (!ops) {
        if (const char *name = lwtunnel_encap_str(encap_type)) {
            // Loading may sleep and take the lock itself.
            rtnl_unlock();
            (void)request_module("rtnl-lwt-%s", name);
            rtnl_lock();
            // The slot is read again because the load result is ignored: only a registered kind
            // counts as success.
            ops = lwtunnel_kind(encap_type);
        }
    }
    if (!ops) {
        if (extack)
            extack->msg = "lwt encapsulation type not supported";
        return -EOPNOTSUPP;
    }
    return 0;
}

constexpr int RTA_ENCAP_TYPE_ATTR = 21;
constexpr int RTNH_HDR_LEN = 8;

// Walks a run of next-hop records, each an 8-byte header starting with its length, then
// attributes. A malformed length ends the walk without an error. Any type that
// lwtunnel_valid_encap_type refuses is reported as -EOPNOTSUPP, even where that returned -EINVAL.
int lwtunnel_valid_encap_type_attr(netlink_attribute *attr, int remaining, netlink_ack_info *extack)
{
    const u8 *p = reinterpret_cast<const u8 *>(attr);
    while (remaining >= RTNH_HDR_LEN) {
        u16 len;
        __builtin_memcpy(&len, p, 2);
        if (len < RTNH_HDR_LEN || len > remaining)
            break;
        const int attrlen = len - RTNH_HDR_LEN;
        if (attrlen > 0) {
            const auto *attrs = reinterpret_cast<const netlink_attribute *>(p + RTNH_HDR_LEN);
            if (const netlink_attribute *nla = nla_find(attrs, attrlen, RTA_ENCAP_TYPE_ATTR)) {
                if (nla_len(nla) < (int)sizeof(u16)) {
                    if (extack)
                        extack->msg = "Invalid RTA_ENCAP_TYPE";
                    return -EINVAL;
                }
                if (lwtunnel_valid_encap_type(nla_get_u16(nla), extack))
                    return -EOPNOTSUPP;
            }
        }
        // Records are aligned to 4 bytes: a length of 18 steps 20. The last record may lack its
        // padding, so a step reaching or passing the end stops the walk before remaining goes
        // negative.
        const int step = (len + 3) & ~3;
        if (step >= remaining)
            break;
        remaining -= step;
        p += step;
    }
    return 0;
}

static void lwtstate_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, lwtunnel_state, rcu));
}

void lwtstate_free(lwtunnel_state *lws)
{
    const lwtunnel_encap_kind *ops = lws->type <= LWTUNNEL_ENCAP_MAX ? lwtunnel_kind(lws->type) : nullptr;
    // Read before the state is freed, for the module_put that must come last: destroy_state is
    // code in that module.
    module *owner = ops ? ops->owner : nullptr;
    if (ops && ops->destroy_state) {
        ops->destroy_state(lws);
        // The memory outlives destroy_state by a grace period, for readers that still hold the
        // pointer.
        call_rcu(&lws->rcu, lwtstate_free_rcu);
    } else {
        kfree(lws);
    }
    if (ops)
        module_put(owner);
}

static const lwtunnel_encap_kind *lwtunnel_kind_of(const lwtunnel_state *s)
{
    if (s->type == LWTUNNEL_ENCAP_NONE || s->type > LWTUNNEL_ENCAP_MAX)
        return nullptr;
    return lwtunnel_kind(s->type);
}

int lwtunnel_fill_encap(skbuff *skb, lwtunnel_state *lwtstate, int encap_attr, int encap_type_attr)
{
    if (!lwtstate || lwtstate->type == LWTUNNEL_ENCAP_NONE || lwtstate->type > LWTUNNEL_ENCAP_MAX)
        return 0;
    // Route messages carry the nest without the nested flag, as their
    // readers parse it.
    auto *nest = reinterpret_cast<netlink_attribute *>(skb->tail);
    // The tail was saved before this call, so nest points at the header written here; closing or
    // cancelling the nest works from it.
    if (nla_put(skb, encap_attr, 0, nullptr))
        return -EMSGSIZE;
    int ret = -EOPNOTSUPP;
    rcu_read_lock();
    const lwtunnel_encap_kind *ops = lwtunnel_kind(lwtstate->type);
    if (ops && ops->fill_encap)
        ret = ops->fill_encap(skb, lwtstate);
    rcu_read_unlock();
    if (ret)
        goto nla_put_failure;
    nla_nest_end(skb, nest);
    ret = nla_put_u16(skb, encap_type_attr, lwtstate->type);
    if (ret)
        goto nla_put_failure;
    return 0;
nla_put_failure:
    // Trims the message back to where the nest began, also when only the type attribute did not
    // fit. An unsupported kind then counts as nothing to add and yields 0.
    nla_nest_cancel(skb, nest);
    return ret == -EOPNOTSUPP ? 0 : ret;
}

int lwtunnel_get_encap_size(lwtunnel_state *lwtstate)
{
    if (!lwtstate)
        return 0;
    int ret = 0;
    rcu_read_lock();
    const lwtunnel_encap_kind *ops = lwtunnel_kind_of(lwtstate);
    // Adds the attribute header and padding: a 10-byte payload gives 4 + 10, rounded up to 16. The
    // type attribute is not included.
    if (ops && ops->get_encap_size)
        ret = nla_total_size(ops->get_encap_size(lwtstate));
    rcu_read_unlock();
    return ret;
}

// Zero means equal, and two null states are equal. States of the same type whose kind has no
// cmp_encap also compare equal.
int lwtunnel_cmp_encap(lwtunnel_state *a, lwtunnel_state *b)
{
    if (!a && !b)
        return 0;
    if (!a || !b)
        return 1;
    if (a->type != b->type)
        return 1;
    int ret = 0;
    rcu_read_lock();
    const lwtunnel_encap_kind *ops = lwtunnel_kind_of(a);
    if (ops && ops->cmp_encap)
        ret = ops->cmp_encap(a, b);
    rcu_read_unlock();
    return ret;
}

// The three entry points differ only in the slot they call.
template <typename Call>
static int lwtunnel_dispatch(skbuff *skb, Call call)
{
    dst *d = skb_dst(skb);
    if (!d) {
        kfree_skb(skb);
        return -EINVAL;
    }
    lwtunnel_state *lws = d->lwtstate;
    int ret = -EOPNOTSUPP;
    if (lws) {
        rcu_read_lock();
        const lwtunnel_encap_kind *ops = lwtunnel_kind_of(lws);
        if (ops)
            ret = call(ops);
        rcu_read_unlock();
    }
    // This code means the packet was not taken, so it is freed here. A handler must therefore not
    // return it after consuming the packet; with any other result the packet is the handler's.
    if (ret == -EOPNOTSUPP)
        kfree_skb(skb);
    return ret;
}

int lwtunnel_output(net_namespace *net, sock *sk, skbuff *skb)
{
    return lwtunnel_dispatch(skb, [&](const lwtunnel_encap_kind *ops) {
        return ops->output ? ops->output(net, sk, skb) : -EOPNOTSUPP;
    });
}

int lwtunnel_input(skbuff *skb)
{
    return lwtunnel_dispatch(skb, [&](const lwtunnel_encap_kind *ops) {
        return ops->input ? ops->input(skb) : -EOPNOTSUPP;
    });
}

int lwtunnel_xmit(skbuff *skb)
{
    return lwtunnel_dispatch(skb, [&](const lwtunnel_encap_kind *ops) {
        return ops->xmit ? ops->xmit(skb) : -EOPNOTSUPP;
    });
}
