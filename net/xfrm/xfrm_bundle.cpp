// Output policy lookup: the route a flow is sent through becomes a bundle,
// one entry per association its policy's templates resolve to, checked
// on every use; flows whose associations are still being negotiated wait
// on the policy's hold queue.
#include <net/xfrm_dst.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/jiffies.h>
#include <morvu/timer.h>
#include <morvu/hardirq.h>
#include <morvu/timekeeping.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <net/nf_conntrack.h>

static int dst_family(const dst *d) { return d->ops->family; }

// The flow's addresses as 16-byte association addresses.
static void xfrm_flow_addrs(const route_flow *fl, int family, xfrm_address *daddr, xfrm_address *saddr)
{
    memset(daddr, 0, sizeof(*daddr));
    memset(saddr, 0, sizeof(*saddr));
    if (family == 2) {
        daddr->a4 = fl->ip4.daddr;
        saddr->a4 = fl->ip4.saddr;
    } else if (family == 10) {
        memcpy(daddr->bytes, &fl->ip6.daddr, 16);
        memcpy(saddr->bytes, &fl->ip6.saddr, 16);
    }
}

static xfrm_bundle *xfrm_bundle_alloc(net_namespace *net, int family)
{
    if (family > 10 || family < 0 || !xfrm_policy_afinfo_get_rcu((unsigned int)family))
        return ERR_PTR<xfrm_bundle>(-EINVAL);
    dst_family_ops *ops = xfrm_ns_bundle_ops(net, family);
    BUG_ON(!ops);
    dst *d = dst_alloc(ops, nullptr, 1, 0, 0);
    if (!d)
        return ERR_PTR<xfrm_bundle>(-ENOBUFS);
    memset(reinterpret_cast<u8 *>(d) + sizeof(dst), 0, sizeof(xfrm_bundle) - sizeof(dst));
    return xfrm_bundle_of(d);
}

// The entry gets a private copy of r's metrics, so that its MTU can be set.
static int xfrm_bundle_copy_metrics(dst *d, const dst *r)
{
    auto *m = static_cast<dst_metrics *>(kmalloc(sizeof(dst_metrics), GFP_ATOMIC));
    if (!m)
        return -ENOBUFS;
    memcpy(m->metrics, dst_metrics_ptr(r), sizeof(m->metrics));
    refcount_set(&m->refcnt, 1);
    dst_init_metrics(d, m->metrics, false);
    return 0;
}

static void xfrm_bundle_set_mtu(dst *d, u32 mtu)
{
    u32 *m = dst_metrics_ptr(d);
    if (!dst_metrics_read_only(d))
        m[RTAX_MTU_INDEX] = mtu;
}

static u32 dst_cookie_of(const dst *d)
{
    if (dst_family(d) == 10)
        return (u32)reinterpret_cast<const ipv6_route *>(d)->sernum;
    return 0;
}

void xfrm_bundle_release_refs(xfrm_bundle *b)
{
    for (int i = b->num_pols - 1; i >= 0; i--)
        if (b->pols[i])
            xfrm_pol_put(b->pols[i]);
    b->num_pols = 0;
    dst_release(b->head.route);
    b->head.route = nullptr;
    if (xfrm_state *x = dst_xfrm(&b->head.dst)) {
        b->head.dst.xfrm = nullptr;
        xfrm_state_put(x);
    }
}

int xfrm_bundle_drop(skbuff *skb) { return dst_discard_out(&init_net, skb->sk, skb); }

void xfrm_bundle_on_link_failure(skbuff *) {}

// ---------------------------------------------------------------------------
// Template resolution and building

static int xfrm_tmpl_resolve_one(xfrm_policy *pol, const route_flow *fl, xfrm_state **xfrm, unsigned short family)
{
    net_namespace *net = xfrm_policy_net(pol);
    xfrm_address fdaddr, fsaddr, tmp;
    xfrm_flow_addrs(fl, family, &fdaddr, &fsaddr);
    const xfrm_address *daddr = &fdaddr, *saddr = &fsaddr;
    int nx = 0, error = 0;
    for (int i = 0; i < pol->xfrm_nr; i++) {
        xfrm_tmpl *tmpl = &pol->xfrm_vec[i];
        const xfrm_address *remote = daddr, *local = saddr;
        if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
            remote = &tmpl->id.daddr;
            local = &tmpl->saddr;
            if (xfrm_addr_any(local, tmpl->encap_family)) {
                const xfrm_policy_family_ops *ops = xfrm_policy_afinfo_get_rcu(tmpl->encap_family);
                if (!ops) {
                    error = -EINVAL;
                    goto fail;
                }
                memset(&tmp, 0, sizeof(tmp));
                int oif = family == 2 ? fl->ip4.flowi4_oif : fl->ip6.flowi6_oif;
                error = ops->source_choice(net, oif, &tmp, remote, 0);
                if (error)
                    goto fail;
                local = &tmp;
            }
        }
        xfrm_state *x = xfrm_state_find_or_acquire(remote, local, fl, tmpl, pol, &error, family, pol->if_id);
        if (x && x->km.state == XFRM_STATE_VALID) {
            xfrm[nx++] = x;
            daddr = remote;
            saddr = local;
            if (local == &tmp) {
                // The chosen source must outlive this template's loop pass.
                fsaddr = tmp;
                saddr = &fsaddr;
            }
            continue;
        }
        if (x) {
            error = x->km.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
            xfrm_state_put(x);
        } else if (error == -ESRCH) {
            error = -EAGAIN;
        }
        if (!tmpl->optional)
            goto fail;
    }
    return nx;
fail:
    for (nx--; nx >= 0; nx--)
        xfrm_state_put(xfrm[nx]);
    return error;
}

static int xfrm_tmpl_resolve(xfrm_policy **pols, int npols, const route_flow *fl, xfrm_state **xfrm,
                             unsigned short family)
{
    int cnt = 0, error;
    for (int i = 0; i < npols; i++) {
        if (cnt + pols[i]->xfrm_nr > XFRM_BUNDLE_MAX_STATES) {
            error = -ENOBUFS;
            goto fail;
        }
        int ret = xfrm_tmpl_resolve_one(pols[i], fl, &xfrm[cnt], family);
        if (ret < 0) {
            error = ret;
            goto fail;
        }
        cnt += ret;
    }
    return cnt;
fail:
    for (cnt--; cnt >= 0; cnt--)
        xfrm_state_put(xfrm[cnt]);
    return error;
}

static const xfrm_mode *xfrm_bundle_inner_mode(const xfrm_state *x, int family)
{
    if (x->sel.family)
        return &x->inner_mode;
    if (x->props.family == family || !x->has_inner_iaf)
        return &x->inner_mode;
    return &x->inner_mode_iaf;
}

static dst *xfrm_build_chain(xfrm_policy **pols, int npols, xfrm_state **xfrm, int nx, const route_flow *fl,
                             dst *dst_orig)
{
    net_namespace *net = xfrm_policy_net(pols[0]);
    int family = pols[0]->selector.family;
    xfrm_address saddr, daddr;
    xfrm_flow_addrs(fl, family ? family : dst_family(dst_orig), &daddr, &saddr);
    if (!family)
        family = dst_family(dst_orig);
    const int tos = family == 2 ? (fl->ip4.flowi4_tos & 0x1c) : 0;
    const int oif = family == 2 ? fl->ip4.flowi4_oif : fl->ip6.flowi6_oif;
    xfrm_bundle *head = nullptr, *prev = nullptr;
    dst *r = dst_orig;
    dst_hold(r);
    int header_len = 0, trailer_len = 0, nfheader_len = 0;
    int err = 0, i = 0;

    for (; i < nx; i++) {
        xfrm_state *x = xfrm[i];
        xfrm_bundle *b = xfrm_bundle_alloc(net, family);
        if (IS_ERR(b)) {
            err = (int)PTR_ERR(b);
            goto put_states;
        }
        if (!head)
            head = b;
        else
            prev->head.child = &b->head.dst; // the previous entry's reference
        prev = b;
        const xfrm_mode *inner = xfrm_bundle_inner_mode(x, family);
        b->head.route = r; // the reference taken for this entry
        r = nullptr;
        err = xfrm_bundle_copy_metrics(&b->head.dst, b->head.route);
        if (err)
            goto put_states;
        if (x->props.mode != XFRM_MODE_TRANSPORT) {
            u32 mark = 0;
            const int mark_family = family;
            if (x->props.smark.v || x->props.smark.m) {
                u32 flmark = mark_family == 2 ? fl->ip4.flowi4_mark : fl->ip6.flowi6_mark;
                mark = (flmark & ~x->props.smark.m) | (x->props.smark.v & x->props.smark.m);
            }
            family = x->props.family;
            const xfrm_address *s = &x->props.saddr, *d = &x->id.daddr;
            if (x->type && (x->type->flags & XFRM_TYPE_LOCAL_COADDR) && x->coaddr) {
                s = x->coaddr;
                d = &daddr;
            } else if (x->type && (x->type->flags & XFRM_TYPE_REMOTE_COADDR) && x->coaddr) {
                s = &saddr;
                d = x->coaddr;
            }
            const xfrm_address so = *s, dd = *d;
            dst *nr = __xfrm_dst_lookup(x->xs_net, tos, oif, &so, &dd, family, mark);
            if (IS_ERR(nr)) {
                err = (int)PTR_ERR(nr);
                goto put_states;
            }
            r = nr;
            saddr = so;
            daddr = dd;
        } else {
            r = b->head.route;
            dst_hold(r);
        }
        b->head.dst.xfrm = x; // the state's reference moves to the entry
        xfrm[i] = nullptr;
        b->xfrm_genid = x->genid;
        b->head.dst.obsolete = DST_OBSOLETE_FORCE_CHK;
        b->head.dst.lastuse = jiffies;
        b->head.dst.input = xfrm_bundle_drop;
        const xfrm_state_afinfo *afinfo = xfrm_state_afinfo_get_rcu(inner->family);
        b->head.dst.output = afinfo && afinfo->output ? afinfo->output : dst_discard_out;
        header_len += x->props.header_len;
        if (x->type && (x->type->flags & XFRM_TYPE_NON_FRAGMENT))
            nfheader_len += x->props.header_len;
        trailer_len += x->props.trailer_len;
    }

    prev->head.child = r;
    head->path = r;
    if (!r->dev) {
        err = -ENODEV;
        goto free_head;
    }
    if (dst_family(r) == 10) {
        head->path_cookie = dst_cookie_of(r);
        xfrm_bundle_rt6(head)->rt6i_nfheader_len = (u16)nfheader_len;
    }
    {
        // MTUs from the innermost entry outwards.
        xfrm_bundle *chain[XFRM_BUNDLE_MAX_STATES];
        int n = 0;
        for (xfrm_bundle *b = head;; b = xfrm_bundle_of(b->head.child)) {
            chain[n++] = b;
            if (n == nx)
                break;
        }
        for (int k = n - 1; k >= 0; k--) {
            xfrm_bundle *b = chain[k];
            u32 mtu = dst_mtu(b->head.child);
            b->child_mtu_cached = mtu;
            mtu = xfrm_state_mtu(dst_xfrm(&b->head.dst), (int)mtu);
            u32 rmtu = dst_mtu(b->head.route);
            b->route_mtu_cached = rmtu;
            if (mtu > rmtu)
                mtu = rmtu;
            xfrm_bundle_set_mtu(&b->head.dst, mtu);
        }
        for (int k = 0; k < n; k++) {
            xfrm_bundle *b = chain[k];
            const xfrm_policy_family_ops *ops = xfrm_policy_afinfo_get_rcu((unsigned int)dst_family(&b->head.dst));
            err = ops ? ops->fill(b, r->dev, fl) : -EINVAL;
            if (err)
                goto free_head;
            xfrm_state *x = dst_xfrm(&b->head.dst);
            b->head.dst.header_len = (u16)header_len;
            b->head.dst.trailer_len = (u16)trailer_len;
            header_len -= x->props.header_len;
            trailer_len -= x->props.trailer_len;
        }
    }
    head->num_xfrms = nx;
    head->num_pols = npols;
    for (int k = 0; k < npols && k < 2; k++) {
        head->pols[k] = pols[k];
        xfrm_pol_hold(pols[k]);
    }
    head->policy_genid = (u32)atomic_read(&pols[0]->genid);
    return &head->head.dst;

put_states:
    for (int k = i; k < nx; k++)
        if (xfrm[k])
            xfrm_state_put(xfrm[k]);
    if (r)
        dst_release(r);
free_head:
    if (head)
        dst_release_immediate(&head->head.dst);
    return ERR_PTR<dst>(err);
}

// A bundle for the flow, none when every template was optional and no
// state was found, or an error pointer.
static dst *xfrm_bundle_build(xfrm_policy **pols, int npols, const route_flow *fl, int family, dst *dst_orig)
{
    xfrm_state *xfrm[XFRM_MAX_DEPTH];
    int err = xfrm_tmpl_resolve(pols, npols, fl, xfrm, (unsigned short)family);
    if (err < 0)
        return ERR_PTR<dst>(err);
    if (err == 0)
        return nullptr;
    return xfrm_build_chain(pols, npols, xfrm, err, fl, dst_orig);
}

// ---------------------------------------------------------------------------
// Waiting bundles and the hold queue

static xfrm_bundle *xfrm_create_dummy_bundle(net_namespace *net, dst *dst_orig, const route_flow *fl, int num_xfrms,
                                            int family, int flags)
{
    xfrm_bundle *b = xfrm_bundle_alloc(net, family);
    if (IS_ERR(b))
        return b;
    if (!(flags & XFRM_LOOKUP_QUEUE) || xfrm_ns(net)->sysctl_larval_drop || num_xfrms <= 0)
        return b;
    dst *d = &b->head.dst;
    dst_hold(dst_orig);
    b->head.route = dst_orig;
    int err = xfrm_bundle_copy_metrics(d, dst_orig);
    if (err)
        goto free;
    d->obsolete = DST_OBSOLETE_FORCE_CHK;
    d->flags |= DST_XFRM_QUEUE;
    d->lastuse = jiffies;
    d->input = xfrm_bundle_drop;
    d->output = xfrm_bundle_hold_output;
    dst_hold(dst_orig);
    b->head.child = dst_orig;
    b->path = dst_orig;
    if (dst_family(dst_orig) == 10) {
        b->path_cookie = dst_cookie_of(dst_orig);
        xfrm_bundle_rt6(b)->rt6i_nfheader_len = 0;
    }
    if (!dst_orig->dev) {
        err = -ENODEV;
        goto free;
    }
    {
        const xfrm_policy_family_ops *ops = xfrm_policy_afinfo_get_rcu((unsigned int)family);
        err = ops ? ops->fill(b, dst_orig->dev, fl) : -EINVAL;
    }
    if (err)
        goto free;
    return b;
free:
    dst_release_immediate(d);
    return ERR_PTR<xfrm_bundle>(err);
}

static void xfrm_hold_arm(xfrm_policy *pol, unsigned long expires)
{
    if (!mod_timer(&pol->polq.hold_timer, (u32)expires))
        xfrm_pol_hold(pol);
}

int xfrm_bundle_hold_output(net_namespace *, sock *, skbuff *skb)
{
    xfrm_bundle *b = xfrm_bundle_of(skb_dst(skb));
    xfrm_policy *pol = b->pols[0];
    xfrm_policy_queue *pq = &pol->polq;
    if (skb->fclone == SKB_FCLONE_PRIMARY) {
        // A clone of this buffer still in flight for the same socket: the
        // sender sees success and retransmits later.
        auto *pair = reinterpret_cast<skb_fclone_pair *>(skb);
        if (refcount_read(&pair->pair_refs) > 1 && pair->partner.sk == skb->sk) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (skb_queue_len(&pq->hold_queue) >= XFRM_MAX_QUEUE_LEN) {
        kfree_skb(skb);
        return -EAGAIN;
    }
    skb_dst_force(skb);
    local_bh_disable();
    if (!pq->timeout)
        pq->timeout = XFRM_QUEUE_TMO_MIN;
    unsigned long next = jiffies + pq->timeout;
    if (del_timer(&pq->hold_timer)) {
        if (time_before((unsigned long)pq->hold_timer.expires, next))
            next = pq->hold_timer.expires;
        xfrm_pol_put(pol);
    }
    __skb_queue_tail(&pq->hold_queue, skb);
    xfrm_hold_arm(pol, next);
    local_bh_enable();
    return 0;
}

static int xfrm_hold_decode(skbuff *skb, route_flow *fl, const xfrm_policy *pol)
{
    const u32 mark = skb->mark;
    skb->mark = pol->mark.v;
    int family = skb_dst(skb) ? dst_family(skb_dst(skb)) : 0;
    int err = (family == 2 || family == 10) ? __xfrm_decode_session(skb, fl, (unsigned int)family, 0) : 0;
    skb->mark = mark;
    return err;
}

void xfrm_hold_queue_timer(wheel_timer *t)
{
    xfrm_policy *pol = container_of(t, xfrm_policy, polq.hold_timer);
    xfrm_policy_queue *pq = &pol->polq;
    net_namespace *net = xfrm_policy_net(pol);
    skb_queue list;
    skbuff *skb;
    route_flow fl;
    dst *d, *dp;

    local_bh_disable();
    skb = skb_peek(&pq->hold_queue);
    if (!skb) {
        local_bh_enable();
        goto out;
    }
    memset(&fl, 0, sizeof(fl));
    if (xfrm_hold_decode(skb, &fl, pol))
        goto purge;
    dp = xfrm_dst_path(skb_dst(skb));
    dst_hold(dp);
    d = xfrm_lookup(net, dp, &fl, skb->sk, XFRM_LOOKUP_QUEUE);
    if (IS_ERR(d))
        goto purge;
    if (d->flags & DST_XFRM_QUEUE) {
        dst_release(d);
        if (pq->timeout >= XFRM_QUEUE_TMO_MAX)
            goto purge;
        pq->timeout <<= 1;
        xfrm_hold_arm(pol, jiffies + pq->timeout);
        local_bh_enable();
        goto out;
    }
    dst_release(d);
    skb_queue_head_init(&list);
    while ((skb = __skb_dequeue(&pq->hold_queue)))
        __skb_queue_tail(&list, skb);
    pq->timeout = 0;
    local_bh_enable();

    while ((skb = __skb_dequeue(&list))) {
        memset(&fl, 0, sizeof(fl));
        if (xfrm_hold_decode(skb, &fl, pol)) {
            kfree_skb(skb);
            continue;
        }
        dp = xfrm_dst_path(skb_dst(skb));
        dst_hold(dp);
        d = xfrm_lookup(net, dp, &fl, skb->sk, 0);
        if (IS_ERR(d)) {
            kfree_skb(skb);
            continue;
        }
        if (skb->conntrack_ref > 7)
            nf_conntrack_put(skb_nfct_entry(skb->conntrack_ref));
        skb->conntrack_ref = 0;
        skb_dst_drop(skb);
        skb_dst_set(skb, d);
        (void)d->output(net, skb->sk, skb);
    }
out:
    xfrm_pol_put(pol);
    return;
purge:
    pq->timeout = 0;
    skb_queue_purge(&pq->hold_queue);
    local_bh_enable();
    xfrm_pol_put(pol);
}

void xfrm_hold_queue_move(xfrm_policy *old_pol, xfrm_policy *new_pol)
{
    xfrm_policy_queue *pq = &old_pol->polq;
    if (skb_queue_empty(&pq->hold_queue))
        return;
    skb_queue list;
    skb_queue_head_init(&list);
    local_bh_disable();
    skbuff *skb;
    while ((skb = __skb_dequeue(&pq->hold_queue)))
        __skb_queue_tail(&list, skb);
    if (del_timer(&pq->hold_timer))
        xfrm_pol_put(old_pol);
    local_bh_enable();

    pq = &new_pol->polq;
    local_bh_disable();
    // Ahead of what the new policy already holds, in their order.
    while ((skb = skb_peek_tail(&list))) {
        __skb_unlink(skb, &list);
        skb_queue_head(&pq->hold_queue, skb);
    }
    pq->timeout = XFRM_QUEUE_TMO_MIN;
    xfrm_hold_arm(new_pol, jiffies);
    local_bh_enable();
}

// ---------------------------------------------------------------------------
// Output lookup

dst *xfrm_lookup_with_ifid(net_namespace *net, dst *dst_orig, const route_flow *fl, const sock *sk, int flags,
                           u32 if_id)
{
    // Before the framework starts no policy can exist.
    if (xfrm_lookup_passes(net, dst_orig, sk, flags, if_id))
        return dst_orig;
    xfrm_ns_state *xn = xfrm_ns(net);
    xfrm_policy *pols[2] = {};
    xfrm_policy *drop_pols = nullptr;
    int num_pols = 0, num_xfrms = 0, err = 0;
    const int family = dst_family(dst_orig);
    dst *d = nullptr;
    xfrm_bundle *b = nullptr;

    if (sk && sk->sk_policy[XFRM_POLICY_OUT]) {
        xfrm_policy *p = xfrm_sk_policy_find(sk, XFRM_POLICY_OUT, fl, (u16)family, if_id);
        if (IS_ERR(p)) {
            err = (int)PTR_ERR(p);
            goto dropdst;
        }
        if (p) {
            pols[0] = p;
            num_pols = 1;
            num_xfrms = p->action == XFRM_POLICY_BLOCK ? -1 : p->xfrm_nr;
            if (num_xfrms <= 0) {
                drop_pols = p;
                goto no_transform;
            }
            d = xfrm_bundle_build(pols, 1, fl, family, dst_orig);
            if (IS_ERR(d)) {
                xfrm_pol_put(p);
                pols[0] = nullptr;
                num_pols = 0;
                err = (int)PTR_ERR(d);
                d = nullptr;
                if (err == -EREMOTE)
                    goto nopol;
                goto dropdst;
            }
            if (!d) {
                num_xfrms = 0;
                drop_pols = p;
                goto no_transform;
            }
            b = xfrm_bundle_of(d);
            // The bundle holds its own reference now.
            drop_pols = p;
            goto no_transform;
        }
    }

    if (!if_id && ((dst_orig->flags & DST_NOXFRM) || !xn->policy_count[XFRM_POLICY_OUT]))
        goto nopol;
    {
        xfrm_policy *p = xfrm_policy_find_by_flow(net, fl, (u16)family, XFRM_POLICY_OUT, if_id);
        if (!p)
            goto nopol;
        if (IS_ERR(p)) {
            err = (int)PTR_ERR(p);
            goto dropdst;
        }
        pols[0] = p;
        num_pols = 1;
        num_xfrms = p->action == XFRM_POLICY_BLOCK ? -1 : p->xfrm_nr;
        bool dummy = num_xfrms <= 0;
        if (!dummy) {
            d = xfrm_bundle_build(pols, 1, fl, family, dst_orig);
            if (IS_ERR(d)) {
                err = (int)PTR_ERR(d);
                d = nullptr;
                if (err == -EREMOTE) {
                    xfrm_pol_put(p);
                    goto nopol;
                }
                if (err != -EAGAIN) {
                    xfrm_pol_put(p);
                    goto dropdst;
                }
                dummy = true;
            } else if (!d) {
                num_xfrms = 0;
                dummy = true;
            } else {
                b = xfrm_bundle_of(d);
            }
        }
        if (dummy) {
            b = xfrm_create_dummy_bundle(net, dst_orig, fl, num_xfrms, family, flags);
            if (IS_ERR(b)) {
                err = (int)PTR_ERR(b);
                xfrm_pol_put(p);
                goto dropdst;
            }
            d = &b->head.dst;
            b->pols[0] = p; // the lookup's reference moves to the bundle
            b->num_pols = 1;
            b->num_xfrms = num_xfrms;
        } else {
            // The built bundle took its own reference.
            drop_pols = p;
        }
        num_pols = b->num_pols;
        num_xfrms = b->num_xfrms;
        pols[0] = b->pols[0];
        pols[1] = b->pols[1];
    }
    if (!b->head.route && num_xfrms > 0) {
        dst_release(d);
        d = nullptr;
        if (drop_pols) {
            xfrm_pol_put(drop_pols);
            drop_pols = nullptr;
        }
        err = xn->sysctl_larval_drop ? -EREMOTE : -EAGAIN;
        goto dropdst;
    }

no_transform:
    if (!num_pols)
        goto nopol;
    if ((flags & XFRM_LOOKUP_ICMP) && !(pols[0]->flags & XFRM_POLICY_ICMP)) {
        err = -ENOENT;
        goto error;
    }
    for (int i = 0; i < num_pols; i++)
        pols[i]->curlft.use_time = (u64)ktime_get_real_seconds();
    if (num_xfrms < 0) {
        err = -EPERM;
        goto error;
    } else if (num_xfrms > 0) {
        dst_release(dst_orig);
    } else {
        if (d)
            dst_release(d);
        d = dst_orig;
    }
    if (drop_pols)
        xfrm_pol_put(drop_pols);
    if (d && d->xfrm && dst_xfrm(d)->props.mode == XFRM_MODE_TUNNEL)
        d->flags |= DST_XFRM_TUNNEL;
    return d;

nopol:
    if ((!dst_orig->dev || !(dst_orig->dev->flags & IFF_LOOPBACK)) &&
        xn->policy_default[XFRM_POLICY_OUT] == XFRM_POLICY_BLOCK) {
        err = -EPERM;
        goto error;
    }
    if (!(flags & XFRM_LOOKUP_ICMP)) {
        d = dst_orig;
        if (drop_pols)
            xfrm_pol_put(drop_pols);
        return d;
    }
    err = -ENOENT;
error:
    if (d)
        dst_release(d);
dropdst:
    if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
        dst_release(dst_orig);
    if (drop_pols)
        xfrm_pol_put(drop_pols);
    return ERR_PTR<dst>(err);
}

dst *xfrm_lookup(net_namespace *net, dst *dst_orig, const route_flow *fl, const sock *sk, int flags)
{
    return xfrm_lookup_with_ifid(net, dst_orig, fl, sk, flags, 0);
}

dst *xfrm_lookup_route(net_namespace *net, dst *dst_orig, const route_flow *fl, const sock *sk, int flags)
{
    if (xfrm_lookup_passes(net, dst_orig, sk, flags, 0))
        return dst_orig;
    dst *d = xfrm_lookup(net, dst_orig, fl, sk, flags | XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF);
    if (PTR_ERR(d) == -EREMOTE) {
        const xfrm_policy_family_ops *ops = xfrm_policy_afinfo_get_rcu((unsigned int)dst_family(dst_orig));
        if (!ops || !ops->blackhole_route) {
            dst_release(dst_orig);
            return ERR_PTR<dst>(-EINVAL);
        }
        return ops->blackhole_route(net, dst_orig);
    }
    if (IS_ERR(d))
        dst_release(dst_orig);
    return d;
}

// ---------------------------------------------------------------------------
// Route operations of bundle entries

static bool xfrm_dst_check_one(dst *d, u32 cookie)
{
    if (!d->obsolete)
        return true;
    return d->ops->check && d->ops->check(d, cookie);
}

// Recomputes the MTUs from the deepest changed entry up to the head; out
// of line, so that an unchanged bundle's check keeps no chain on its stack.
static noinline void xfrm_bundle_recompute_mtu(dst *d, xfrm_bundle *start_from)
{
    xfrm_bundle *last = nullptr;
    u32 mtu;
    dst *cur;
    xfrm_bundle *chain[XFRM_BUNDLE_MAX_STATES];
    int n = 0, at = -1;
    for (cur = d; cur->xfrm && n < XFRM_BUNDLE_MAX_STATES; cur = xfrm_bundle_of(cur)->head.child) {
        if (xfrm_bundle_of(cur) == start_from)
            at = n;
        chain[n++] = xfrm_bundle_of(cur);
    }
    mtu = start_from->child_mtu_cached;
    for (int k = at; k >= 0; k--) {
        last = chain[k];
        if (k != at)
            last->child_mtu_cached = mtu;
        mtu = xfrm_state_mtu(dst_xfrm(&last->head.dst), (int)last->child_mtu_cached);
        if (mtu > last->route_mtu_cached)
            mtu = last->route_mtu_cached;
        xfrm_bundle_set_mtu(&last->head.dst, mtu);
    }
}

dst *xfrm_bundle_validate(dst *d, u32)
{
    if (d->obsolete >= 0)
        return nullptr;
    xfrm_bundle *first = xfrm_bundle_of(d);
    if (!xfrm_dst_check_one(first->path, first->path_cookie))
        return nullptr;
    if (d->dev && !netif_running(d->dev))
        return nullptr;
    if (d->flags & DST_XFRM_QUEUE)
        return d;

    xfrm_bundle *start_from = nullptr;
    u32 mtu = 0;
    dst *cur = d;
    do {
        xfrm_bundle *b = xfrm_bundle_of(cur);
        xfrm_state *x = dst_xfrm(cur);
        if (x->km.state != XFRM_STATE_VALID)
            return nullptr;
        if (b->xfrm_genid != x->genid)
            return nullptr;
        if (b->num_pols > 0 && b->policy_genid != (u32)atomic_read(&b->pols[0]->genid))
            return nullptr;
        dst *const child = b->head.child, *const route = b->head.route;
        mtu = dst_mtu(child);
        if (b->child_mtu_cached != mtu) {
            start_from = b;
            b->child_mtu_cached = mtu;
        }
        // The last entry's route is usually the path itself (and its own
        // child): a check already passed with the same cookie, or an MTU
        // just read, is not asked again.
        if ((route != first->path || b->route_cookie != first->path_cookie) &&
            !xfrm_dst_check_one(route, b->route_cookie))
            return nullptr;
        if (route != child)
            mtu = dst_mtu(route);
        if (b->route_mtu_cached != mtu) {
            start_from = b;
            b->route_mtu_cached = mtu;
        }
        cur = child;
    } while (cur->xfrm);

    if (!start_from)
        return d;
    xfrm_bundle_recompute_mtu(d, start_from);
    return d;
}

unsigned int xfrm_bundle_mtu_get(const dst *d)
{
    const u32 mtu = dst_metric_raw(d, RTAX_MTU_INDEX + 1);
    return mtu ? mtu : dst_mtu(xfrm_dst_path(d));
}

unsigned int xfrm_bundle_advmss(const dst *d)
{
    const dst *path = xfrm_dst_path(d);
    const u32 advmss = dst_metric_raw(path, 8);
    if (advmss)
        return advmss;
    return path->ops->default_advmss ? path->ops->default_advmss(path) : 0;
}

static const void *xfrm_bundle_next_hop(const dst *d, const void *daddr)
{
    for (const dst *cur = d; cur->xfrm; cur = xfrm_bundle_of(cur)->head.child) {
        const xfrm_state *x = dst_xfrm(cur);
        if (x->props.mode == XFRM_MODE_TRANSPORT)
            continue;
        if (x->type && (x->type->flags & XFRM_TYPE_REMOTE_COADDR))
            daddr = x->coaddr;
        else if (!(x->type && (x->type->flags & XFRM_TYPE_LOCAL_COADDR)))
            daddr = &x->id.daddr;
    }
    return daddr;
}

neighbour *xfrm_bundle_neigh_find(const dst *d, skbuff *skb, const void *daddr)
{
    const dst *path = xfrm_dst_path(d);
    if (!skb)
        daddr = xfrm_bundle_next_hop(d, daddr);
    return path->ops->neigh_lookup ? path->ops->neigh_lookup(path, skb, daddr) : nullptr;
}

void xfrm_bundle_neigh_confirm(const dst *d, const void *daddr)
{
    const dst *path = xfrm_dst_path(d);
    daddr = xfrm_bundle_next_hop(d, daddr);
    if (path->ops->confirm_neigh)
        path->ops->confirm_neigh(path, daddr);
}

// The socket drops a bundle that went stale; a null result tells it so.
dst *xfrm_bundle_on_negative_advice(dst *d)
{
    if (d && d->obsolete) {
        dst_release(d);
        return nullptr;
    }
    return d;
}

void xfrm_dst_ifdown(dst *d, net_device *dev)
{
    if (!d->xfrm && !(d->flags & DST_XFRM_QUEUE))
        return;
    net_device *lo = dev_net(dev)->loopback_dev;
    for (dst *c = xfrm_bundle_of(d)->head.child; c && c->xfrm && c->dev == dev;
         c = xfrm_bundle_of(c)->head.child) {
        dev_hold(lo);
        c->dev = lo;
        dev_put(dev);
    }
}
