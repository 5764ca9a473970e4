// Uevents: key limits, the wire message, the unbind stripping, the helper
// request, and synthetic events written to "uevent" files.
#include "kobject/kobject_fixture.h"
#include <morvu/slab.h>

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
