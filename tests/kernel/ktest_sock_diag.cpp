// Socket diagnostics on the machine: handler registration limits, request
// dispatch by family, the cookie wildcard and the filter attribute.
#include <morvu/ktest.h>
#include <net/sock_diag.h>
#include <net/sock.h>
#include <net/sock_filter.h>
#include <net/filter_classic.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include "ktest_assert.h"

namespace {

// Checks the socket diagnostics layer from inside the kernel with requests and structures built by
// hand. One case registers a family handler and sends messages through a shared request builder; a
// counter raised by the handler's dump shows which of them got that far. The other fills in a
// zeroed sock and reads back the cookie and the attributes written for it into a buffer.
int dumps;
int kt_dump(skbuff *, nlmsg_header *)
{
    dumps++;
    return 0;
}

constexpr sock_diag_family_ops kt_inet = {.family = 2, .dump = kt_dump, .get_info = nullptr, .destroy = nullptr};
constexpr sock_diag_family_ops kt_inet_twin = {.family = 2, .dump = kt_dump, .get_info = nullptr, .destroy = nullptr};
// Family 45 is refused at registration and in requests alike, while 44 gives -ENOENT: 44 is in
// range but has no handler here.
constexpr sock_diag_family_ops kt_too_far = {.family = 45, .dump = kt_dump, .get_info = nullptr, .destroy = nullptr};

// A request of type with payload bytes (family first).
int kt_request(int type, unsigned int payload, u8 family)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    nlmsg_header *nlh = nlmsg_put(skb, 0, 1, type, (int)payload, NLM_F_REQUEST);
    if (!nlh) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    // Zeroes the whole payload, so that requests of one size differ in nothing but type and
    // family.
    memset(nlmsg_data(nlh), 0, payload);
    if (payload)
        static_cast<u8 *>(nlmsg_data(nlh))[0] = family;
    const int err = sock_diag_rcv_msg(skb, nlh);
    kfree_skb(skb);
    return err;
}

} // namespace

KTEST(sock_diag, registration_limits_and_dispatch_by_family)
{
    KT_ASSERT_EQ(sock_diag_register(&kt_inet), 0);
    KT_EXPECT_EQ(sock_diag_register(&kt_inet_twin), -EBUSY);
    KT_EXPECT_EQ(sock_diag_register(&kt_too_far), -EINVAL);
    dumps = 0;
    // One byte holds the family but is too short for a request, so even a registered family gets
    // -EINVAL.
    KT_EXPECT_EQ(kt_request(SOCK_DIAG_BY_FAMILY, 1, 2), -EINVAL);
    KT_EXPECT_EQ(kt_request(SOCK_DIAG_BY_FAMILY, 2, 44), -ENOENT);
    KT_EXPECT_EQ(kt_request(SOCK_DIAG_BY_FAMILY, 2, 45), -EINVAL);
    KT_EXPECT_EQ(kt_request(SOCK_DIAG_BY_FAMILY, 2, 2), 0);
    KT_EXPECT_EQ(dumps, 1);
    // kt_inet has no destroy, so the type is known but the operation is not supported.
    KT_EXPECT_EQ(kt_request(SOCK_DIAG_DESTROY, 2, 2), -EOPNOTSUPP);
    KT_EXPECT_EQ(kt_request(22, 2, 2), -EINVAL);
    sock_diag_unregister(&kt_inet);
    KT_EXPECT(sock_diag_nlsk(&init_net) != nullptr);
}

KTEST(sock_diag, wildcard_cookie_and_classic_filter_attribute)
{
    auto *sk = static_cast<sock *>(kzalloc(sizeof(sock), GFP_KERNEL));
    KT_ASSERT(sk);
    sk->sk_cookie = 0x1122334455667788ull;
    const u32 any[2] = {INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE};
    KT_EXPECT_EQ(sock_diag_check_cookie(sk, any), 0);
    u32 mine[2];
    sock_diag_save_cookie(sk, mine);
    KT_EXPECT_EQ(mine[0], 0x55667788u);
    KT_EXPECT_EQ(sock_diag_check_cookie(sk, mine), 0);
    // Raises the high half from 0x11223344 to 0x11223345: a mismatch in one word is enough to make
    // the cookie stale.
    mine[1]++;
    KT_EXPECT_EQ(sock_diag_check_cookie(sk, mine), -ESTALE);

    sock_filter insns[3] = {{0x28, 0, 0, 12}, {0x15, 0, 1, 0x800}, {0x06, 0, 0, 0xffff}};
    classic_filter_saved saved = {3, insns};
    auto *prog = static_cast<classic_filter_program *>(kzalloc(filter_program_size(3), GFP_KERNEL));
    KT_ASSERT(prog);
    prog->len = 3;
    prog->orig_prog = &saved;
    sk_filter filter = {};
    filter.prog = prog;
    sk->sk_filter = &filter;
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    KT_ASSERT(skb);
    KT_EXPECT_EQ(sock_diag_put_filterinfo(true, sk, skb, 9), 0);
    const auto *a = reinterpret_cast<const netlink_attribute *>(skb->data);
    // A 4-byte attribute header, then three instructions of 8 bytes each.
    KT_EXPECT_EQ((int)a->len, 4 + 24);
    KT_EXPECT(!memcmp(nla_data(a), insns, 24));
    const unsigned int used = skb->len;
    KT_EXPECT_EQ(sock_diag_put_filterinfo(false, sk, skb, 9), 0);
    KT_EXPECT_EQ(skb->len, used + 4); // an empty attribute
    KT_EXPECT_EQ(sock_diag_put_meminfo(sk, skb, 4), 0);
    // The 40 bytes are a 4-byte attribute header and 36 bytes of values.
    KT_EXPECT_EQ(skb->len, used + 4 + 40);
    kfree_skb(skb);
    sk->sk_filter = nullptr;
    kfree(prog);
    kfree(sk);
}
