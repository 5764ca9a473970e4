// Uevents: key limits, the wire message, the unbind stripping, the helper
// request, and synthetic events written to "uevent" files.
#include <algorithm>
#include "kobject/kobject_fixture.h"
#include <morvu/slab.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/nsproxy.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include "seam/seam_workqueue.h"

namespace {
int drop_filtered(kset *, kobject *kobj) { return strcmp(kobject_name(kobj), "filtered"); }
int add_modalias(kset *, kobject *, uevent_env *env)
{
    if (add_uevent_var(env, "MODALIAS=of:Nfoo"))
        return -ENOMEM;
    if (add_uevent_var(env, "KEEP=1"))
        return -ENOMEM;
    return add_uevent_var(env, "MODALIAS=platform:foo");
}
constexpr kset_event_ops test_event_ops = {
    .filter = drop_filtered,
    .name = nullptr,
    .uevent = add_modalias,
};

struct uevent_fixture : ::testing::Test {
    kset *set = nullptr;
    test_obj *obj = nullptr;
    char saved_helper[UEVENT_HELPER_PATH_LEN];
    void SetUp() override
    {
        uevent_host_start();
        memcpy(saved_helper, uevent_helper_path, sizeof(saved_helper));
        uevent_helper_path[0] = '\0';
        set = kset_create_and_add("ev_test", &test_event_ops, nullptr);
        ASSERT_NE(set, nullptr);
        obj = new_obj(1);
        obj->kobj.kset = set;
        ASSERT_EQ(kobject_add(&obj->kobj, nullptr, "dev0"), 0);
        seam_log_clear();
    }
    void TearDown() override
    {
        kobject_put(&obj->kobj);
        kset_unregister(set);
        memcpy(uevent_helper_path, saved_helper, sizeof(saved_helper));
    }
    std::vector<std::string> keys_after(unsigned long total)
    {
        EXPECT_EQ(uevent_total(), total + 1);
        return event();
    }
};
} // namespace

TEST(add_uevent_var, sixty_four_keys_and_the_last_byte)
{
    auto *env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
    seam_log_clear();
    for (int i = 0; i < UEVENT_NUM_ENVP; i++)
        ASSERT_EQ(add_uevent_var(env, "K%d=%d", i, i), 0);
    EXPECT_EQ(add_uevent_var(env, "ONE=MORE"), -ENOMEM);
    EXPECT_TRUE(log_has("add_uevent_var: too many keys"));
    EXPECT_EQ(env->envp_idx, UEVENT_NUM_ENVP);

    // A key whose terminator lands on the buffer's last byte fits; one byte
    // more does not, and leaves nothing behind.
    memset(env, 0, sizeof(*env));
    std::string fill(UEVENT_BUFFER_SIZE - 100 - 1, 'x');
    ASSERT_EQ(add_uevent_var(env, "%s", fill.c_str()), 0);
    std::string longer(99 + 1, 'y'), exact(99, 'z');
    seam_log_clear();
    EXPECT_EQ(add_uevent_var(env, "%s", longer.c_str()), -ENOMEM);
    EXPECT_TRUE(log_has("add_uevent_var: buffer size too small"));
    EXPECT_EQ(env->buflen, UEVENT_BUFFER_SIZE - 100);
    EXPECT_EQ(env->envp_idx, 1);
    ASSERT_EQ(add_uevent_var(env, "%s", exact.c_str()), 0);
    EXPECT_EQ(env->buflen, UEVENT_BUFFER_SIZE);
    EXPECT_EQ(env->buf[UEVENT_BUFFER_SIZE - 1], '\0');
    EXPECT_EQ(add_uevent_var(env, "%s", ""), -ENOMEM) << "a full buffer has no room even for an empty key";
    kfree(env);
}

TEST_F(uevent_fixture, wire_message_carries_header_keys_and_sequence)
{
    unsigned long total = uevent_total();
    u64 seq = uevent_sequence_number;
    char extra[] = "EXTRA=yes";
    char *envp[] = {extra, nullptr};
    ASSERT_EQ(kobject_uevent_env(&obj->kobj, KOBJ_CHANGE, envp), 0);
    std::vector<std::string> want = {"change@/ev_test/dev0", "ACTION=change", "DEVPATH=/ev_test/dev0",
                                     "SUBSYSTEM=ev_test", "EXTRA=yes", "MODALIAS=of:Nfoo", "KEEP=1",
                                     "MODALIAS=platform:foo", "SEQNUM=" + std::to_string(seq + 1)};
    EXPECT_EQ(keys_after(total), want);
    EXPECT_EQ(uevent_next_seqnum(), seq + 2);
}

TEST_F(uevent_fixture, unbind_strips_every_modalias_and_keeps_the_order)
{
    unsigned long total = uevent_total();
    ASSERT_EQ(kobject_uevent(&obj->kobj, KOBJ_UNBIND), 0);
    std::vector<std::string> keys = keys_after(total);
    ASSERT_EQ(keys.size(), 6u);
    EXPECT_EQ(keys[0], "unbind@/ev_test/dev0");
    EXPECT_EQ(keys[3], "SUBSYSTEM=ev_test");
    EXPECT_EQ(keys[4], "KEEP=1");
    EXPECT_EQ(keys[5].substr(0, 7), "SEQNUM=");
}

TEST_F(uevent_fixture, dropped_events_are_not_errors_and_a_setless_chain_is)
{
    unsigned long total = uevent_total();
    test_obj *f = new_obj(2);
    f->kobj.kset = set;
    ASSERT_EQ(kobject_add(&f->kobj, nullptr, "filtered"), 0);
    EXPECT_EQ(kobject_uevent(&f->kobj, KOBJ_ADD), 0);
    obj->kobj.uevent_suppress = 1;
    EXPECT_EQ(kobject_uevent(&obj->kobj, KOBJ_ADD), 0);
    obj->kobj.uevent_suppress = 0;
    EXPECT_EQ(uevent_total(), total);
    EXPECT_FALSE(f->kobj.state_add_uevent_sent);
    kobject_put(&f->kobj);

    kobject lone = {};
    kobject_init(&lone, &test_obj_type);
    lone.name = "lone";
    EXPECT_EQ(kobject_uevent(&lone, KOBJ_REMOVE), -EINVAL);
    EXPECT_TRUE(lone.state_remove_uevent_sent);
}

TEST_F(uevent_fixture, helper_gets_the_subsystem_and_home_and_path_keys)
{
    unsigned long total = uevent_total();
    unsigned int started = seam_umh_started();
    ASSERT_EQ(kobject_uevent(&obj->kobj, KOBJ_ONLINE), 0);
    EXPECT_EQ(seam_umh_started(), started) << "empty path: no program";

    strcpy(uevent_helper_path, "/sbin/hotplug");
    ASSERT_EQ(kobject_uevent(&obj->kobj, KOBJ_OFFLINE), 0);
    EXPECT_EQ(seam_umh_started(), started + 1);
    std::string req = seam_umh_last_request();
    EXPECT_EQ(req.substr(0, req.find("\n\n")), "/sbin/hotplug\nev_test");
    EXPECT_NE(req.find("\nACTION=offline\n"), std::string::npos);
    EXPECT_NE(req.find("\nHOME=/\nPATH=/sbin:/bin:/usr/sbin:/usr/bin\n"), std::string::npos);
    std::vector<std::string> keys = keys_after(total + 1);
    for (const std::string &k : keys)
        EXPECT_NE(k.substr(0, 5), "HOME=") << "helper keys stay out of the broadcast";
}

TEST_F(uevent_fixture, synthetic_events_parse_action_uuid_and_pairs)
{
    static const char uuid[] = "12345678-9abc-def0-1234-56789abcdef0";
    const std::string u = uuid;
    struct {
        std::string text;
        int result;
        std::vector<std::string> keys; // after SUBSYSTEM, before the MODALIAS keys
        const char *reason;
    } cases[] = {
        {"add\n", 0, {"SYNTH_UUID=0"}, nullptr},
        {std::string("remove\0", 7), 0, {"SYNTH_UUID=0"}, nullptr},
        {"change " + u + " A=1", 0, {"SYNTH_UUID=" + u, "SYNTH_ARG_A=1"}, nullptr},
        {"change " + u + " key1=v1 K2=x\n", 0, {"SYNTH_UUID=" + u, "SYNTH_ARG_key1=v1", "SYNTH_ARG_K2=x"}, nullptr},
        {"ad", -EINVAL, {}, "unknown uevent action string"},
        {"addd", -EINVAL, {}, "unknown uevent action string"},
        {"", -EINVAL, {}, "unknown uevent action string"},
        {"change " + u.substr(0, 35), -EINVAL, {}, "incorrect uevent action arguments"},
        {"change " + u + " A=", -EINVAL, {}, "incorrect uevent action arguments"},
        {"change " + u + " =1", -EINVAL, {}, "incorrect uevent action arguments"},
        {"change " + u + "  A=1", -EINVAL, {}, "incorrect uevent action arguments"},
        {"change " + u + " A-1", -EINVAL, {}, "incorrect uevent action arguments"},
        {"change " + u + "x", -EINVAL, {}, "incorrect uevent action arguments"},
        {"change ", -EINVAL, {}, "incorrect uevent action arguments"},
    };
    for (auto &c : cases) {
        seam_log_clear();
        unsigned long total = uevent_total();
        EXPECT_EQ(kobject_synthetic_uevent(&obj->kobj, c.text.data(), c.text.size()), c.result) << c.text;
        if (c.result) {
            EXPECT_EQ(uevent_total(), total) << c.text;
            EXPECT_TRUE(log_has((std::string("synth uevent: /ev_test/dev0: ") + c.reason + "\n").c_str()))
                << c.text << ": " << seam_log();
            continue;
        }
        std::vector<std::string> keys = keys_after(total);
        std::vector<std::string> got(keys.begin() + 4, keys.begin() + 4 + c.keys.size());
        EXPECT_EQ(got, c.keys) << c.text;
    }
}

namespace {
// An object tagged with a network namespace, below a parent whose children
// are of the network kind.
struct net_tagged_obj {
    kobject kobj;
    const net_namespace *net;
};
const void *sock_net_tag(sock *sk) { return sock_net(sk); }
constexpr kobj_ns_type_ops tag_net_ops = {
    .type = KOBJ_NS_TYPE_NET,
    .current_may_mount = nullptr,
    .grab_current_ns = nullptr,
    .netlink_ns = sock_net_tag,
    .initial_ns = nullptr,
    .drop_ns = nullptr,
};
void release_nothing(kobject *) {}
const kobj_ns_type_ops *children_are_net(kobject *) { return &tag_net_ops; }
const void *tag_of(kobject *k) { return container_of(k, net_tagged_obj, kobj)->net; }
constexpr kobject_type_ops tag_parent_type = {
    .release = release_nothing,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = children_are_net,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};
constexpr kobject_type_ops tagged_type = {
    .release = release_nothing,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = tag_of,
    .get_ownership = nullptr,
};

// A user namespace below the initial one, root mapped to uid/gid (none
// when 0).
void child_user_ns(user_namespace *ns, u32 root_uid, u32 root_gid)
{
    ns->parent = &init_user_ns;
    ns->level = 1;
    atomic_set(&ns->count, 2); // never the last reference here
    for (int &m : ns->ucount_max)
        m = 8;
    if (root_uid)
        ns->uid_map = {1, {{{0, root_uid, 1000}}}};
    if (root_gid)
        ns->gid_map = {1, {{{0, root_gid, 1000}}}};
}

// The namespaces the deliveries since total went to.
std::vector<const net_namespace *> delivered_since(unsigned long total)
{
    std::vector<const net_namespace *> nets;
    for (unsigned int n = 0; n < seam_uevent_delivery_total() - total; n++) {
        const seam_uevent_delivery *d = seam_uevent_delivery_at(n);
        EXPECT_NE(d, nullptr) << "more deliveries than the recorder keeps";
        if (!d)
            break;
        nets.push_back(d->net);
    }
    return nets;
}
bool has(const std::vector<const net_namespace *> &v, const net_namespace *net)
{
    return std::find(v.begin(), v.end(), net) != v.end();
}
} // namespace

TEST_F(uevent_fixture, namespace_sockets_hear_their_own_events_and_the_initial_owners_hear_the_rest)
{
    init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 64;
    user_namespace mapped{}, unmapped{};
    child_user_ns(&mapped, 100000, 200000);
    child_user_ns(&unmapped, 0, 0);
    net_namespace *a = net_namespace_copy(CLONE_NEWNET, &init_user_ns, &init_net);
    net_namespace *b = net_namespace_copy(CLONE_NEWNET, &mapped, &init_net);
    net_namespace *c = net_namespace_copy(CLONE_NEWNET, &unmapped, &init_net);
    ASSERT_FALSE(IS_ERR(a) || IS_ERR(b) || IS_ERR(c));
    ASSERT_TRUE(a->uevent_sock && b->uevent_sock && c->uevent_sock);

    // An untagged event reaches the sockets of namespaces the initial user
    // namespace owns, with root's ids.
    unsigned long total = seam_uevent_delivery_total();
    ASSERT_EQ(kobject_uevent(&obj->kobj, KOBJ_CHANGE), 0);
    std::vector<const net_namespace *> nets = delivered_since(total);
    EXPECT_TRUE(has(nets, &init_net));
    EXPECT_TRUE(has(nets, a));
    EXPECT_FALSE(has(nets, b));
    EXPECT_FALSE(has(nets, c));
    for (unsigned int n = 0; n < nets.size(); n++) {
        EXPECT_EQ(seam_uevent_delivery_at(n)->uid, 0u);
        EXPECT_EQ(seam_uevent_delivery_at(n)->gid, 0u);
    }

    // A tagged event goes to its namespace's socket only, as the owner's
    // root where the owner maps one.
    kobject parent = {};
    kobject_init(&parent, &tag_parent_type);
    ASSERT_EQ(kobject_set_name(&parent, "%s", "netroot"), 0);
    net_tagged_obj dev = {};
    kobject_init(&dev.kobj, &tagged_type);
    ASSERT_EQ(kobject_set_name(&dev.kobj, "%s", "tagged"), 0);
    dev.kobj.parent = &parent;
    dev.kobj.kset = set;
    struct {
        const net_namespace *net;
        u32 uid, gid;
    } rows[] = {{b, 100000, 200000}, {c, 0, 0}, {a, 0, 0}};
    for (const auto &r : rows) {
        dev.net = r.net;
        total = seam_uevent_delivery_total();
        const unsigned long init_heard = uevent_total();
        ASSERT_EQ(kobject_uevent(&dev.kobj, KOBJ_CHANGE), 0);
        ASSERT_EQ(seam_uevent_delivery_total(), total + 1);
        const seam_uevent_delivery *d = seam_uevent_delivery_at(0);
        EXPECT_EQ(d->net, r.net);
        EXPECT_EQ(d->uid, r.uid);
        EXPECT_EQ(d->gid, r.gid);
        EXPECT_EQ(uevent_total(), init_heard) << "not on the initial namespace's socket";
    }

    // A namespace that exits is taken off the list.
    put_net(a);
    EXPECT_GE(seam_workqueue_run(), 1u);
    total = seam_uevent_delivery_total();
    ASSERT_EQ(kobject_uevent(&obj->kobj, KOBJ_CHANGE), 0);
    nets = delivered_since(total);
    EXPECT_TRUE(has(nets, &init_net));
    EXPECT_FALSE(has(nets, a));
    put_net(b);
    put_net(c);
    EXPECT_GE(seam_workqueue_run(), 1u);
    EXPECT_EQ(atomic_read(&mapped.count), 2);
    kobject_put(&dev.kobj);
    kobject_put(&parent);
}
