// Extended matches: the kinds registry, tree validation from netlink,
// release, dump, and evaluation with a bounded explicit stack.
#include <net/ematch.h>
#include <net/rtnetlink.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/module.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

// Changed only when kind modules load or unload.
constinit static list_head tcf_em_kind_list = {&tcf_em_kind_list, &tcf_em_kind_list};

// A hit comes back with a reference on the kind's module, which the caller must put. Null means
// either that the kind is unknown or that its module is on the way out.
static const tcf_em_kind_ops *tcf_em_kind_find(int kind)
{
    for (auto *e : list_items(&tcf_em_kind_list, &tcf_em_kind_ops::link)) {
        if (e->kind == kind)
            return try_module_get(e->owner) ? e : nullptr;
    }
    return nullptr;
}

// A kind must be able to match, and its number must be unused; the lookup stops at the first hit,
// so a duplicate would never be found.
int tcf_em_register(tcf_em_kind_ops *ops)
{
    if (!ops->match)
        return -EINVAL;
    for (auto *e : list_items(&tcf_em_kind_list, &tcf_em_kind_ops::link))
        if (e->kind == ops->kind)
            return -EEXIST;
    list_add_tail(&ops->link, &tcf_em_kind_list);
    return 0;
}

void tcf_em_unregister(tcf_em_kind_ops *ops) { list_del_init(&ops->link); }

static void tcf_em_tree_release(tcf_em_tree *tree)
{
    if (!tree->matches)
        return;
    for (u16 i = 0; i < tree->hdr.nmatches; i++) {
        tcf_em_entry *em = &tree->matches[i];
        // Containers have no ops and own nothing. The same holds for entries that a failed
        // validation never reached, so a half-built tree can be released too.
        if (!em->ops)
            continue;
        // A kind with its own destroy frees its data there. Otherwise data is a copied buffer,
        // unless the match is simple and keeps its value in the field itself.
        if (em->ops->destroy)
            em->ops->destroy(em);
        else if (!tcf_em_is_simple(em))
            kfree(reinterpret_cast<void *>(em->data));
        module_put(em->ops->owner);
    }
    tree->hdr.nmatches = 0;
    kfree(tree->matches);
    // With the pointer cleared, a second release returns at the top.
    tree->matches = nullptr;
}

void tcf_em_tree_destroy(tcf_em_tree *tree) { tcf_em_tree_release(tree); }

static int tcf_em_validate(tcf_classifier *tp, const tcf_em_tree_hdr *tree_hdr, tcf_em_entry *em,
                           const tcf_em_hdr *em_hdr, const u8 *data, int data_len, int idx)
{
    // The relation to the next match is either AND, OR or end; both bits at once have no meaning.
    if ((em_hdr->flags & TCF_EM_REL_MASK) == TCF_EM_REL_MASK)
        return -EINVAL;
    net_namespace *net = tp && tp->chain ? tp->chain->block->net : nullptr;
    if (em_hdr->kind == TCF_EM_CONTAINER) {
        // Only forward references, so evaluation always ends.
        if (data_len < 4)
            return -EINVAL;
        const u32 ref = get_unaligned<u32>(data);
        // In a tree of 4 matches, the container at index 1 may refer to 2 or 3. A reference to 1
        // or 0 would loop, and 4 lies past the end.
        if (ref >= tree_hdr->nmatches || ref <= (u32)idx)
            return -EINVAL;
        em->data = ref;
    } else {
        em->ops = tcf_em_kind_find(em_hdr->kind);
        if (!em->ops) {
            // Loading a module can need this lock, as modules may take it while they register, so
            // it is released around the request.
            rtnl_unlock();
            (void)request_module("ematch-kind-%u", (unsigned int)em_hdr->kind);
            rtnl_lock();
            em->ops = tcf_em_kind_find(em_hdr->kind);
            if (em->ops) {
                // The lock was dropped: the whole request replays.
                module_put(em->ops->owner);
                // Cleared so that the release of the tree does not put the module a second time.
                em->ops = nullptr;
                return -EAGAIN;
            }
            return -ENOENT;
        }
        if (em->ops->datalen && data_len < em->ops->datalen)
            return -EINVAL;
        if (em->ops->change) {
            // A kind with its own change parses the payload itself, so a value stored inline makes
            // no sense for it.
            if (em_hdr->flags & TCF_EM_SIMPLE)
                return -EINVAL;
            int err = em->ops->change(net, const_cast<u8 *>(data), data_len, em);
            if (err < 0)
                return err;
        } else if (data_len > 0) {
            if (em_hdr->flags & TCF_EM_SIMPLE) {
                if (em->ops->datalen > 0 || data_len < 4)
                    return -EINVAL;
                // A simple match keeps its 4-byte value in the data field, with no allocation.
                // Other payloads are copied, because the message does not outlive the request.
                em->data = get_unaligned<u32>(data);
            } else {
                void *v = kmemdup(data, (size_t)data_len, GFP_KERNEL);
                if (!v)
                    return -ENOBUFS;
                em->data = reinterpret_cast<unsigned long>(v);
            }
            em->datalen = data_len;
        }
    }
    em->matchid = em_hdr->matchid;
    em->flags = em_hdr->flags;
    em->net = net;
    return 0;
}

static constexpr nla_policy em_policy_of(u8 type, u16 min)
{
    nla_policy p{};
    p.type = type;
    // A minimum of zero leaves the length unchecked, as for the nested list.
    if (min) {
        p.check = NLA_CHECK_MIN;
        p.len = min;
    }
    return p;
}

static constexpr nla_policy em_policy[TCA_EMATCH_TREE_MAX + 1] = {
    {},
    em_policy_of(NLA_TYPE_BINARY, sizeof(tcf_em_tree_hdr)),
    em_policy_of(NLA_TYPE_NESTED, 0),
};

int tcf_em_tree_validate(tcf_classifier *tp, const netlink_attribute *nla, tcf_em_tree *tree)
{
    *tree = {};
    if (!nla)
        return 0;
    const netlink_attribute *tb[TCA_EMATCH_TREE_MAX + 1];
    int err = nla_parse_deprecated(tb, TCA_EMATCH_TREE_MAX, static_cast<const netlink_attribute *>(nla_data(nla)),
                                   nla_len(nla), em_policy, nullptr);
    if (err < 0)
        return err;
    if (!tb[TCA_EMATCH_TREE_HDR] || !tb[TCA_EMATCH_TREE_LIST] || nla_len(tb[TCA_EMATCH_TREE_HDR]) < 4)
        return -EINVAL;
    memcpy(&tree->hdr, nla_data(tb[TCA_EMATCH_TREE_HDR]), sizeof(tree->hdr));
    const netlink_attribute *list = tb[TCA_EMATCH_TREE_LIST];
    int rem = nla_len(list);
    // An empty tree still gets one entry's worth of memory, so a null pointer means only that the
    // allocation failed.
    tree->matches = static_cast<tcf_em_entry *>(kcalloc(tree->hdr.nmatches ? tree->hdr.nmatches : 1, sizeof(tcf_em_entry), GFP_KERNEL));
    if (!tree->matches)
        return -EINVAL;
    const auto *rt = static_cast<const u8 *>(nla_data(list));
    int idx = 0;
    err = -EINVAL;
    while (rem >= NLA_HDRLEN) {
        netlink_attribute a;
        // The attribute header is copied out before use, and its length is checked against both
        // the minimum and the bytes left before the payload is touched.
        memcpy(&a, rt, sizeof(a));
        if (a.len < NLA_HDRLEN || a.len > rem)
            break;
        // Matches must be numbered 1, 2, 3 and so on without gaps, because containers refer to
        // them by position.
        if (a.type != idx + 1 || idx >= tree->hdr.nmatches)
            goto errout;
        if (a.len - NLA_HDRLEN < (int)sizeof(tcf_em_hdr))
            goto errout;
        tcf_em_hdr em_hdr;
        memcpy(&em_hdr, rt + NLA_HDRLEN, sizeof(em_hdr));
        err = tcf_em_validate(tp, &tree->hdr, &tree->matches[idx], &em_hdr, rt + NLA_HDRLEN + sizeof(em_hdr),
                              a.len - NLA_HDRLEN - (int)sizeof(em_hdr), idx);
        if (err < 0)
            goto errout;
        // Validation left a success value in err, so it is set again for the bare jumps to errout
        // in the next round.
        err = -EINVAL;
        const int step = NLA_ALIGN(a.len);
        idx++;
        // The last match may lack its padding: with a length of 13 and 13 bytes left, the aligned
        // step of 16 ends the walk instead of running past the end.
        if (step >= rem)
            break;
        rt += step;
        rem -= step;
    }
    // Fewer matches than the header promised is an error, as a container could refer to an entry
    // that was never filled.
    if (idx != tree->hdr.nmatches)
        goto errout;
    return 0;
errout:
    tcf_em_tree_release(tree);
    return err;
}

// Appends without a header of its own; -1 when it does not fit.
static int em_append(skbuff *skb, const void *p, int len)
{
    if ((int)skb_tailroom(skb) < NLA_ALIGN(len))
        return -1;
    __nla_put_nohdr(skb, len, p);
    return 0;
}

int tcf_em_tree_dump(skbuff *skb, tcf_em_tree *tree, int tlv)
{
    netlink_attribute *top = nla_nest_start(skb, tlv);
    if (!top)
        return -1;
    if (nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(tree->hdr), &tree->hdr))
        goto fail;
    {
        netlink_attribute *list = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
        if (!list)
            goto fail;
        for (u16 i = 0; i < tree->hdr.nmatches; i++) {
            tcf_em_entry *em = &tree->matches[i];
            // Remembers where this match's attribute begins, since its payload is appended after
            // the header is written.
            const u8 *start = skb->tail;
            const tcf_em_hdr h = {em->matchid, (u16)(em->ops ? em->ops->kind : TCF_EM_CONTAINER), em->flags, 0};
            if (nla_put(skb, i + 1, sizeof(h), &h))
                goto fail;
            if (em->ops && em->ops->dump) {
                if (em->ops->dump(skb, em) < 0)
                    goto fail;
            } else if (tcf_em_is_container(em) || tcf_em_is_simple(em)) {
                // A container dumps the index it refers to, and a simple match its value; both go
                // out as the 4 bytes that validation reads back.
                const u32 u = (u32)em->data;
                if (em_append(skb, &u, sizeof(u)))
                    goto fail;
            } else if (em->datalen > 0) {
                if (em_append(skb, reinterpret_cast<const void *>(em->data), em->datalen))
                    goto fail;
            }
            // Stretches the attribute over the appended payload. For a container that is 4 bytes
            // of attribute header, 8 of match header and 4 of reference, so 16.
            reinterpret_cast<netlink_attribute *>(const_cast<u8 *>(start))->len = (u16)(skb->tail - start);
        }
        nla_nest_end(skb, list);
    }
    nla_nest_end(skb, top);
    return 0;
fail:
    nla_nest_cancel(skb, top);
    return -1;
}

static int tcf_em_match(skbuff *skb, tcf_em_entry *em, tcf_pkt_info *info)
{
    const int r = em->ops->match(skb, em, info);
    return tcf_em_is_inverted(em) ? !r : r;
}

// Runs matches in order until one settles the result, stepping into containers by pushing their
// index. Say match 0 is a container referring to 2: index 0 is pushed, evaluation goes on at 2,
// and the result found there becomes the container's own. If that does not settle things, match 1
// is next. A tree with no matches returns 0.
int __tcf_em_tree_match(skbuff *skb, tcf_em_tree *tree, tcf_pkt_info *info)
{
    int stackp = 0, match_idx = 0, res = 0;
    int stack[CONFIG_NET_EMATCH_STACK];
proceed:
    while (match_idx < tree->hdr.nmatches) {
        tcf_em_entry *cur = &tree->matches[match_idx];
        if (tcf_em_is_container(cur)) {
            // Each nested container takes one slot, so the depth is checked before the push.
            if (stackp >= CONFIG_NET_EMATCH_STACK)
                goto stack_overflow;
            stack[stackp++] = match_idx;
            match_idx = (int)cur->data;
            goto proceed;
        }
        res = tcf_em_match(skb, cur, info);
        if (tcf_em_early_end(cur, res))
            break;
        match_idx++;
    }
    while (stackp > 0) {
        match_idx = stack[--stackp];
        tcf_em_entry *cur = &tree->matches[match_idx];
        // Inversion of a container applies to the result of its whole group, so it has to wait
        // until the group is done.
        if (tcf_em_is_inverted(cur))
            res = !res;
        // The container's own relation may settle its level as well, in which case the next outer
        // container is popped at once.
        if (tcf_em_early_end(cur, res))
            continue;
        match_idx++;
        goto proceed;
    }
    return res;
stack_overflow:
    // This runs for each packet, so the warning is rate limited.
    if (net_ratelimit())
        pr_warn("tc ematch: local stack overflow, increase NET_EMATCH_STACK\n");
    // A tree too deep never matches.
    return 0;
}
