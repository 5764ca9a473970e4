// Filter extensions over two test action kinds, a police-like one named
// "police" and a header-edit-like one of kind id 7 whose options give its
// key count; and qevents bound to a shared block.
#include "qdisc_test.h"
#include <net/cls_exts.h>
#include <net/net_namespace.h>

namespace {

enum { OPT_A = 1, OPT_POLICE = 2 }; // the test classifier's option types
enum { KOPT_VALUE = 1 };            // a kind's own option: a u32

struct kind_env {
    tcf_action_kind_ops ops;
    pernet_ops net_ops;
    unsigned int id;
};
kind_env police_kind, edit_kind;

template <kind_env *K> tcf_action_net *tn_of(net_namespace *net)
{
    return static_cast<tcf_action_net *>(net_generic(net, K->id));
}
template <kind_env *K>
int k_init(net_namespace *net, const netlink_attribute *nla, const netlink_attribute *est, tcf_action **a, bool,
           bool bind, bool, tcf_classifier *, u32 flags, netlink_ack_info *)
{
    u32 value = 0;
    if (nla) {
        const netlink_attribute *tb[2];
        if (nla_parse_deprecated(tb, 1, static_cast<const netlink_attribute *>(nla_data(nla)), nla_len(nla), nullptr,
                                 nullptr) < 0)
            return -EINVAL;
        if (tb[KOPT_VALUE])
            value = nla_get_u32(tb[KOPT_VALUE]);
    }
    u32 index = 0;
    int ret = tcf_idr_check_alloc(tn_of<K>(net), &index, a, bind);
    if (ret)
        return ret < 0 ? ret : 0;
    ret = tcf_idr_create_from_flags(tn_of<K>(net), index, est, a, &K->ops, bind, flags);
    if (ret) {
        tcf_idr_cleanup(tn_of<K>(net), index);
        return ret;
    }
    tcf_action_priv<tcf_header_edit_params>(*a)->nkeys = (u8)value;
    return 1;
}
template <kind_env *K> int k_dump(skbuff *skb, tcf_action *a, int, int)
{
    return nla_put_u32(skb, KOPT_VALUE, tcf_action_priv<tcf_header_edit_params>(a)->nkeys) ? -1 : (int)skb->len;
}
template <kind_env *K> int k_lookup(net_namespace *net, tcf_action **a, u32 index)
{
    return tcf_idr_search(tn_of<K>(net), a, index);
}
int k_act(skbuff *, const tcf_action *, tcf_classify_result *) { return TC_ACT_PIPE; }
template <kind_env *K>
int k_walk(net_namespace *net, skbuff *skb, netlink_dump_context *cb, int type, const tcf_action_kind_ops *ops,
           netlink_ack_info *ack)
{
    return tcf_generic_walker(tn_of<K>(net), skb, cb, type, ops, ack);
}
template <kind_env *K> int k_net_init(net_namespace *net) { return tcf_idrinfo_init(tn_of<K>(net), &K->ops, net); }
template <kind_env *K> void k_net_exit(net_namespace *net) { tcf_idrinfo_destroy(&K->ops, tn_of<K>(net)->idrinfo); }

template <kind_env *K> void set_up(const char *name, u32 kind_id)
{
    K->ops = {};
    strcpy(K->ops.kind, name);
    K->ops.id = kind_id;
    K->ops.size = sizeof(tcf_action) + sizeof(tcf_header_edit_params);
    K->ops.act = k_act;
    K->ops.dump = k_dump<K>;
    K->ops.init = k_init<K>;
    K->ops.lookup = k_lookup<K>;
    K->ops.walk = k_walk<K>;
    K->net_ops = {};
    K->net_ops.init = k_net_init<K>;
    K->net_ops.exit = k_net_exit<K>;
    K->net_ops.id = &K->id;
    K->net_ops.size = sizeof(tcf_action_net);
    EXPECT_EQ(tcf_register_action(&K->ops, &K->net_ops), 0);
}

struct cls_exts_test : qdisc_env {
    tcf_exts exts{};
    std::vector<u8> attrs; // the classifier's options as a flat list

    void SetUp() override
    {
        qdisc_env::SetUp();
        set_up<&police_kind>("police", 2);
        set_up<&edit_kind>("kedit", TCA_ID_HEADER_EDIT);
        ASSERT_EQ(tcf_exts_init(&exts, &init_net, OPT_A, OPT_POLICE), 0);
    }
    void TearDown() override
    {
        rtnl_lock();
        tcf_exts_destroy(&exts);
        rtnl_unlock();
        EXPECT_EQ(tcf_unregister_action(&edit_kind.ops, &edit_kind.net_ops), 0);
        EXPECT_EQ(tcf_unregister_action(&police_kind.ops, &police_kind.net_ops), 0);
        qdisc_env::TearDown();
    }

    size_t begin(int type)
    {
        const size_t at = attrs.size();
        netlink_attribute a = {NLA_HDRLEN, (u16)type};
        attrs.resize(at + 4);
        memcpy(attrs.data() + at, &a, 4);
        return at;
    }
    void end(size_t at) { reinterpret_cast<netlink_attribute *>(attrs.data() + at)->len = (u16)(attrs.size() - at); }
    void put_u32(int type, u32 v)
    {
        const size_t at = begin(type);
        attrs.resize(attrs.size() + 4);
        memcpy(attrs.data() + at + 4, &v, 4);
        end(at);
    }
    void put_str(int type, const char *s)
    {
        const size_t at = begin(type);
        const size_t n = strlen(s) + 1;
        attrs.resize(attrs.size() + NLA_ALIGN((int)n));
        memcpy(attrs.data() + at + 4, s, n);
        end(at);
        reinterpret_cast<netlink_attribute *>(attrs.data() + at)->len = (u16)(4 + n);
    }
    // One list member of kind "kedit" with the value as its key count.
    void member(int slot, u32 keys)
    {
        const size_t m = begin(slot);
        put_str(TCA_ACT_KIND, "kedit");
        const size_t o = begin(TCA_ACT_OPTIONS);
        put_u32(KOPT_VALUE, keys);
        end(o);
        end(m);
    }
    int validate()
    {
        const netlink_attribute *tb[3] = {};
        EXPECT_EQ(nla_parse_deprecated(tb, 2, reinterpret_cast<const netlink_attribute *>(attrs.data()),
                                       (int)attrs.size(), nullptr, nullptr),
                  0);
        rtnl_lock();
        const int err = tcf_exts_validate(&init_net, nullptr, tb, nullptr, &exts, false, true, nullptr);
        rtnl_unlock();
        return err;
    }
};

TEST_F(cls_exts_test, police_and_an_action_list_give_only_the_police_action)
{
    const size_t p = begin(OPT_POLICE);
    put_u32(KOPT_VALUE, 9);
    end(p);
    const size_t l = begin(OPT_A);
    member(1, 4);
    end(l);
    ASSERT_EQ(validate(), 0);
    ASSERT_EQ(exts.nr_actions, 1);
    EXPECT_EQ(exts.type, TCA_OLD_COMPAT);
    EXPECT_STREQ(exts.actions[0]->ops->kind, "police");
    EXPECT_EQ(exts.actions[0]->type, TCA_OLD_COMPAT);
    EXPECT_EQ(atomic_read(&exts.actions[0]->tcfa_bindcnt), 1);
    EXPECT_EQ(tcf_exts_num_actions(&exts), 1u);

    // The old form: the kind's own attribute straight inside the nest.
    skbuff *msg = alloc_skb(512, GFP_KERNEL);
    ASSERT_EQ(tcf_exts_dump(msg, &exts), 0);
    auto *nest = reinterpret_cast<const netlink_attribute *>(msg->data);
    EXPECT_EQ(nla_type(nest), OPT_POLICE);
    auto inner = nest_attrs(nest);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(nla_type(inner[0]), KOPT_VALUE);
    EXPECT_EQ(nla_get_u32(inner[0]), 9u);
    kfree_skb(msg);
}

TEST_F(cls_exts_test, header_edit_counts_its_keys_and_lists_dump_numbered_from_one)
{
    EXPECT_EQ(tcf_exts_num_actions(&exts), 0u);
    const size_t l = begin(OPT_A);
    member(1, 4);
    member(2, 0);
    end(l);
    ASSERT_EQ(validate(), 0);
    ASSERT_EQ(exts.nr_actions, 2);
    EXPECT_EQ(tcf_exts_num_actions(&exts), 4u) << "a 4-key edit and a 0-key edit";
    tcf_classify_result res{};
    skbuff pkt{};
    EXPECT_EQ(tcf_exts_exec(&pkt, &exts, &res), TC_ACT_PIPE);

    skbuff *msg = alloc_skb(1024, GFP_KERNEL);
    ASSERT_EQ(tcf_exts_dump(msg, &exts), 0);
    auto *nest = reinterpret_cast<const netlink_attribute *>(msg->data);
    EXPECT_EQ(nla_type(nest), OPT_A);
    auto members = nest_attrs(nest);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(nla_type(members[0]), 1);
    EXPECT_EQ(nla_type(members[1]), 2);
    // A buffer too small leaves nothing behind.
    skbuff *tiny = alloc_skb(64, GFP_KERNEL);
    const unsigned int before = tiny->len;
    EXPECT_EQ(tcf_exts_dump(tiny, &exts), -1);
    EXPECT_EQ(tiny->len, before);
    kfree_skb(tiny);
    kfree_skb(msg);

    // A change hands the actions over and releases the old ones.
    tcf_exts other{};
    ASSERT_EQ(tcf_exts_init(&other, &init_net, OPT_A, OPT_POLICE), 0);
    tcf_action *kept = exts.actions[0];
    rtnl_lock();
    tcf_exts_change(&other, &exts);
    rtnl_unlock();
    EXPECT_EQ(other.actions[0], kept);
    exts = other;
}

struct qevent_test : qdisc_env {};

TEST_F(qevent_test, empty_chain_returns_every_packet_and_block_changes_are_refused)
{
    net_device *dev = make_dev();
    dev_qdisc_init_noop(dev);
    Qdisc *q = make(dev, &pfifo_qdisc_ops);
    tcf_qevent qe{};
    netlink_ack_info ack;
    u32 zero = 0, seven = 7, eight = 8;
    std::vector<u8> a0 = le_attr({8, 0, 1, 0, 0, 0, 0, 0}, true), a7, a8;
    memcpy(a0.data() + 4, &zero, 4);
    a7 = a0;
    memcpy(a7.data() + 4, &seven, 4);
    a8 = a0;
    memcpy(a8.data() + 4, &eight, 4);
    auto *attr0 = reinterpret_cast<const netlink_attribute *>(a0.data());
    auto *attr7 = reinterpret_cast<const netlink_attribute *>(a7.data());
    auto *attr8 = reinterpret_cast<const netlink_attribute *>(a8.data());

    EXPECT_EQ(tcf_qevent_validate_change(&qe, attr7, &ack), -EINVAL) << "none configured yet";
    EXPECT_STREQ(ack.msg, "Change of blocks is not supported");
    rtnl_lock();
    EXPECT_EQ(tcf_qevent_init(&qe, q, TCF_BINDER_UNSPEC, nullptr, &ack), 0);
    ack = {};
    EXPECT_EQ(tcf_qevent_init(&qe, q, TCF_BINDER_UNSPEC, attr0, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "Block number may not be zero");
    ASSERT_EQ(tcf_qevent_init(&qe, q, TCF_BINDER_UNSPEC, attr7, &ack), 0);
    rtnl_unlock();
    EXPECT_EQ(qe.block->index, 7u);
    EXPECT_EQ(tcf_qevent_validate_change(&qe, attr7, &ack), 0);
    ack = {};
    EXPECT_EQ(tcf_qevent_validate_change(&qe, attr8, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "Change of blocks is not supported");

    for (int i = 0; i < 3; i++) {
        skbuff *to_free = nullptr;
        int ret = 12345;
        skbuff *skb = pkt(60);
        EXPECT_EQ(tcf_qevent_handle(&qe, q, skb, &to_free, &ret), skb);
        EXPECT_EQ(ret, 12345);
        EXPECT_EQ(to_free, nullptr);
        kfree_skb(skb);
    }
    skbuff *msg = alloc_skb(64, GFP_KERNEL);
    EXPECT_EQ(tcf_qevent_dump(msg, 3, &qe), 0);
    EXPECT_EQ(nla_get_u32(reinterpret_cast<const netlink_attribute *>(msg->data)), 7u);
    kfree_skb(msg);
    rtnl_lock();
    tcf_qevent_destroy(&qe, q);
    rtnl_unlock();
}

} // namespace
