// Uevents as a device manager hears them: a socket of the uevent protocol
// joined to group 1 receives the kernel's events from port 0 in number
// order, and a privileged sender's message is relayed to the listeners
// with the next number appended; refused relays consume a number as well.
#include <morvu/ktest.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/kobject.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include "ktest_uevent.h"
#include <net/sock.h>

namespace {

void release_nothing(kobject *) {}

constexpr kobject_type_ops static_obj_type = {
    .release = release_nothing,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

constinit kset *ev_set = nullptr;
kobject ev_obj;

bool ev_object()
{
    if (ev_set)
        return true;
    ev_set = kset_create_and_add("kt_uevent", nullptr, nullptr);
    if (!ev_set)
        return false;
    ev_obj.kset = ev_set;
    return kobject_init_and_add(&ev_obj, &static_obj_type, nullptr, "dev0") == 0;
}

// Sends one netlink message (of the first non-control type: the receive
// loop acknowledges control types unread) with the payload to the kernel's
// uevent socket, asking for an acknowledgement; the acknowledgement's
// error (and its text, with extended acknowledgements, into text).
int relay(socket *so, const void *payload, size_t len, char *text = nullptr, size_t text_size = 0)
{
    static u8 req[2400];
    static u8 ack[2600];
    if (len + sizeof(nlmsg_header) > sizeof req)
        return -E2BIG;
    nlmsg_header *nlh = reinterpret_cast<nlmsg_header *>(req);
    *nlh = {};
    nlh->nlmsg_len = (u32)(sizeof(nlmsg_header) + len);
    nlh->nlmsg_type = NLMSG_MIN_TYPE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = 7;
    memcpy(req + sizeof(nlmsg_header), payload, len);
    sockaddr_netlink to = {AF_NETLINK, 0, 0, 0};
    kvec v = {req, nlh->nlmsg_len};
    msg_header m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    int sent = kernel_sendmsg(so, &m, &v, 1, nlh->nlmsg_len);
    if (sent < 0)
        return sent;
    kvec r = {ack, sizeof ack};
    msg_header rm{};
    int n = kernel_recvmsg(so, &rm, &r, 1, sizeof ack, MSG_DONTWAIT_FLAG);
    if (n < (int)(sizeof(nlmsg_header) + sizeof(s32)))
        return -ENOMSG;
    const nlmsg_header *a = reinterpret_cast<const nlmsg_header *>(ack);
    if (a->nlmsg_type != NLMSG_ERROR)
        return -EBADMSG;
    s32 err;
    memcpy(&err, ack + sizeof(nlmsg_header), sizeof err);
    if (text && text_size) {
        // With capped acknowledgements the attributes follow the error and
        // the request's header.
        text[0] = '\0';
        for (int off = (int)(sizeof(nlmsg_header) + sizeof(nlmsg_error_payload)); off + 4 <= n;) {
            const netlink_attribute *at = reinterpret_cast<const netlink_attribute *>(ack + off);
            if (at->len < 4 || off + at->len > n)
                break;
            if (at->type == NLMSGERR_ATTR_MSG) {
                (void)strscpy(text, reinterpret_cast<const char *>(at) + 4, text_size);
                break;
            }
            off += NLA_ALIGN(at->len);
        }
    }
    return err;
}

int set_flag(socket *so, int opt)
{
    int one = 1;
    return so->ops->setsockopt(so, SOL_NETLINK, opt, sockopt_kernel(&one), sizeof one);
}

constinit ktest::uevent_listener heard;
constinit ktest::uevent_listener sender;

} // namespace

KTEST(uevent, listener_hears_events_from_port_zero_in_number_order)
{
    KT_EXPECT(ev_object());
    KT_EXPECT(heard.open());
    if (!ev_set || !heard.sock())
        return;
    const u64 seq = uevent_sequence_number;
    char extra[] = "KT_KEY=1";
    char *envp[] = {extra, nullptr};
    KT_EXPECT_EQ(kobject_uevent_env(&ev_obj, KOBJ_CHANGE, envp), 0);
    KT_EXPECT_EQ(kobject_uevent(&ev_obj, KOBJ_ONLINE), 0);

    static char msg[2304];
    char want[32];
    sockaddr_netlink from = {};
    int len = heard.next(msg, sizeof msg, &from);
    KT_EXPECT(len > 0);
    KT_EXPECT_EQ(from.nl_pid, 0u);
    KT_EXPECT_EQ(from.nl_groups, 1u);
    KT_EXPECT_STREQ(msg, "change@/kt_uevent/dev0");
    KT_EXPECT(ktest::uevent_listener::has(msg, len, "ACTION=change"));
    KT_EXPECT(ktest::uevent_listener::has(msg, len, "DEVPATH=/kt_uevent/dev0"));
    KT_EXPECT(ktest::uevent_listener::has(msg, len, "SUBSYSTEM=kt_uevent"));
    KT_EXPECT(ktest::uevent_listener::has(msg, len, "KT_KEY=1"));
    snprintf(want, sizeof want, "SEQNUM=%llu", (unsigned long long)(seq + 1));
    KT_EXPECT(ktest::uevent_listener::has(msg, len, want));
    KT_EXPECT_EQ(msg[len - 1], '\0');

    len = heard.next(msg, sizeof msg);
    KT_EXPECT(len > 0);
    KT_EXPECT_STREQ(msg, "online@/kt_uevent/dev0");
    snprintf(want, sizeof want, "SEQNUM=%llu", (unsigned long long)(seq + 2));
    KT_EXPECT(ktest::uevent_listener::has(msg, len, want));
    KT_EXPECT_EQ(heard.next(msg, sizeof msg), 0);

    // A suppressed object's event reaches no one.
    ev_obj.uevent_suppress = 1;
    KT_EXPECT_EQ(kobject_uevent(&ev_obj, KOBJ_CHANGE), 0);
    ev_obj.uevent_suppress = 0;
    KT_EXPECT_EQ(heard.drain(), 0u);
    heard.close();
}

KTEST(uevent, privileged_sender_is_relayed_with_the_next_number)
{
    KT_EXPECT(heard.open());
    KT_EXPECT(sender.open(false));
    if (!heard.sock() || !sender.sock())
        return;
    KT_EXPECT_EQ(set_flag(sender.sock(), NETLINK_EXT_ACK), 0);
    KT_EXPECT_EQ(set_flag(sender.sock(), NETLINK_CAP_ACK), 0);

    static const char event[] = "add@/kt/relayed\0ACTION=add\0DEVPATH=/kt/relayed";
    const u64 seq = uevent_sequence_number;
    KT_EXPECT_EQ(relay(sender.sock(), event, sizeof event), 0);
    static char msg[2304];
    sockaddr_netlink from = {};
    int len = heard.next(msg, sizeof msg, &from);
    char want[32];
    int keylen = snprintf(want, sizeof want, "SEQNUM=%llu", (unsigned long long)(seq + 1)) + 1;
    KT_EXPECT_EQ(len, (int)sizeof event + keylen);
    KT_EXPECT(memcmp(msg, event, sizeof event) == 0);
    KT_EXPECT_STREQ(msg + sizeof event, want);
    KT_EXPECT_EQ(from.nl_pid, 0u);
    KT_EXPECT_EQ(from.nl_groups, 1u);

    // Refusals: no payload, too big with the key (the number is used up all
    // the same), and a sender without the administration capability.
    char text[64];
    KT_EXPECT_EQ(relay(sender.sock(), "", 0), -EINVAL);
    // The key with its NUL one byte past 2048, then ending right at it.
    static char big[2048];
    memset(big, 'k', sizeof big);
    const u64 before_big = uevent_sequence_number;
    size_t keylen_next = (size_t)snprintf(want, sizeof want, "SEQNUM=%llu", (unsigned long long)(before_big + 1)) + 1;
    KT_EXPECT_EQ(relay(sender.sock(), big, 2048 - keylen_next + 1, text, sizeof text), -EINVAL);
    KT_EXPECT_STREQ(text, "uevent message too big");
    KT_EXPECT_EQ(uevent_sequence_number, before_big + 1);
    keylen_next = (size_t)snprintf(want, sizeof want, "SEQNUM=%llu", (unsigned long long)(before_big + 2)) + 1;
    KT_EXPECT_EQ(relay(sender.sock(), big, 2048 - keylen_next), 0);
    len = heard.next(msg, sizeof msg);
    KT_EXPECT_EQ(len, 2048);
    KT_EXPECT_STREQ(msg + 2048 - keylen_next, want);
    KT_EXPECT_EQ(heard.drain(), 0u);

    credentials *c = prepare_creds();
    KT_EXPECT(c != nullptr);
    if (!c)
        return;
    cap_lower(c->cap_effective, CAP_SYS_ADMIN);
    const credentials *old = override_creds(c);
    KT_EXPECT_EQ(relay(sender.sock(), event, sizeof event, text, sizeof text), -EPERM);
    revert_creds(old);
    put_cred(c);
    KT_EXPECT_STREQ(text, "missing CAP_SYS_ADMIN capability");
    KT_EXPECT_EQ(heard.drain(), 0u);
    sender.close();
    heard.close();
}
