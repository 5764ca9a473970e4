// Extended-match trees of arbitrary bytes: validated, evaluated on a packet
// whose mark the input chooses, dumped into a reply of the input's size and
// released. A tree reads only its own attribute (ASan sees the exact-sized
// copy), a dump that fits validates again to the same tree, and every kind
// module reference and every entry state a kind allocated is gone after the
// release.
#include "fuzz_skb.h"
#include <net/ematch.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/module.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

module owner7, owner8, owner9;
int live_states;

// Kind 7: the mark equals the entry's value (simple or copied).
int mark_match(skbuff *skb, tcf_em_entry *m, tcf_pkt_info *)
{
    // A copied value shorter than 4 bytes reads as if zero-padded, as its
    // dump pads it.
    u32 v = (u32)m->data;
    if (!tcf_em_is_simple(m)) {
        v = 0;
        if (m->datalen > 0)
            memcpy(&v, reinterpret_cast<const void *>(m->data), m->datalen < 4 ? (size_t)m->datalen : 4);
    }
    return skb->mark == v;
}

// Kind 8: a fixed 4-byte configuration copied by the core.
int low_bits_match(skbuff *skb, tcf_em_entry *m, tcf_pkt_info *)
{
    u32 mask;
    memcpy(&mask, reinterpret_cast<const void *>(m->data), 4);
    return (skb->mark & mask) != 0;
}

// Kind 9: its own state from change, its own dump and destroy; a first
// byte of 0xff is refused.
int state_change(net_namespace *, void *data, int len, tcf_em_entry *m)
{
    if (len < 4 || static_cast<u8 *>(data)[0] == 0xff)
        return -EINVAL;
    void *s = kmalloc(4, GFP_KERNEL);
    if (!s)
        return -ENOMEM;
    memcpy(s, data, 4);
    m->data = reinterpret_cast<unsigned long>(s);
    m->datalen = 4;
    live_states++;
    return 0;
}
int state_match(skbuff *skb, tcf_em_entry *m, tcf_pkt_info *)
{
    u32 v;
    memcpy(&v, reinterpret_cast<const void *>(m->data), 4);
    return skb->mark > v;
}
void state_destroy(tcf_em_entry *m)
{
    if (!m->data)
        return;
    kfree(reinterpret_cast<void *>(m->data));
    m->data = 0;
    live_states--;
}
int state_dump(skbuff *skb, tcf_em_entry *m)
{
    if ((int)skb_tailroom(skb) < 4)
        return -1;
    __nla_put_nohdr(skb, 4, reinterpret_cast<const void *>(m->data));
    return 0;
}

tcf_em_kind_ops kind7, kind8, kind9;

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    fuzz_skb_memory();
    for (module *m : {&owner7, &owner8, &owner9}) {
        m->state = MODULE_STATE_LIVE;
        atomic_set(&m->ref_count, 1);
    }
    kind7.kind = 7;
    kind7.match = mark_match;
    kind7.owner = &owner7;
    kind8.kind = 8;
    kind8.datalen = 4;
    kind8.match = low_bits_match;
    kind8.owner = &owner8;
    kind9.kind = 9;
    kind9.change = state_change;
    kind9.match = state_match;
    kind9.destroy = state_destroy;
    kind9.dump = state_dump;
    kind9.owner = &owner9;
    if (tcf_em_register(&kind7) || tcf_em_register(&kind8) || tcf_em_register(&kind9))
        abort();
}

void check_released()
{
    if (live_states || module_refcount(&owner7) || module_refcount(&owner8) || module_refcount(&owner9))
        abort();
}

int validate(const netlink_attribute *nla, tcf_em_tree *tree)
{
    rtnl_lock();
    const int err = tcf_em_tree_validate(nullptr, nla, tree);
    rtnl_unlock();
    return err;
}

} // namespace

// Input: mark (4 bytes), reply room (1 byte), then the tree nest's payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 5 || size > 4096)
        return 0;
    u32 mark;
    memcpy(&mark, data, 4);
    const unsigned int room = 16u + 8u * data[4];
    const size_t payload = size - 5;
    const size_t total = NLA_HDRLEN + payload;
    auto *nla = static_cast<netlink_attribute *>(malloc(total));
    nla->len = (u16)total;
    nla->type = 1 | NLA_F_NESTED;
    memcpy(nla + 1, data + 5, payload);

    tcf_em_tree tree;
    const int err = validate(nla, &tree);
    free(nla);
    if (err > 0)
        abort();
    if (err < 0) {
        if (tree.matches || tree.hdr.nmatches)
            abort();
        check_released();
        return 0;
    }

    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    if (!skb)
        abort();
    skb->mark = mark;
    const int r = __tcf_em_tree_match(skb, &tree, nullptr);
    kfree_skb(skb);
    if (r != 0 && r != 1)
        abort();

    skbuff *out = alloc_skb(room, GFP_KERNEL);
    if (!out)
        abort();
    const unsigned int before = out->len;
    if (tcf_em_tree_dump(out, &tree, 1) == 0) {
        // What was dumped is a tree of the same entries, matching alike.
        tcf_em_tree again;
        const auto *dumped = reinterpret_cast<const netlink_attribute *>(out->data);
        if (validate(dumped, &again) || again.hdr.nmatches != tree.hdr.nmatches)
            abort();
        skbuff *p = alloc_skb(64, GFP_KERNEL);
        p->mark = mark;
        if (__tcf_em_tree_match(p, &again, nullptr) != r)
            abort();
        kfree_skb(p);
        tcf_em_tree_destroy(&again);
    } else if (out->len != before) {
        abort();
    }
    kfree_skb(out);

    tcf_em_tree_destroy(&tree);
    check_released();
    return 0;
}
