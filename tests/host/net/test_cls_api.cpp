// Filter and chain requests through a test classifier kind: automatic
// priorities, refusals with their texts, chains with templates, flushes,
// resumable dumps, shared blocks between qdiscs, and offload counting with
// playback on fake driver callbacks.
#include <algorithm>
#include <map>
#include "tc_msg_test.h"
#include "recorded_requests.h"
#include "seam/seam_umh.h"

namespace {

// The type code every offload call of this kind passes on. fake_cb checks that exactly this value
// reaches the driver callback.
constexpr int KT_SETUP = 99;
// These two magic values travel as the u32 payload of TC_ATTR_OPTIONS and steer kt_change: one
// makes it refuse the request, the other marks the new filter skip-software. Any other value, or
// no options at all, gives a plain filter.
constexpr u32 KT_OPT_REFUSE = 0xdead;
constexpr u32 KT_OPT_SKIP_SW = 0x5c1b;

// The flags and in_hw fields are not kept up by this kind itself. Their addresses go to the
// tc_setup_cb_* helpers, which set or clear the in-hardware flag and count the callbacks that hold
// the filter; the offload tests read both back.
struct kt_filter {
    u32 handle;
    u32 flags;
    unsigned int in_hw;
};
// One per classifier instance, hung on tp->root, so two priorities each number their filters from
// 1. The map keeps filters in handle order, which makes walks and dumps ascend and gives a resumed
// walk the same positions as before.
struct kt_state {
    std::map<u32, kt_filter *> filters;
    u32 next = 1;
};
// Counts destroyed instances, not filters: an instance that goes with thirty filters adds 1. It is
// global, so SetUp clears it and tests clear it again just before the step they measure.
int kt_destroyed;
// Created minus destroyed templates. TearDown expects 0 after each test, which catches a chain
// that went away without releasing its template.
int kt_tmplt_live;

kt_state *st(const tcf_classifier *tp) { return static_cast<kt_state *>(tp->root); }

// A match needs no packet: an instance holding at least one filter answers 0, an empty one answers
// -1 for no match.
int kt_classify(skbuff *, const tcf_classifier *tp, tcf_classify_result *) { return st(tp)->filters.empty() ? -1 : 0; }
int kt_init(tcf_classifier *tp)
{
    tp->root = new kt_state;
    return 0;
}
// May be called while filters remain, as when a chain is flushed, so it frees whatever the map
// still holds. The entries need no erasing because the map itself goes with the state.
void kt_destroy(tcf_classifier *tp, bool, netlink_ack_info *)
{
    for (auto &[h, f] : st(tp)->filters)
        delete f;
    delete st(tp);
    kt_destroyed++;
}
// Gives null for an unknown handle. The returned pointer is the same object the map holds and
// stays owned by the instance; kt_change receives it through arg and kt_delete as its arg.
void *kt_get(tcf_classifier *tp, u32 handle)
{
    auto it = st(tp)->filters.find(handle);
    return it == st(tp)->filters.end() ? nullptr : it->second;
}
int kt_change(net_namespace *, skbuff *, tcf_classifier *tp, unsigned long, u32 handle, const netlink_attribute **tca,
              void **arg, bool, bool rtnl_held, netlink_ack_info *ack)
{
    // Missing options, or a payload under four bytes, read as 0 and so ask for a plain filter; the
    // length test keeps nla_get_u32 from reading past a short attribute.
    const u32 opt = tca[TC_ATTR_OPTIONS] && nla_len(tca[TC_ATTR_OPTIONS]) >= 4 ? nla_get_u32(tca[TC_ATTR_OPTIONS]) : 0;
    // Refused before anything is allocated, so there is nothing to undo here. The text must reach
    // the requester through ack, and the caller has to remove an instance it made just for this
    // request.
    if (opt == KT_OPT_REFUSE) {
        ack->msg = "ktapi refuses";
        return -EINVAL;
    }
    // A non-null *arg means the handle already exists; the request is accepted and the filter
    // stays as it was.
    if (*arg)
        return 0;
    // Handle 0 asks for an automatic one: the first such filter of an instance gets 1, the next 2.
    // A handle given in the request is kept, so 5 stays 5, and does not move the counter.
    auto *f = new kt_filter{handle ? handle : st(tp)->next++, opt == KT_OPT_SKIP_SW ? TCA_CLS_FLAGS_SKIP_SW : 0, 0};
    const bool skip_sw = f->flags & TCA_CLS_FLAGS_SKIP_SW;
    // The drivers are asked before the filter enters the map. When a skip-software filter cannot
    // be offloaded this returns an error, and deleting the object is then enough, since no walk or
    // lookup could have seen it.
    int err = tc_setup_cb_add(tp->chain->block, tp, KT_SETUP, f, skip_sw, &f->flags, &f->in_hw, rtnl_held);
    if (err) {
        delete f;
        return err;
    }
    // From here the instance owns the filter, and *arg hands the same pointer back so the caller
    // can name it in its announcement.
    st(tp)->filters[f->handle] = f;
    *arg = f;
    return 0;
}
// Takes the filter out of the drivers, then out of the map, then frees it. *last becomes true when
// the map is empty, which tells the caller to remove the whole instance: with handles 5 and 6
// present, deleting 5 leaves the instance and deleting 6 destroys it.
int kt_delete(tcf_classifier *tp, void *arg, bool *last, bool rtnl_held, netlink_ack_info *)
{
    auto *f = static_cast<kt_filter *>(arg);
    (void)tc_setup_cb_destroy(tp->chain->block, tp, KT_SETUP, f, false, &f->flags, &f->in_hw, rtnl_held);
    // Must come before the delete, because the key is read from the filter being removed.
    st(tp)->filters.erase(f->handle);
    delete f;
    *last = st(tp)->filters.empty();
    return 0;
}
// Filters before w->skip are passed over but still counted. When fn fails, count is left at the
// failing filter, so a later walk can start with it: if the third filter does not fit, count stays
// 2, and a walk with skip 2 begins at that third filter. Counting before the call would lose it.
void kt_walk(tcf_classifier *tp, tcf_filter_walker *w, bool)
{
    for (auto &[h, f] : st(tp)->filters) {
        if (w->count >= w->skip && w->fn(tp, f, w) < 0) {
            w->stop = 1;
            return;
        }
        w->count++;
    }
}
// Adds the kind's own part to a message whose header is already laid out. It writes the handle
// into that header and returns a negative value when the attribute does not fit, which stops the
// dump at this filter.
int kt_dump(net_namespace *, tcf_classifier *, void *arg, skbuff *skb, tc_msg_header *t, bool)
{
    auto *f = static_cast<kt_filter *>(arg);
    t->tcm_handle = f->handle;
    return nla_put_u32(skb, TC_ATTR_OPTIONS, f->flags);
}
// Plays the filters to one callback, either to add them to a new one or to take them from a
// leaving one. It stops at the first error and undoes nothing itself; the caller has to play back
// the removal for those already taken.
int kt_reoffload(tcf_classifier *tp, bool add, flow_setup_cb_t cb, void *cb_priv, netlink_ack_info *)
{
    for (auto &[h, f] : st(tp)->filters) {
        int err = tc_setup_cb_reoffload(tp->chain->block, tp, add, cb, KT_SETUP, f, cb_priv, &f->flags, &f->in_hw);
        if (err)
            return err;
    }
    return 0;
}
// The template has no content; the allocated int is only a distinct non-null object whose creation
// and release can be counted.
void *kt_tmplt_create(net_namespace *, tcf_chain *, const netlink_attribute **, netlink_ack_info *)
{
    kt_tmplt_live++;
    return new int(1);
}
void kt_tmplt_destroy(void *p)
{
    kt_tmplt_live--;
    delete static_cast<int *>(p);
}
int kt_tmplt_dump(skbuff *skb, net_namespace *, void *) { return nla_put_u32(skb, TC_ATTR_OPTIONS, 1); }

// With full false the reoffload and template callbacks keep the defaults of the ops type. That is
// what makes a chain template of kind ktbare come back with -EOPNOTSUPP. The name is copied
// unchecked, so it must fit o.kind with its terminating NUL.
tcf_classifier_ops make_kind(const char *name, bool full)
{
    tcf_classifier_ops o;
    strcpy(o.kind, name);
    o.classify = kt_classify;
    o.init = kt_init;
    o.destroy = kt_destroy;
    o.get = kt_get;
    o.change = kt_change;
    o.del = kt_delete;
    o.walk = kt_walk;
    o.dump = kt_dump;
    if (full) {
        o.reoffload = kt_reoffload;
        o.tmplt_create = kt_tmplt_create;
        o.tmplt_destroy = kt_tmplt_destroy;
        o.tmplt_dump = kt_tmplt_dump;
    }
    return o;
}
// Both are registered by address and stay registered from one test to the next, so they live at
// namespace scope.
tcf_classifier_ops ktapi_ops = make_kind("ktapi", true);
tcf_classifier_ops ktbare_ops = make_kind("ktbare", false);

// A classless qdisc kind whose filters live in a block that may be shared
// (its ingress-block attribute), bound as a device ingress hook.
struct ktblk_priv {
    tcf_block *block;
    // Kept in the private area because the put in ktblk_destroy must name the same binding that
    // the get in ktblk_init registered.
    tcf_block_binding ei;
    u32 index;
    tcf_classifier *head;
};
ktblk_priv *bp(Qdisc *q) { return static_cast<ktblk_priv *>(qdisc_priv(q)); }
// Called by the block code with the first classifier instance of the chain, or null when there is
// none. The shared-block test compares the heads of two qdiscs to see that both were told.
void ktblk_head(tcf_classifier *h, void *p) { static_cast<ktblk_priv *>(p)->head = h; }
int ktblk_init(Qdisc *q, const netlink_attribute *, netlink_ack_info *ack)
{
    ktblk_priv *p = bp(q);
    // The index has to be in place by now, so ktblk_set_block must run before init; set
    // afterwards, it would not reach the binding. The third member is handed back to ktblk_head as
    // its p argument.
    p->ei = {TCF_BINDER_CLSACT_INGRESS, ktblk_head, p, p->index};
    return tcf_block_get_ext(&p->block, q, &p->ei, ack);
}
void ktblk_destroy(Qdisc *q) { tcf_block_put_ext(bp(q)->block, q, &bp(q)->ei); }
void ktblk_set_block(Qdisc *q, u32 index) { bp(q)->index = index; }
u32 ktblk_get_block(Qdisc *q) { return bp(q)->index; }
unsigned long ktblk_find(Qdisc *, u32) { return 0; }
void ktblk_walk(Qdisc *, qdisc_walker *) {}
Qdisc *ktblk_leaf(Qdisc *, unsigned long) { return nullptr; }
unsigned long ktblk_bind(Qdisc *, unsigned long, u32) { return 0; }
void ktblk_unbind(Qdisc *, unsigned long) {}
// The kind has no classes, so just class 0, the qdisc itself, has a block. Any other class yields
// null.
tcf_block *ktblk_filter_block(Qdisc *q, unsigned long cl, netlink_ack_info *) { return cl ? nullptr : bp(q)->block; }
const qdisc_class_ops ktblk_cops = [] {
    qdisc_class_ops c;
    c.find = ktblk_find;
    c.walk = ktblk_walk;
    c.leaf = ktblk_leaf;
    c.filter_block = ktblk_filter_block;
    c.bind_filter = ktblk_bind;
    c.unbind_filter = ktblk_unbind;
    return c;
}();
qdisc_kind_ops ktblk_ops = [] {
    qdisc_kind_ops o;
    strcpy(o.id, "ktblk");
    o.class_ops = &ktblk_cops;
    o.priv_size = sizeof(ktblk_priv);
    o.init = ktblk_init;
    o.destroy = ktblk_destroy;
    o.set_ingress_block = ktblk_set_block;
    o.get_ingress_block = ktblk_get_block;
    return o;
}();

// Fake offloading drivers: one callback per device, answering per device.
struct fake_driver {
    // The anchor of a linked list, whose neighbours point back at it. It must be initialised where
    // it finally lives and never copied or moved once linked.
    list_head blocks;
    int answer = 0;
    int calls = 0;
};
// A std::map keeps its elements at fixed addresses while others are added. That is needed here:
// the list anchors are linked in place, and a pointer to each element is registered as callback
// data.
std::map<net_device *, fake_driver> drivers;
// Gives the device's configured answer whatever the command is, and counts additions, removals and
// replays alike. Tests read calls right after a step for that reason.
int fake_cb(int type, void *, void *priv)
{
    auto *d = static_cast<fake_driver *>(priv);
    EXPECT_EQ(type, KT_SETUP);
    d->calls++;
    return d->answer;
}
int fake_setup_tc(net_device *dev, int type, void *type_data)
{
    if (type != TC_SETUP_BLOCK)
        return -EOPNOTSUPP;
    fake_driver &d = drivers[dev];
    // The driver record serves both as the identity that tells this callback from other devices'
    // and as the data fake_cb receives. The final true limits it to clsact ingress binders, the
    // type ktblk_init uses.
    return flow_block_cb_setup_simple(static_cast<flow_block_offload *>(type_data), &d.blocks, fake_cb, &d, &d, true);
}

constexpr u16 IP = 0x0800;

struct cls_api_test : tc_msg_env {
    // Owns the operation tables made by offload_dev, because a device merely points at its table.
    std::vector<netdev_ops *> ops_made;

    void SetUp() override
    {
        tc_msg_env::SetUp();
        // Registration lasts for the whole process while SetUp runs for each test; a second
        // attempt would find the names taken. The flag is set first, so a failed registration is
        // reported once and not tried again by later tests.
        static bool registered;
        if (!registered) {
            registered = true;
            ASSERT_EQ(register_tcf_proto_ops(&ktapi_ops), 0);
            ASSERT_EQ(register_tcf_proto_ops(&ktbare_ops), 0);
            ASSERT_EQ(register_qdisc(&ktblk_ops), 0);
        }
        kt_destroyed = 0;
    }
    void TearDown() override
    {
        // The environment goes first, while devices may still reach their operation tables and
        // driver records. Freeing either before this would leave the qdisc and block teardown with
        // dangling pointers.
        tc_msg_env::TearDown();
        for (netdev_ops *o : ops_made)
            delete o;
        drivers.clear();
        EXPECT_EQ(kt_tmplt_live, 0);
    }

    // A listed device whose driver offloads blocks (or has the setup call
    // with the offload feature off).
    net_device *offload_dev(bool feature_on = true)
    {
        net_device *dev = listed_dev();
        // The driver is there before the device's qdiscs are.
        rtnl_lock();
        // Takes down the qdiscs the device was listed with. They are built again below, once the
        // driver and the feature bit are in place.
        dev_deactivate(dev);
        dev_qdisc_shutdown(dev);
        // A private copy, so that giving this device a setup call does not change the table other
        // devices use.
        auto *o = new netdev_ops(*dev->dev_ops);
        o->ndo_setup_tc = fake_setup_tc;
        dev->dev_ops = o;
        ops_made.push_back(o);
        if (feature_on)
            dev->features |= NETIF_F_HW_TC;
        // Looking the device up creates its record, and the anchor is then linked to itself in
        // place. The driver's list has to be valid before the first block bind walks it.
        INIT_LIST_HEAD(&drivers[dev].blocks);
        dev_qdisc_init_noop(dev);
        dev_activate(dev);
        rtnl_unlock();
        return dev;
    }

    static tc_msg_header fhdr(const net_device *dev, u32 parent, u32 prio, u32 handle = 0, u16 protocol = IP)
    {
        tc_msg_header t = hdr(dev, parent, handle);
        // The priority takes the upper 16 bits and the protocol, in network order, the lower ones.
        // On a little-endian host priority 1 with IP gives 0x00010008. Tests recover the priority
        // with tcm_info >> 16.
        t.tcm_info = prio << 16 | cpu_to_be16(protocol);
        return t;
    }
    static tc_msg_header block_hdr(u32 index, u32 prio, u32 handle = 0)
    {
        tc_msg_header t = fhdr(nullptr, index, prio, handle);
        // An interface index of -1 means that no device is named and the parent field holds a
        // block index instead. Replies about a shared block use the same form.
        t.tcm_ifindex = -1;
        return t;
    }

    // Filter handlers take the configuration lock themselves.
    int filter(int type, u16 flags, const tc_msg_header &tcm, const msg &m = {}, int hdrlen = sizeof(tc_msg_header))
    {
        skbuff *skb = build(type, flags, tcm, m, hdrlen);
        // Cleared for each request, so said() gives the text of this one and not a leftover from
        // an earlier refusal.
        ack = {};
        // Any type other than new or delete goes to the get handler, so callers should pass one of
        // the three filter types.
        rtnl_doit_func fn = type == TC_MSG_NEW_FILTER ? tc_new_tfilter
                            : type == TC_MSG_DEL_FILTER ? tc_del_tfilter
                                                        : tc_get_tfilter;
        const int err = fn(skb, reinterpret_cast<nlmsg_header *>(skb->data), &ack);
        kfree_skb(skb);
        return err;
    }
    // The message is taken by value: the kind is appended to a copy, and a caller can use one
    // prepared message for several requests. A null kind leaves the attribute out, which the
    // refusal table needs.
    int add(const tc_msg_header &tcm, const char *kind = "ktapi", u16 flags = NLM_F_CREATE, msg m = {})
    {
        if (kind)
            m.str(TC_ATTR_KIND, kind);
        return filter(TC_MSG_NEW_FILTER, flags, tcm, m);
    }
    int chain(int type, u16 flags, const tc_msg_header &tcm, u32 index, const char *tmplt = nullptr)
    {
        msg m;
        m.u32v(TC_ATTR_CHAIN, index);
        if (tmplt)
            m.str(TC_ATTR_KIND, tmplt);
        return request(tc_ctl_chain, type, flags, tcm, m);
    }
    // Block 0 stands for no shared block, and the attribute is then not sent at all. The handle's
    // upper half is the qdisc's number, so 0x10000 is what tc prints as 1:.
    int root(net_device *dev, const char *kind, u32 handle = 0x10000, u32 block = 0)
    {
        msg m;
        m.str(TC_ATTR_KIND, kind);
        if (block)
            m.u32v(TC_ATTR_INGRESS_BLOCK, block);
        return request(qdisc_modify_request, TC_MSG_NEW_QDISC, NLM_F_CREATE | NLM_F_EXCL,
                       hdr(dev, QDISC_HANDLE_ROOT, handle), m);
    }
    int unroot(net_device *dev) { return request(qdisc_get_or_delete_request, TC_MSG_DEL_QDISC, 0, hdr(dev, QDISC_HANDLE_ROOT)); }

    // Every message kept since the count was cleared.
    static std::vector<sent_msg> all_sent()
    {
        // One send may carry several messages, so they are flattened in order of sending. A test
        // sets the send counter to 0 to start a fresh window.
        std::vector<sent_msg> out;
        for (int i = 0; i < seam_rtnl_sent_count; i++)
            for (const sent_msg &s : sent_at(i))
                out.push_back(s);
        return out;
    }
    static std::vector<sent_msg> sent_of(u16 type)
    {
        std::vector<sent_msg> out;
        for (const sent_msg &s : all_sent())
            if (s.type == type)
                out.push_back(s);
        return out;
    }

    // Runs a dump to its end with buffers of size bytes; the messages.
    std::vector<sent_msg> dump(int (*fn)(skbuff *, netlink_dump_context *), const tc_msg_header &tcm,
                               unsigned int size, const msg &m = {}, int *calls = nullptr, int *last = nullptr)
    {
        // The request must outlive the whole loop, because cb.nlh points into its buffer on every
        // call.
        skbuff *req = build(TC_MSG_GET_FILTER, NLM_F_DUMP, tcm, m);
        // Made once, outside the loop: it is where the dump function keeps its position between
        // calls. A fresh one per call would start the listing over each time.
        netlink_dump_context cb{};
        cb.skb = req;
        cb.nlh = reinterpret_cast<const nlmsg_header *>(req->data);
        cb.extack = &ack;
        std::vector<sent_msg> out;
        int n = 0, ret;
        // A positive return means more may follow, 0 means the end and a negative value an error,
        // which last hands to the caller. A listing that fits one buffer therefore still takes two
        // calls. The limit of 100 ends a dump that never finishes.
        do {
            skbuff *skb = alloc_skb(size, GFP_KERNEL);
            skb->sk = &ksk;
            rtnl_lock();
            ret = fn(skb, &cb);
            rtnl_unlock();
            if (ret > 0)
                for (const sent_msg &s : messages(skb->data, skb->len))
                    out.push_back(s);
            kfree_skb(skb);
            n++;
        } while (ret > 0 && n < 100);
        kfree_skb(req);
        if (calls)
            *calls = n;
        if (last)
            *last = ret;
        return out;
    }
};

TEST_F(cls_api_test, priority_zero_with_create_counts_down_from_0xc000)
{
    net_device *dev = listed_dev();
    ASSERT_EQ(root(dev, "fq_codel"), 0) << said();
    seam_rtnl_sent_count = 0;
    ASSERT_EQ(add(fhdr(dev, 0x10000, 0)), 0) << said();
    ASSERT_EQ(add(fhdr(dev, 0x10000, 0)), 0) << said();
    auto chains = sent_of(TC_MSG_NEW_CHAIN);
    ASSERT_EQ(chains.size(), 1u) << "chain 0 was announced once";
    auto news = sent_of(TC_MSG_NEW_FILTER);
    ASSERT_EQ(news.size(), 2u);
    // With no filter present the automatic range starts at 0xC000, and each further request takes
    // the next lower number, 0xBFFF here. Each priority is its own instance.
    EXPECT_EQ(news[0].tcm.tcm_info, 0xC0000000u | cpu_to_be16(IP));
    EXPECT_EQ(news[1].tcm.tcm_info, 0xBFFF0000u | cpu_to_be16(IP));
    EXPECT_EQ(news[0].tcm.tcm_ifindex, dev->ifindex);
    EXPECT_EQ(news[0].tcm.tcm_parent, 0x10000u);
    EXPECT_EQ(news[0].tcm.tcm_handle, 1u) << "the kind's dump names the filter";
    EXPECT_EQ(news[0].kind, "ktapi");
    // While this flag is set a packet may skip an empty qdisc altogether, and with it the filters,
    // so attaching a filter has to clear it.
    EXPECT_FALSE(dev->root_qdisc->flags & QDISC_F_CAN_BYPASS);

    // An explicit priority above the automatic range moves the next one
    // just below the lowest priority above 0x80000000.
    ASSERT_EQ(add(fhdr(dev, 0x10000, 0x9000)), 0) << said();
    seam_rtnl_sent_count = 0;
    ASSERT_EQ(add(fhdr(dev, 0x10000, 0)), 0) << said();
    // The lowest priority above the middle is now 0x9000, so the new one is 0x9000 - 1 = 0x8FFF,
    // although 0xC000 and 0xBFFF exist as well.
    EXPECT_EQ(sent_of(TC_MSG_NEW_FILTER).at(0).tcm.tcm_info >> 16, 0x8FFFu);

    // Without create, priority 0 is refused.
    EXPECT_EQ(add(fhdr(dev, 0x10000, 0), "ktapi", 0), -ENOENT);
    EXPECT_EQ(said(), "Invalid filter command with priority of zero");
}

TEST_F(cls_api_test, create_refusals_name_their_reason_and_leave_nothing_behind)
{
    net_device *dev = listed_dev();
    ASSERT_EQ(root(dev, "fq_codel"), 0) << said();
    // The one filter the table below leans on: priority 1, protocol IP, handle 5. The first row
    // repeats it, and others collide with its protocol or its kind.
    ASSERT_EQ(add(fhdr(dev, 0x10000, 1, 5), "ktapi", NLM_F_CREATE | NLM_F_EXCL), 0) << said();

    // Each row must fail without a trace, since later rows expect priority 2 to be still unused.
    // The rows differ from a valid request in one respect each, such as parent 0x20000 for a qdisc
    // that is not there or 0x10003 for a class that is not there.
    struct row {
        tc_msg_header tcm;
        const char *kind;
        u16 flags;
        int err;
        const char *text;
    } rows[] = {
        {fhdr(dev, 0x10000, 1, 5), "ktapi", NLM_F_CREATE | NLM_F_EXCL, -EEXIST, "Filter already exists"},
        {fhdr(dev, 0x10000, 1, 5, 0x86DD), "ktapi", NLM_F_CREATE, -EINVAL,
         "Filter with specified priority/protocol not found"},
        {fhdr(dev, 0x10000, 1, 6), "ktapi", 0, -ENOENT,
         "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter"},
        {fhdr(dev, 0x10000, 2, 0), "ktapi", 0, -ENOENT,
         "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter"},
        {fhdr(dev, 0x10000, 1, 6), "ktbare", NLM_F_CREATE, -EINVAL,
         "Specified filter kind does not match existing one"},
        {fhdr(dev, 0x10000, 2, 0, 0), "ktapi", NLM_F_CREATE, -EINVAL, "Filter kind and protocol must be specified"},
        {fhdr(dev, 0x10000, 2, 0), nullptr, NLM_F_CREATE, -EINVAL, "Filter kind and protocol must be specified"},
        {fhdr(dev, 0x10000, 2, 0), "a-kind-name-of-16", NLM_F_CREATE, -EINVAL, "Specified TC filter name too long"},
        {fhdr(dev, 0x20000, 2, 0), "ktapi", NLM_F_CREATE, -EINVAL, "Parent Qdisc doesn't exists"},
        {fhdr(dev, 0x10003, 2, 0), "ktapi", NLM_F_CREATE, -ENOENT, "Specified class doesn't exist"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(add(r.tcm, r.kind, r.flags), r.err) << r.text;
        EXPECT_EQ(said(), r.text);
    }
    // A kind no module provides is asked for once.
    const int before = seam_kmod_requests;
    EXPECT_EQ(add(fhdr(dev, 0x10000, 2, 0), "u32"), -ENOENT);
    EXPECT_EQ(said(), "TC classifier not found");
    EXPECT_EQ(seam_kmod_requests, before + 1);
    EXPECT_STREQ(seam_kmod_last_name, "cls_u32");

    // A kind's own refusal of a new instance's first filter removes the
    // instance again.
    kt_destroyed = 0;
    msg refuse;
    refuse.u32v(TC_ATTR_OPTIONS, KT_OPT_REFUSE);
    EXPECT_EQ(add(fhdr(dev, 0x10000, 3, 0), "ktapi", NLM_F_CREATE, refuse), -EINVAL);
    EXPECT_EQ(said(), "ktapi refuses");
    EXPECT_EQ(kt_destroyed, 1);
    // Priority 3 must be unknown again. An instance left behind empty would occupy the priority
    // and bind it to its kind and protocol.
    EXPECT_EQ(filter(TC_MSG_GET_FILTER, 0, fhdr(dev, 0x10000, 3, 1)), -ENOENT);

    // Every handler refuses a short family header first.
    for (int type : {TC_MSG_NEW_FILTER, TC_MSG_DEL_FILTER, TC_MSG_GET_FILTER}) {
        // Twelve bytes are less than the 20 of the family header, so no field of it may be used
        // before the length is checked.
        EXPECT_EQ(filter(type, NLM_F_CREATE, fhdr(dev, 0x10000, 1), {}, 12), -EINVAL);
        EXPECT_EQ(said(), "Invalid header length");
    }
    EXPECT_EQ(request(tc_ctl_chain, TC_MSG_NEW_CHAIN, NLM_F_CREATE, fhdr(dev, 0x10000, 0), {}, 12), -EINVAL);
    EXPECT_EQ(said(), "Invalid header length");

    // Stays off for the rest of the test, so these checks have to come last.
    seam_rtnl_sender_capable = false;
    EXPECT_EQ(add(fhdr(dev, 0x10000, 4, 0)), -EPERM);
    EXPECT_EQ(filter(TC_MSG_DEL_FILTER, 0, fhdr(dev, 0x10000, 1, 5)), -EPERM);
    EXPECT_EQ(filter(TC_MSG_GET_FILTER, 0, fhdr(dev, 0x10000, 1, 5)), 0) << "reading needs no right";
}

TEST_F(cls_api_test, delete_and_get_of_missing_chains_filters_and_handles)
{
    net_device *dev = listed_dev();
    ASSERT_EQ(root(dev, "fq_codel"), 0) << said();
    ASSERT_EQ(add(fhdr(dev, 0x10000, 1, 5)), 0) << said();
    ASSERT_EQ(add(fhdr(dev, 0x10000, 1, 6)), 0) << said();
    msg chain9;
    chain9.u32v(TC_ATTR_CHAIN, 9);

    // The same missing chain gives three answers. A flush succeeds, because the wanted state
    // already holds; a delete of a named filter gives -ENOENT; a get gives -EINVAL.
    EXPECT_EQ(filter(TC_MSG_DEL_FILTER, 0, fhdr(dev, 0x10000, 0, 0, 0), chain9), 0) << "nothing to flush";
    EXPECT_EQ(filter(TC_MSG_DEL_FILTER, 0, fhdr(dev, 0x10000, 0, 5, 0), chain9), -ENOENT);
    EXPECT_EQ(said(), "Cannot flush filters with protocol, handle or kind set");
    EXPECT_EQ(filter(TC_MSG_DEL_FILTER, 0, fhdr(dev, 0x10000, 1, 5), chain9), -ENOENT);
    EXPECT_EQ(said(), "Cannot find specified filter chain");
    EXPECT_EQ(filter(TC_MSG_GET_FILTER, 0, fhdr(dev, 0x10000, 1, 5), chain9), -EINVAL);
    EXPECT_EQ(said(), "Cannot find specified filter chain");
    EXPECT_EQ(filter(TC_MSG_GET_FILTER, 0, fhdr(dev, 0x10000, 2, 5)), -ENOENT);
    EXPECT_EQ(said(), "Filter with specified priority/protocol not found");
    EXPECT_EQ(filter(TC_MSG_GET_FILTER, 0, fhdr(dev, 0x10000, 1, 7)), -ENOENT);
    EXPECT_EQ(said(), "Specified filter handle not found");
    msg big;
    // Chain indexes are limited to 28 bits, so 0x0FFFFFFF is the highest and this value is the
    // first one past it.
    big.u32v(TC_ATTR_CHAIN, 0x10000000);
    EXPECT_EQ(filter(TC_MSG_GET_FILTER, 0, fhdr(dev, 0x10000, 1, 5), big), -EINVAL);
    EXPECT_EQ(said(), "Specified chain index exceeds upper limit");

    // Get answers the requester alone with the filter.
    seam_rtnl_sent_count = 0;
    EXPECT_EQ(filter(TC_MSG_GET_FILTER, 0, fhdr(dev, 0x10000, 1, 6)), 0) << said();
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(seam_rtnl_log[0].kind, 1);
    EXPECT_EQ(sent_at(0).at(0).tcm.tcm_handle, 6u);

    // Deleting one filter, then the last, takes the instance with it.
    seam_rtnl_sent_count = 0;
    EXPECT_EQ(filter(TC_MSG_DEL_FILTER, 0, fhdr(dev, 0x10000, 1, 5)), 0) << said();
    EXPECT_EQ(kt_destroyed, 0);
    EXPECT_EQ(filter(TC_MSG_DEL_FILTER, 0, fhdr(dev, 0x10000, 1, 6)), 0) << said();
    EXPECT_EQ(kt_destroyed, 1);
    auto dels = sent_of(TC_MSG_DEL_FILTER);
    ASSERT_EQ(dels.size(), 2u);
    EXPECT_EQ(dels[0].tcm.tcm_handle, 5u);
    EXPECT_EQ(dels[1].tcm.tcm_handle, 6u);
    EXPECT_EQ(filter(TC_MSG_DEL_FILTER, 0, fhdr(dev, 0x10000, 1, 6)), -ENOENT);

    // Handle 0 deletes a whole instance; priority 0 flushes the chain.
    ASSERT_EQ(add(fhdr(dev, 0x10000, 1, 1)), 0);
    ASSERT_EQ(add(fhdr(dev, 0x10000, 2, 1)), 0);
    ASSERT_EQ(add(fhdr(dev, 0x10000, 3, 1)), 0);
    kt_destroyed = 0;
    seam_rtnl_sent_count = 0;
    EXPECT_EQ(filter(TC_MSG_DEL_FILTER, 0, fhdr(dev, 0x10000, 1, 0)), 0) << said();
    EXPECT_EQ(kt_destroyed, 1);
    EXPECT_EQ(filter(TC_MSG_DEL_FILTER, 0, fhdr(dev, 0x10000, 0, 0, 0)), 0) << said();
    EXPECT_EQ(kt_destroyed, 3);
    dels = sent_of(TC_MSG_DEL_FILTER);
    // Instances removed as a whole are announced once each with handle 0, not once per filter: one
    // message from the delete of priority 1 and two from the flush, in priority order.
    ASSERT_EQ(dels.size(), 3u);
    EXPECT_EQ(dels[0].tcm.tcm_info >> 16, 1u);
    EXPECT_EQ(dels[1].tcm.tcm_info >> 16, 2u);
    EXPECT_EQ(dels[2].tcm.tcm_info >> 16, 3u);
    EXPECT_EQ(dels[2].tcm.tcm_handle, 0u);
}

TEST_F(cls_api_test, chains_are_created_once_deleted_with_their_filters_and_read)
{
    net_device *dev = listed_dev();
    ASSERT_EQ(root(dev, "fq_codel"), 0) << said();
    const tc_msg_header q = fhdr(dev, 0x10000, 0, 0, 0);
    seam_rtnl_sent_count = 0;
    ASSERT_EQ(chain(TC_MSG_NEW_CHAIN, NLM_F_CREATE, q, 5), 0) << said();
    auto news = sent_of(TC_MSG_NEW_CHAIN);
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].tcm.tcm_parent, 0x10000u);
    // The announcement carries both flags although the request set just NLM_F_CREATE: they tell
    // listeners that the chain is new.
    EXPECT_EQ(news[0].flags, NLM_F_CREATE | NLM_F_EXCL);
    EXPECT_EQ(chain(TC_MSG_NEW_CHAIN, NLM_F_CREATE, q, 5), -EEXIST);
    EXPECT_EQ(said(), "Filter chain already exists");
    EXPECT_EQ(chain(TC_MSG_NEW_CHAIN, 0, q, 6), -ENOENT);
    EXPECT_EQ(said(), "Need both RTM_NEWCHAIN and NLM_F_CREATE to create a new chain");
    EXPECT_EQ(chain(TC_MSG_GET_CHAIN, 0, q, 6), -EINVAL);
    EXPECT_EQ(said(), "Cannot find specified filter chain");
    EXPECT_EQ(chain(TC_MSG_NEW_CHAIN, NLM_F_CREATE, q, 0x10000000), -EINVAL);
    EXPECT_EQ(said(), "Specified chain index exceeds upper limit");

    msg in5;
    in5.u32v(TC_ATTR_CHAIN, 5);
    ASSERT_EQ(add(fhdr(dev, 0x10000, 1, 3), "ktapi", NLM_F_CREATE, in5), 0) << said();
    seam_rtnl_sent_count = 0;
    EXPECT_EQ(chain(TC_MSG_GET_CHAIN, 0, q, 5), 0) << said();
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(seam_rtnl_log[0].kind, 1) << "to the requester alone";
    EXPECT_EQ(sent_at(0).at(0).type, TC_MSG_GET_CHAIN);

    kt_destroyed = 0;
    seam_rtnl_sent_count = 0;
    ASSERT_EQ(chain(TC_MSG_DEL_CHAIN, 0, q, 5), 0) << said();
    EXPECT_EQ(kt_destroyed, 1);
    auto all = all_sent();
    // The filters are announced as gone before their chain, so a listener never sees a filter
    // deleted from a chain it has already dropped.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].type, TC_MSG_DEL_FILTER);
    EXPECT_EQ(all[0].tcm.tcm_info >> 16, 1u);
    EXPECT_EQ(all[1].type, TC_MSG_DEL_CHAIN);
    EXPECT_EQ(chain(TC_MSG_GET_CHAIN, 0, q, 5), -EINVAL);
    EXPECT_EQ(chain(TC_MSG_DEL_CHAIN, 0, q, 5), -EINVAL);

    seam_rtnl_sender_capable = false;
    EXPECT_EQ(chain(TC_MSG_NEW_CHAIN, NLM_F_CREATE, q, 8), -EPERM);
}

TEST_F(cls_api_test, chain_held_only_by_an_action_is_invisible_until_created)
{
    net_device *dev = listed_dev();
    ASSERT_EQ(root(dev, "fq_codel"), 0) << said();
    tcf_block *block = dev->root_qdisc->ops->class_ops->filter_block(dev->root_qdisc, 0, nullptr);
    seam_rtnl_sent_count = 0;
    rtnl_lock();
    // Takes a reference of the kind a goto-chain action holds. The chain object exists from here
    // on, but no user has created it.
    tcf_chain *target = tcf_chain_get_by_act(block, 12);
    rtnl_unlock();
    EXPECT_EQ(seam_rtnl_sent_count, 0) << "no announcement for a jump target";
    const tc_msg_header q = fhdr(dev, 0x10000, 0, 0, 0);
    EXPECT_EQ(chain(TC_MSG_GET_CHAIN, 0, q, 12), -EINVAL);
    EXPECT_TRUE(dump(tc_dump_chain, q, 4096).empty());
    // Creation succeeds on the existing object because it has only action references. The second
    // attempt then fails, as the chain now counts as created.
    ASSERT_EQ(chain(TC_MSG_NEW_CHAIN, NLM_F_CREATE, q, 12), 0) << said();
    EXPECT_EQ(chain(TC_MSG_NEW_CHAIN, NLM_F_CREATE, q, 12), -EEXIST);
    EXPECT_EQ(said(), "Filter chain already exists");
    auto listed = dump(tc_dump_chain, q, 4096);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].type, TC_MSG_NEW_CHAIN);
    EXPECT_EQ(listed[0].flags & NLM_F_MULTI, NLM_F_MULTI);
    ASSERT_EQ(chain(TC_MSG_DEL_CHAIN, 0, q, 12), 0) << said();
    EXPECT_EQ(sent_of(TC_MSG_DEL_CHAIN).size(), 1u);
    rtnl_lock();
    // The delete above ended the user's hold while this reference kept the object alive. It is
    // given back last, under the configuration lock, after which target must not be used.
    tcf_chain_put_by_act(target);
    rtnl_unlock();
}

TEST_F(cls_api_test, templates_bind_a_chain_to_one_kind)
{
    net_device *dev = listed_dev();
    ASSERT_EQ(root(dev, "fq_codel"), 0) << said();
    const tc_msg_header q = fhdr(dev, 0x10000, 0, 0, 0);
    ASSERT_EQ(chain(TC_MSG_NEW_CHAIN, NLM_F_CREATE, q, 3, "ktapi"), 0) << said();
    EXPECT_EQ(kt_tmplt_live, 1);
    EXPECT_EQ(chain(TC_MSG_NEW_CHAIN, NLM_F_CREATE, q, 4, "ktbare"), -EOPNOTSUPP);
    EXPECT_EQ(said(), "Chain templates are not supported with specified classifier");
    EXPECT_EQ(chain(TC_MSG_GET_CHAIN, 0, q, 4), -EINVAL) << "the refused chain did not stay";
    EXPECT_EQ(chain(TC_MSG_NEW_CHAIN, NLM_F_CREATE, q, 4, "a-kind-name-of-16"), -EINVAL);
    EXPECT_EQ(said(), "Specified TC chain template name too long");

    msg in3;
    in3.u32v(TC_ATTR_CHAIN, 3);
    kt_destroyed = 0;
    // The instance is made before its kind is compared with the template, so the refusal also has
    // to destroy it; the counter shows that it did.
    EXPECT_EQ(add(fhdr(dev, 0x10000, 1, 1), "ktbare", NLM_F_CREATE, in3), -EINVAL);
    EXPECT_EQ(said(), "Chain template is set to a different filter kind");
    EXPECT_EQ(kt_destroyed, 1) << "the instance made for it went again";
    EXPECT_EQ(add(fhdr(dev, 0x10000, 1, 1), "ktapi", NLM_F_CREATE, in3), 0) << said();

    seam_rtnl_sent_count = 0;
    EXPECT_EQ(chain(TC_MSG_GET_CHAIN, 0, q, 3), 0);
    EXPECT_EQ(sent_at(0).at(0).kind, "ktapi") << "the template kind";
    ASSERT_EQ(chain(TC_MSG_DEL_CHAIN, 0, q, 3), 0) << said();
    EXPECT_EQ(kt_tmplt_live, 0);
}

TEST_F(cls_api_test, filter_dump_resumes_across_messages_without_loss_or_repeat)
{
    net_device *dev = listed_dev();
    ASSERT_EQ(root(dev, "fq_codel"), 0) << said();
    // By the model further down, a filter message of this kind takes 64 bytes: 36 of headers, 12
    // for the name, 8 for the chain and 8 for the options. The full listing of 64 messages is
    // about 4 KB and cannot fit one 1024-byte buffer.
    for (u32 h = 1; h <= 30; h++) {
        ASSERT_EQ(add(fhdr(dev, 0x10000, 1, h)), 0) << said();
        ASSERT_EQ(add(fhdr(dev, 0x10000, 2, h)), 0) << said();
    }
    msg in7;
    in7.u32v(TC_ATTR_CHAIN, 7);
    ASSERT_EQ(add(fhdr(dev, 0x10000, 1, 99), "ktapi", NLM_F_CREATE, in7), 0) << said();

    int calls = 0;
    auto got = dump(tc_dump_tfilter, fhdr(dev, 0x10000, 0, 0, 0), 1024, {}, &calls);
    EXPECT_GT(calls, 3) << "several messages were needed";
    std::vector<std::pair<u32, u32>> want;
    for (u32 prio : {1u, 2u}) {
        // Each instance opens with a message of its own under handle 0, and its filters follow in
        // handle order. Two instances of thirty filters thus give 62 entries.
        want.push_back({prio, 0});
        for (u32 h = 1; h <= 30; h++)
            want.push_back({prio, h});
    }
    // Chain 7 follows chain 0, so priority 1 comes up a second time, with its instance message and
    // the single filter 99.
    want.push_back({1, 0});
    want.push_back({1, 99});
    std::vector<std::pair<u32, u32>> seen;
    for (const sent_msg &s : got) {
        EXPECT_EQ(s.type, TC_MSG_NEW_FILTER);
        EXPECT_EQ(s.flags & NLM_F_MULTI, NLM_F_MULTI);
        EXPECT_EQ(s.tcm.tcm_parent, 0x10000u) << "the block's class id";
        EXPECT_EQ(s.kind, "ktapi");
        seen.push_back({s.tcm.tcm_info >> 16, s.tcm.tcm_handle});
    }
    EXPECT_EQ(seen, want);

    // One priority, and one chain (a short chain attribute is ignored).
    EXPECT_EQ(dump(tc_dump_tfilter, fhdr(dev, 0x10000, 2, 0, 0), 4096).size(), 31u);
    EXPECT_EQ(dump(tc_dump_tfilter, fhdr(dev, 0x10000, 0, 0, 0), 8192, in7).size(), 2u);
    msg short_chain;
    u16 two = 7;
    // Two bytes are too short for the u32 index, so the listing covers both chains as if the
    // attribute were absent. Compare the two messages of the full-sized attribute just above.
    short_chain.raw(TC_ATTR_CHAIN, &two, 2);
    EXPECT_EQ(dump(tc_dump_tfilter, fhdr(dev, 0x10000, 0, 0, 0), 8192, short_chain).size(), want.size());

    // A kind without a terse form cannot be dumped tersely.
    msg terse;
    nla_bitfield32 bf = {TCA_DUMP_FLAGS_TERSE, TCA_DUMP_FLAGS_TERSE};
    terse.raw(TC_ATTR_DUMP_FLAGS, &bf, sizeof(bf));
    int last = 0;
    // The first call returns the instance message, which has no filter part and so needs no terse
    // form. The next call can add nothing, and its -EMSGSIZE ends the loop and lands in last.
    auto t = dump(tc_dump_tfilter, fhdr(dev, 0x10000, 0, 0, 0), 1024, terse, nullptr, &last);
    ASSERT_EQ(t.size(), 1u) << "only the instance message";
    EXPECT_EQ(t[0].tcm.tcm_handle, 0u);
    EXPECT_EQ(last, -EMSGSIZE);
    bf = {2, 2};
    msg bad;
    bad.raw(TC_ATTR_DUMP_FLAGS, &bf, sizeof(bf));
    dump(tc_dump_tfilter, fhdr(dev, 0x10000, 0, 0, 0), 1024, bad, nullptr, &last);
    EXPECT_LT(last, 0) << "no other dump flag is accepted";
}

TEST_F(cls_api_test, shared_block_is_reached_by_index_and_refused_through_a_device)
{
    net_device *a = listed_dev(), *b = listed_dev();
    ASSERT_EQ(root(a, "ktblk", 0x10000, 7), 0) << said();
    ASSERT_EQ(root(b, "ktblk", 0x20000, 7), 0) << said();
    tcf_block *blk = bp(a->root_qdisc)->block;
    ASSERT_EQ(blk, bp(b->root_qdisc)->block) << "one block for both";
    // One reference per bound qdisc. The address comparison alone would not show that the second
    // bind took its own.
    EXPECT_EQ(refcount_read(&blk->refcnt), 2);

    seam_rtnl_sent_count = 0;
    ASSERT_EQ(add(block_hdr(7, 1, 4)), 0) << said();
    auto news = sent_of(TC_MSG_NEW_FILTER);
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].tcm.tcm_ifindex, -1);
    EXPECT_EQ(news[0].tcm.tcm_parent, 7u);
    EXPECT_NE(bp(a->root_qdisc)->head, nullptr);
    EXPECT_EQ(bp(a->root_qdisc)->head, bp(b->root_qdisc)->head) << "both users see the first instance";

    // Parent 0 means the device's root qdisc, so the request does find the block. It is refused
    // because a change made through one device would also affect the other.
    EXPECT_EQ(add(fhdr(a, 0, 2)), -EOPNOTSUPP);
    EXPECT_EQ(said(), "This filter block is shared. Please use the block index to manipulate the filters");
    EXPECT_EQ(add(block_hdr(8, 1)), -EINVAL);
    EXPECT_EQ(said(), "Block of given index was not found");

    auto listed = dump(tc_dump_tfilter, block_hdr(7, 0), 4096);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].tcm.tcm_handle, 4u);
    EXPECT_EQ(listed[1].tcm.tcm_ifindex, -1);
    auto through_dev = dump(tc_dump_tfilter, fhdr(a, 0, 0, 0, 0), 4096);
    ASSERT_EQ(through_dev.size(), 2u);
    EXPECT_EQ(through_dev[0].tcm.tcm_ifindex, -1) << "a shared block is reported by its index";

    // Removing one user must give up just its own reference: the filter has to stay readable by
    // block index until the second user leaves.
    EXPECT_EQ(unroot(a), 0) << said();
    EXPECT_EQ(refcount_read(&blk->refcnt), 1);
    EXPECT_EQ(filter(TC_MSG_GET_FILTER, 0, block_hdr(7, 1, 4)), 0) << "the other user keeps it";
    kt_destroyed = 0;
    EXPECT_EQ(unroot(b), 0) << said();
    EXPECT_EQ(kt_destroyed, 1) << "the last user's put flushed the chains";
    EXPECT_EQ(add(block_hdr(7, 1)), -EINVAL);
}

TEST_F(cls_api_test, offload_counts_callbacks_and_replays_filters_to_new_ones)
{
    net_device *plain = listed_dev(), *d1 = offload_dev(), *d2 = offload_dev();
    net_device *off = offload_dev(false), *plain2 = listed_dev();
    // A device without offload joins an empty block.
    ASSERT_EQ(root(plain, "ktblk", 0x10000, 9), 0) << said();
    tcf_block *blk = bp(plain->root_qdisc)->block;
    // The block counts members that cannot offload. As long as this is not 0, a skip-software
    // filter has to be refused, as some member's traffic would miss it.
    EXPECT_EQ(blk->nooffloaddevcnt, 1u);
    ASSERT_EQ(root(d1, "ktblk", 0x10000, 9), 0) << said();
    EXPECT_EQ(list_count_nodes(&blk->flow_blk.cb_list), 1u);
    EXPECT_EQ(blk->lockeddevcnt, 1u);

    ASSERT_EQ(add(block_hdr(9, 1, 1)), 0) << said();
    kt_filter *f = nullptr;
    {
        rtnl_lock();
        // Looks the chain up without creating it and holds it just long enough to fetch the
        // filter. The pointer f stays usable after the put because the instance owns the filter
        // until it is removed.
        tcf_chain *c0 = tcf_chain_get(blk, 0, false);
        f = static_cast<kt_filter *>(kt_get(c0->filter_chain, 1));
        tcf_chain_put(c0);
        rtnl_unlock();
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->in_hw, 1u);
    EXPECT_TRUE(f->flags & TCA_CLS_FLAGS_IN_HW);
    EXPECT_EQ(blk->offloadcnt, 1u);
    EXPECT_EQ(drivers[d1].calls, 1);

    // Skip-software with a device that cannot offload: refused at once.
    msg skip;
    skip.u32v(TC_ATTR_OPTIONS, KT_OPT_SKIP_SW);
    EXPECT_EQ(add(block_hdr(9, 1, 2), "ktapi", NLM_F_CREATE, skip), -EOPNOTSUPP);
    EXPECT_EQ(drivers[d1].calls, 1) << "no callback was called";

    // A second offloading device gets the filter replayed.
    ASSERT_EQ(root(d2, "ktblk", 0x10000, 9), 0) << said();
    EXPECT_EQ(drivers[d2].calls, 1);
    EXPECT_EQ(f->in_hw, 2u);
    // This counts filters that are in hardware, not the callbacks holding them. It stays 1 while
    // the filter's own in_hw rises to 2, and drops only when in_hw reaches 0.
    EXPECT_EQ(blk->offloadcnt, 1u);

    // Offloaded filters keep out devices that cannot take them.
    EXPECT_EQ(root(off, "ktblk", 0x10000, 9), -EOPNOTSUPP);
    EXPECT_EQ(said(), "Bind to offloaded block failed as dev has offload disabled");
    EXPECT_EQ(root(plain2, "ktblk", 0x10000, 9), -EOPNOTSUPP);
    // Both refused binds have to leave the count where it was: the one device is still the first,
    // plain one.
    EXPECT_EQ(blk->nooffloaddevcnt, 1u);

    // Callbacks leave one by one: the flag survives the first.
    EXPECT_EQ(unroot(d2), 0) << said();
    EXPECT_EQ(f->in_hw, 1u);
    EXPECT_TRUE(f->flags & TCA_CLS_FLAGS_IN_HW);
    EXPECT_EQ(blk->offloadcnt, 1u);
    EXPECT_EQ(unroot(d1), 0) << said();
    EXPECT_EQ(f->in_hw, 0u);
    EXPECT_FALSE(f->flags & TCA_CLS_FLAGS_IN_HW);
    EXPECT_EQ(blk->offloadcnt, 0u);
    EXPECT_TRUE(list_empty(&blk->flow_blk.cb_list));
    EXPECT_EQ(blk->lockeddevcnt, 0u);
    EXPECT_TRUE(list_empty(&drivers[d1].blocks));
    // Comes last, as dropping the last user frees the filter and the block; neither f nor blk may
    // be used after it.
    EXPECT_EQ(unroot(plain), 0) << said();
}

TEST_F(cls_api_test, failed_replay_of_a_skip_software_filter_fails_the_bind)
{
    net_device *d1 = offload_dev(), *d2 = offload_dev();
    ASSERT_EQ(root(d1, "ktblk", 0x10000, 11), 0) << said();
    tcf_block *blk = bp(d1->root_qdisc)->block;
    msg skip;
    skip.u32v(TC_ATTR_OPTIONS, KT_OPT_SKIP_SW);
    // Accepted here, unlike in the previous test, because each device in the block so far can
    // offload.
    ASSERT_EQ(add(block_hdr(11, 1, 1), "ktapi", NLM_F_CREATE, skip), 0) << said();
    ASSERT_EQ(add(block_hdr(11, 2, 1)), 0) << said();
    EXPECT_EQ(blk->offloadcnt, 2u);

    // Set before the bind, since the replay happens within it. A driver's refusal matters for the
    // skip-software filter, which would have no software path to fall back on; for an ordinary
    // filter it would be tolerated.
    drivers[d2].answer = -EIO;
    EXPECT_EQ(root(d2, "ktblk", 0x10000, 11), -EIO);
    EXPECT_EQ(list_count_nodes(&blk->flow_blk.cb_list), 1u) << "only the first device's callback";
    EXPECT_TRUE(list_empty(&drivers[d2].blocks)) << "the driver's record went";
    EXPECT_EQ(blk->lockeddevcnt, 1u);
    EXPECT_EQ(refcount_read(&blk->refcnt), 1);
    // Both filters are still held by the first device. Undoing the failed bind must not take away
    // counts that belong to it.
    EXPECT_EQ(blk->offloadcnt, 2u);
    EXPECT_EQ(unroot(d1), 0);
}

// The requests iproute2's tc sent in the emulator (tools/record-netlink.py)
// replayed in order on a device of the guest's name, the guest's test
// classifier "ktcls" named as this suite's "ktapi" (the same length, so the
// messages keep their layout): each gets the answer the guest gave it, and
// the scenario ends with the default root again.
TEST_F(cls_api_test, recorded_tc_requests_answer_as_in_the_guest)
{
    recorded_requests rec;
    rec.load("tc_requests.nl");
    // Keeps the test from passing on an empty or cut-off recording, for which the loop below would
    // check little or nothing.
    ASSERT_GE(rec.requests.size(), 20u);
    net_device *dev = listed_dev();
    strcpy(dev->name, "ktnet0");
    const u32 default_handle = dev->root_qdisc->handle;
    for (recorded_request &r : rec.requests) {
        // Interface indexes in the recording belong to the guest, so they are translated by name;
        // a name other than ktnet0 becomes 0.
        rec.map_indexes(r, [dev](const std::string &name) { return name == "ktnet0" ? dev->ifindex : 0; });
        // The arrays include their terminating NUL, so a longer name that merely begins with these
        // letters is not rewritten. After a replacement the search goes on behind the copied name.
        static const char guest_kind[] = "ktcls", host_kind[] = "ktapi";
        for (auto at = std::search(r.msg.begin(), r.msg.end(), guest_kind, guest_kind + sizeof guest_kind);
             at != r.msg.end(); at = std::search(at, r.msg.end(), guest_kind, guest_kind + sizeof guest_kind))
            at = std::copy(host_kind, host_kind + sizeof host_kind, at);
        skbuff *skb = recorded_skb(r, &ksk);
        auto *nh = reinterpret_cast<nlmsg_header *>(skb->data);
        // NLM_F_DUMP is made of two bits, and each alone has another meaning in a new-type
        // request, where they stand for replace and exclusive. So the whole mask is compared.
        const bool dump = (nh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
        int (*doit)(skbuff *, nlmsg_header *, netlink_ack_info *) = nullptr;
        int (*dumpit)(skbuff *, netlink_callback *) = nullptr;
        switch (nh->nlmsg_type) {
        case TC_MSG_NEW_QDISC:
            doit = qdisc_modify_request;
            break;
        case TC_MSG_DEL_QDISC:
        case TC_MSG_GET_QDISC:
            doit = qdisc_get_or_delete_request;
            dumpit = qdisc_dump_all;
            break;
        case TC_MSG_NEW_CLASS:
        case TC_MSG_DEL_CLASS:
        case TC_MSG_GET_CLASS:
            doit = qdisc_class_request;
            dumpit = qdisc_classes_dump;
            break;
        case TC_MSG_NEW_FILTER:
            doit = tc_new_tfilter;
            break;
        case TC_MSG_DEL_FILTER:
            doit = tc_del_tfilter;
            break;
        case TC_MSG_GET_FILTER:
            doit = tc_get_tfilter;
            dumpit = tc_dump_tfilter;
            break;
        case TC_MSG_NEW_CHAIN:
        case TC_MSG_DEL_CHAIN:
        case TC_MSG_GET_CHAIN:
            doit = tc_ctl_chain;
            dumpit = tc_dump_chain;
            break;
        }
        int err = -EOPNOTSUPP;
        ack = {};
        if (dump && dumpit) {
            err = recorded_dump(dumpit, skb, &ksk, true);
        } else if (doit) {
            // The filter requests take the configuration lock themselves.
            const bool unlocked = nh->nlmsg_type >= TC_MSG_NEW_FILTER && nh->nlmsg_type <= TC_MSG_GET_FILTER;
            // The three filter types have consecutive numbers, hence the range test. Qdisc, class
            // and chain handlers expect the caller to hold the lock, and taking it around a filter
            // handler would lock it twice.
            if (!unlocked)
                rtnl_lock();
            err = doit(skb, nh, &ack);
            if (!unlocked)
                rtnl_unlock();
        }
        skb->sk = nullptr;
        kfree_skb(skb);
        EXPECT_EQ(err, r.expected) << r.command << (ack.msg ? std::string(": ") + ack.msg : std::string());
    }
    // The last request deleted the root: the device's default is back.
    EXPECT_EQ(dev->root_qdisc->handle, default_handle);
}

} // namespace

namespace {
// A filter message as the attribute calls build it: the model the one-check
// head of tcf_fill_node must match byte for byte, and in what it leaves
// behind when the buffer is too short.
int model_fill(skbuff *skb, tcf_classifier *tp, tcf_block *block, void *fh, u32 portid, u32 seq, u16 flags, int event)
{
    // When not even the headers fit, this returns null and has added nothing, so there is nothing
    // to cancel.
    nlmsg_header *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tc_msg_header), flags);
    if (!nlh)
        return -1;
    auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(nlh));
    *tcm = {};
    tcm->tcm_ifindex = -1;
    tcm->tcm_parent = block->index;
    // The priority is already stored in the upper half of tp->prio, so it is masked and not
    // shifted: 0x00050000 stays as it is and the protocol fills the lower half.
    tcm->tcm_info = TC_H_MAJ(tp->prio) | tp->protocol;
    if (nla_put(skb, TC_ATTR_KIND, (int)strlen(tp->ops->kind) + 1, tp->ops->kind) ||
        nla_put_u32(skb, TC_ATTR_CHAIN, tp->chain->index) ||
        (fh && tp->ops->dump(nullptr, tp, fh, skb, tcm, true) < 0)) {
        // Trims the buffer back to where the message began. A partial message must leave the
        // length as it was, which the test compares as well.
        nlmsg_cancel(skb, nlh);
        return -1;
    }
    nlmsg_end(skb, nlh);
    // The length of the whole buffer, including what was there before the message, not the size of
    // the message alone.
    return (int)skb->len;
}
} // namespace

TEST_F(cls_api_test, filter_message_matches_the_attribute_calls_for_every_kind_length_and_room)
{
    // Static storage starts them zeroed, so just the fields the message uses need setting.
    static tcf_block block;
    block.index = 0x1234;
    static tcf_chain chain;
    chain.index = 0xA0B0C0D;
    kt_filter f{77, 0x55, 0};
    // Kind names of 1 to 15 bytes, each pad length; the bytes past the NUL
    // in the name field are not zero, so the padding must be cleared.
    for (size_t len = 1; len < sizeof(tcf_classifier_ops::kind); len++) {
        tcf_classifier_ops ops = make_kind("", false);
        memset(ops.kind, 'x', sizeof(ops.kind));
        // Builds the name in two passes: for length 3 the field holds aaa, a NUL and then x to its
        // end. Copying padding straight from the field would put an x in the message where the
        // model has zeros.
        memset(ops.kind, 'a', len);
        ops.kind[len] = 0;
        tcf_classifier tp{};
        tp.ops = &ops;
        tp.chain = &chain;
        tp.prio = 0x00050000;
        tp.protocol = cpu_to_be16(0x0800);
        // Bytes for a message with the filter part: 16 for the netlink header and 20 for the
        // family header, then the padded name, the chain and the options. A name of 5 takes 4 + 6
        // = 10, padded to 12, so 64 in all.
        const unsigned int need = 36 + (unsigned int)nla_total_size((int)len + 1) + 8 + 8;
        // Every room from none to more than enough (messages sit on 4-byte
        // boundaries and so does the buffer's end), with and without the
        // kind's own attribute (fh), after what is already in the buffer.
        for (unsigned int room = 0; room <= need + 8; room += 4) {
            for (void *fh : {static_cast<void *>(nullptr), static_cast<void *>(&f)}) {
                skbuff *a = alloc_skb(64 + room, GFP_KERNEL), *b = alloc_skb(64 + room, GFP_KERNEL);
                ASSERT_TRUE(a && b);
                for (skbuff *s : {a, b}) {
                    // Stale bytes where the message goes; then a filler
                    // leaves exactly the room wanted.
                    memset(s->tail, 0xEE, skb_tailroom(s));
                    // The allocation may be larger than asked for, so the filler is worked out
                    // from the actual tail room. Both buffers then have exactly room bytes left.
                    const unsigned int filler = skb_tailroom(s) - room;
                    ASSERT_EQ(filler % 4, 0u);
                    memset(skb_put(s, filler), 0x11, filler);
                }
                // No qdisc is passed, which selects the block form of the header: index -1 and the
                // block's index as parent, just as the model writes them.
                const int got = tcf_fill_node(nullptr, a, &tp, &block, nullptr, 0, fh, 9, 1234, NLM_F_MULTI,
                                              TC_MSG_NEW_FILTER, false, true);
                const int want = model_fill(b, &tp, &block, fh, 9, 1234, NLM_F_MULTI, TC_MSG_NEW_FILTER);
                EXPECT_EQ(got, want) << "kind length " << len << ", room " << room << ", fh " << fh;
                ASSERT_EQ(a->len, b->len) << "kind length " << len << ", room " << room;
                EXPECT_EQ(a->tail, a->data + a->len);
                // Compares the filler as well as the message, so a write before the message start
                // shows too. Stale 0xEE bytes reveal any padding or header field that was not
                // written.
                EXPECT_EQ(0, memcmp(a->data, b->data, a->len)) << "kind length " << len << ", room " << room;
                kfree_skb(a);
                kfree_skb(b);
            }
        }
    }
}
