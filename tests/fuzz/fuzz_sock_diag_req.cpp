// Socket-diagnostics requests of arbitrary bytes (types 18-21 and others)
// through the dispatcher of the protocol-4 kernel socket, with handlers for
// IPv4 (dump only) and IPv6 (dump and destroy) and, when asked, the legacy
// IPv4 entry. Each result, each handler call and each demand-load request is
// the one the request's bytes call for; cookies in a request match the
// socket's own or the all-ones wildcard and nothing else.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fuzz_neigh_seeds.h"
#include "host_names.h"
#include "seam_pid.h"
#include "seam_umh.h"
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/skbuff.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/sock_diag.h>
#include <net/socket.h>

namespace {

using namespace std::string_view_literals;

// flags byte (bit 0: legacy entry registered), then the message from its
// header on; the header's length field is set to the message's.
#define H(type) "\x00\x00\x00\x00" type "\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00"
const std::string_view seeds[] = {
    "\x00" H("\x14\x00") "\x02\x06"sv,                                    // IPv4 dump
    "\x00" H("\x14\x00") "\x02"sv,                                        // 1-byte payload
    "\x00" H("\x14\x00") "\x2c\x00"sv,                                    // family 44, no handler
    "\x00" H("\x14\x00") "\x2d\x00"sv,                                    // family 45
    "\x00" H("\x15\x00") "\x02\x06"sv,                                    // IPv4 has no destroy
    "\x00" H("\x15\x00") "\x0a\x06"sv,                                    // IPv6 destroy
    "\x00" H("\x14\x00") "\x02\x06\xff\xff\xff\xff\xff\xff\xff\xff"sv,    // wildcard cookie
    "\x00" H("\x14\x00") "\x0a\x06\x01\x00\x00\x00\x00\x00\x00\x00"sv,    // a stale cookie
    "\x00" H("\x12\x00") "\x02\x06"sv,                                    // legacy, no entry
    "\x01" H("\x13\x00") "\x02\x06"sv,                                    // legacy entry
    "\x00" H("\x16\x00") "\x02\x06"sv,                                    // unknown type
    "\x00" H("\x14\x00") ""sv,
};

sock diag_sk;      // the socket the handlers look at
int dumps, destroys, legacy;
int cookie_checks;

// A request's payload after the two family bytes may carry a cookie.
void check_cookie(const nlmsg_header *nlh)
{
    if (nlmsg_len(nlh) < 10)
        return;
    u32 cookie[2];
    memcpy(cookie, static_cast<const u8 *>(nlmsg_data(nlh)) + 2, sizeof(cookie));
    u32 own[2];
    sock_diag_save_cookie(&diag_sk, own);
    const bool match = (cookie[0] == INET_DIAG_NOCOOKIE && cookie[1] == INET_DIAG_NOCOOKIE) ||
                       (cookie[0] == own[0] && cookie[1] == own[1]);
    if (sock_diag_check_cookie(&diag_sk, cookie) != (match ? 0 : -ESTALE))
        abort();
    cookie_checks++;
}

const nlmsg_header *expected_nlh;
int dump(skbuff *, nlmsg_header *nlh)
{
    if (nlh != expected_nlh)
        abort();
    dumps++;
    check_cookie(nlh);
    return 0;
}
int destroy(skbuff *, nlmsg_header *nlh)
{
    if (nlh != expected_nlh)
        abort();
    destroys++;
    return -ENOENT; // no such socket
}
int legacy_rcv(skbuff *, nlmsg_header *nlh)
{
    if (nlh != expected_nlh)
        abort();
    legacy++;
    return 0;
}

const sock_diag_family_ops inet_ops = {.family = 2, .dump = dump, .get_info = nullptr, .destroy = nullptr};
const sock_diag_family_ops inet6_ops = {.family = 10, .dump = dump, .get_info = nullptr, .destroy = destroy};

void start()
{
    static bool started;
    seam_enter_process(50);
    if (started)
        return;
    started = true;
    skb_caches_init();
    net_defaults_init();
    net_namespace_init();
    diag_sk.sk_net = &init_net;
    if (sock_diag_register(&inet_ops) || sock_diag_register(&inet6_ops))
        abort();
    const sock_diag_family_ops again = {.family = 2, .dump = dump, .get_info = nullptr, .destroy = nullptr};
    const sock_diag_family_ops too_far = {.family = 45, .dump = dump, .get_info = nullptr, .destroy = nullptr};
    if (sock_diag_register(&again) != -EBUSY || sock_diag_register(&too_far) != -EINVAL)
        abort();
}

struct outcome {
    int err;
    int dumps, destroys, legacy, loads;
};

// A missing handler is asked for only when its socket family exists.
int loadable(int family) { return sock_family_registered(family) ? 1 : 0; }

outcome model(const nlmsg_header *nlh, bool with_legacy)
{
    const int payload = (int)nlh->nlmsg_len - NLMSG_HDRLEN;
    const u8 *p = reinterpret_cast<const u8 *>(nlh) + NLMSG_HDRLEN;
    switch (nlh->nlmsg_type) {
    case 18:
    case 19:
        return with_legacy ? outcome{0, 0, 0, 1, 0} : outcome{-EOPNOTSUPP, 0, 0, 0, loadable(2)};
    case SOCK_DIAG_BY_FAMILY:
    case SOCK_DIAG_DESTROY: {
        if (payload < 2 || p[0] >= SOCK_DIAG_FAMILIES)
            return {-EINVAL, 0, 0, 0, 0};
        const sock_diag_family_ops *h = p[0] == 2 ? &inet_ops : p[0] == 10 ? &inet6_ops : nullptr;
        if (!h)
            return {-ENOENT, 0, 0, 0, loadable(p[0])};
        if (nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY)
            return {0, 1, 0, 0, 0};
        return h->destroy ? outcome{-ENOENT, 0, 1, 0, 0} : outcome{-EOPNOTSUPP, 0, 0, 0, 0};
    }
    default:
        return {-EINVAL, 0, 0, 0, 0};
    }
}

int one_request(const uint8_t *data, size_t size)
{
    start();
    if (size < 1 + NLMSG_HDRLEN || size > 1 + 1024)
        return 0;
    const bool with_legacy = data[0] & 1;
    const size_t len = size - 1;
    // Exact size, so a read past the message is caught.
    auto *nlh = static_cast<nlmsg_header *>(malloc(len));
    memcpy(nlh, data + 1, len);
    nlh->nlmsg_len = (u32)len;
    if (with_legacy)
        sock_diag_register_inet_compat(legacy_rcv);

    skbuff *req = alloc_skb(0, GFP_KERNEL);
    sock ksk{};
    ksk.sk_net = &init_net;
    req->sk = &ksk;
    dumps = destroys = legacy = 0;
    const int loads = seam_kmod_requests;
    expected_nlh = nlh;
    const outcome want = model(nlh, with_legacy);
    const int err = sock_diag_rcv_msg(req, nlh);
    const outcome got = {err, dumps, destroys, legacy, seam_kmod_requests - loads};
    if (got.err != want.err || got.dumps != want.dumps || got.destroys != want.destroys ||
        got.legacy != want.legacy || got.loads != want.loads)
        abort();

    if (with_legacy)
        sock_diag_unregister_inet_compat(legacy_rcv);
    req->sk = nullptr;
    kfree_skb(req);
    free(nlh);
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_request);
    // The seeds reach the cookie check both ways.
    static bool seeded;
    if (!seeded) {
        seeded = true;
        if (cookie_checks < 2)
            abort();
    }
    return one_request(data, size);
}
