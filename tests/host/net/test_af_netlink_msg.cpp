// The kernel-side message helpers over a recording socket family: the
// receive loop's framing and acknowledgement rule, acknowledgement sizes
// and extended attributes, notifications, and the dump machinery from start
// to the end-of-dump message.
#include <gtest/gtest.h>
#include <vector>
#include <cstring>
#include "seam/host_names.h"
#include "net_start.h"
#include "seam/seam_netlink.h"
#include <net/netlink_sock.h>
#include <morvu/errno.h>
#include <morvu/mutex.h>

namespace {

// A recorded delivery, as a test reads it.
struct sent {
    // 0 is a message sent to one port, 1 a broadcast and 2 a buffer that a dump queued on its
    // socket; acks() and queued() select by it.
    int kind;
    u32 portid, group;
    std::vector<u8> bytes;
};
// Copies the delivery log in order. The result owns its bytes, so it stays valid when a test sets
// seam_netlink_count back to 0 and the next calls overwrite the log.
std::vector<sent> logged()
{
    std::vector<sent> v;
    for (int i = 0; i < seam_netlink_count; i++) {
        const seam_netlink_sent &e = seam_netlink_log[i];
        EXPECT_LE(e.len, sizeof e.bytes);
        v.push_back({e.kind, e.portid, e.group, std::vector<u8>(e.bytes, e.bytes + e.len)});
    }
    return v;
}

// One message for request() to write. The fields go into the header as given, so a case can carry
// a length that no real sender would write.
struct msg_spec {
    u32 len; // 0: the header alone
    u16 type;
    u16 flags;
    u32 seq;
};

void error_report_counter(sock *sk) { sk->sk_err_soft++; }

// Two hand-built sockets: user is the requester on port 100, kern the kernel end. No real socket
// is opened; replies find user because SetUp registers its port.
struct NetlinkMsgTest : ::testing::Test {
    netlink_socket_record user{};
    netlink_socket_record kern{};
    // Sequence numbers in the order in which the handler saw them; a message that the loop skips
    // leaves no trace here.
    std::vector<u32> handled;
    int handler_result = 0;

    void SetUp() override
    {
        net_host_start();
        seam_netlink_clear();
        for (netlink_socket_record *r : {&user, &kern}) {
            // The starting count of 1 is the baseline: the dump tests read it again to see that
            // lookups and finished dumps gave back what they took.
            refcount_set(&r->sk.sk_refcnt, 1);
            r->sk.sk_net = &init_net;
            // Ample room, so that a dump step is not turned away for a full socket; the refusal
            // test sets it to 0 for just that.
            r->sk.sk_rcvbuf = 1 << 20;
            r->sk.sk_error_report = error_report_counter;
            mutex_init(&r->cb_def_mutex);
            // The dump code locks through the pointer, which has to lead to an initialised mutex
            // before the first start().
            r->cb_mutex = &r->cb_def_mutex;
        }
        // Has to agree with the port registered below and with the 100 that request() writes into
        // the control block.
        user.key.portid = 100;
        kern.flags = NETLINK_F_KERNEL_SOCKET;
        seam_netlink_add_port(&user.sk, 100);
    }
    void TearDown() override { seam_netlink_clear(); }

    // A request buffer as the kernel socket receives it from port 100.
    skbuff *request(const std::vector<msg_spec> &msgs, u32 extra = 0)
    {
        // The caller owns the buffer and frees it. The 1024 bytes leave spare room behind the
        // data, which the short-length cases rely on.
        skbuff *skb = alloc_skb(1024, GFP_KERNEL);
        skb->sk = &kern.sk;
        *netlink_cb(skb) = {};
        netlink_cb(skb)->portid = 100;
        netlink_cb(skb)->sk = &user.sk;
        for (const msg_spec &m : msgs) {
            const u32 len = m.len ? m.len : 16;
            // Room is rounded up to 4 bytes while the header keeps the exact length: 18 takes 20
            // bytes, 28 takes 28.
            u8 *p = static_cast<u8 *>(skb_put_zero(skb, (len + 3) & ~3u));
            nlmsg_header h = {len, m.type, m.flags, m.seq, 100};
            // The whole 16-byte header is copied even when the length given is smaller. With
            // length 8 the last 8 bytes land in the spare room behind the data, and the next
            // message then overwrites them.
            memcpy(p, &h, sizeof h);
        }
        skb_put_zero(skb, extra);
        return skb;
    }

    std::vector<sent> acks() const
    {
        std::vector<sent> v;
        for (const auto &e : logged())
            if (e.kind == 0)
                v.push_back(e);
        return v;
    }
};

// The handler is a plain function pointer and cannot carry a fixture, so it reaches the running
// test through this. A test has to set it before it passes recording_handler.
NetlinkMsgTest *current;

// Records first and then returns the chosen result, so a message counts as handled even when the
// result is an error.
int recording_handler(skbuff *, nlmsg_header *nlh, netlink_ack_details *)
{
    current->handled.push_back(nlh->nlmsg_seq);
    return current->handler_result;
}

const nlmsg_header *hdr_of(const sent &e) { return reinterpret_cast<const nlmsg_header *>(e.bytes.data()); }
// The error number follows the 16-byte header directly.
s32 error_of(const sent &e) { return reinterpret_cast<const nlmsg_error_payload *>(e.bytes.data() + 16)->error; }

TEST_F(NetlinkMsgTest, header_helper_pads_and_fills)
{
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    // Fills the room with a non-zero pattern first; otherwise the padding check below would pass
    // even if the helper left those bytes alone.
    memset(skb->data, 0xaa, 64);
    nlmsg_header *h = __nlmsg_put(skb, 7, 9, 20, 5, NLM_F_MULTI);
    // 16 bytes of header and 5 of payload make 21, rounded up to 24. The header keeps 21, the
    // buffer grows by 24, and the 3 bytes between are the padding checked below.
    EXPECT_EQ(skb->len, 24u);
    EXPECT_EQ(h->nlmsg_len, 21u);
    EXPECT_EQ(h->nlmsg_type, 20);
    EXPECT_EQ(h->nlmsg_flags, NLM_F_MULTI);
    EXPECT_EQ(h->nlmsg_seq, 9u);
    EXPECT_EQ(h->nlmsg_pid, 7u);
    const u8 *pad = static_cast<u8 *>(nlmsg_data(h)) + 5;
    EXPECT_EQ(pad[0] | pad[1] | pad[2], 0);
    // 24 of the 64 bytes are used, so 40 remain and the 56 needed do not fit; the helper answers
    // null and takes nothing.
    EXPECT_EQ(nlmsg_put(skb, 0, 0, 20, 40, 0), nullptr) << "no room for 16 + 40";
    kfree_skb(skb);
}

// What the loop hands to the handler and what it acknowledges.
struct loop_case {
    const char *name;
    std::vector<msg_spec> msgs;
    int handler_result;
    std::vector<u32> handled;
    std::vector<std::pair<u32, s32>> acks; // sequence, error
};

TEST_F(NetlinkMsgTest, receive_loop_frames_and_acknowledges)
{
    current = this;
    // Where the handler must not run, its result is chosen to show up if it did: the message that
    // is no request has -EPERM ready, yet its acknowledgement carries 0. A length under 16 also
    // hides what follows it, since the loop has no way to find the next header; so message 3 of
    // the first case is neither handled nor acknowledged.
    const loop_case cases[] = {
        {"second length 8 stops the loop",
         {{0, 16, NLM_F_REQUEST | NLM_F_ACK, 1}, {8, 16, NLM_F_REQUEST | NLM_F_ACK, 2}, {0, 16, NLM_F_REQUEST | NLM_F_ACK, 3}},
         0,
         {1},
         {{1, 0}}},
        {"control message acked without the handler", {{0, NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, 4}}, 0, {}, {{4, 0}}},
        {"not a request", {{0, 16, NLM_F_ACK, 5}}, -EPERM, {}, {{5, 0}}},
        {"success without the ack flag is silent", {{0, 16, NLM_F_REQUEST, 6}}, 0, {6}, {}},
        {"an error is always acked", {{0, 16, NLM_F_REQUEST, 7}}, -EPERM, {7}, {{7, -EPERM}}},
        {"a started dump is not acked", {{0, 16, NLM_F_REQUEST | NLM_F_ACK, 8}}, -EINTR, {8}, {}},
        {"length below 16", {{12, 16, NLM_F_REQUEST | NLM_F_ACK, 9}}, 0, {}, {}},
    };
    for (const loop_case &c : cases) {
        SCOPED_TRACE(c.name);
        handled.clear();
        seam_netlink_count = 0;
        handler_result = c.handler_result;
        skbuff *skb = request(c.msgs);
        // The loop itself returns 0 in each case, even where the handler failed; the error travels
        // in the acknowledgement.
        EXPECT_EQ(netlink_rcv_skb(skb, recording_handler), 0);
        EXPECT_EQ(handled, c.handled);
        auto a = acks();
        // Stops the test on a mismatch, since the loop below indexes both lists by the same
        // counter.
        ASSERT_EQ(a.size(), c.acks.size());
        for (size_t i = 0; i < a.size(); i++) {
            EXPECT_EQ(hdr_of(a[i])->nlmsg_seq, c.acks[i].first);
            EXPECT_EQ(error_of(a[i]), c.acks[i].second);
            EXPECT_EQ(a[i].portid, 100u);
        }
        kfree_skb(skb);
    }
}

TEST_F(NetlinkMsgTest, length_past_the_buffer_reads_nothing_beyond_it)
{
    current = this;
    skbuff *skb = request({{0, 16, NLM_F_REQUEST | NLM_F_ACK, 1}});
    // The data is 16 bytes long, so a claimed 17 must stop the loop before the handler and before
    // any acknowledgement, although the ack flag is set.
    reinterpret_cast<nlmsg_header *>(skb->data)->nlmsg_len = 17; // one byte past the data
    EXPECT_EQ(netlink_rcv_skb(skb, recording_handler), 0);
    EXPECT_TRUE(handled.empty());
    EXPECT_EQ(seam_netlink_count, 0);
    kfree_skb(skb);
    // A last message whose padding is missing still runs, once.
    skb = request({{18, 16, NLM_F_REQUEST, 2}});
    // request() wrote 20 bytes for length 18. After the trim the rounded length, 20, exceeds the
    // 18 that are left, so the loop has to limit its step to the data. The length of 0 at the end
    // shows that it consumed all and did not wrap below zero.
    skb_trim(skb, 18);
    EXPECT_EQ(netlink_rcv_skb(skb, recording_handler), 0);
    EXPECT_EQ(handled, std::vector<u32>{2});
    EXPECT_EQ(skb->len, 0u);
    kfree_skb(skb);
}

TEST_F(NetlinkMsgTest, every_truncation_of_a_real_request_buffer)
{
    current = this;
    // get-family "nlctrl" with the ack flag, then a no-op with the ack flag.
    skbuff *full = request({{28, 16, NLM_F_REQUEST | NLM_F_ACK, 1}, {0, NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, 2}});
    const std::vector<u8> bytes(full->data, full->data + full->len);
    kfree_skb(full);
    // 28 bytes for the first message and 16 for the second; the limits 28 and 44 below come from
    // this layout.
    ASSERT_EQ(bytes.size(), 44u);
    for (size_t n = 0; n <= bytes.size(); n++) {
        SCOPED_TRACE(testing::Message() << "cut at " << n);
        handled.clear();
        seam_netlink_count = 0;
        // A new buffer of n bytes for each cut, not a trimmed large one, so the rest of the
        // request does not lie behind the end where a stray read would find it. A cut at 0 gives
        // an empty buffer, which is valid input.
        skbuff *skb = alloc_skb((unsigned int)n, GFP_KERNEL);
        skb_put_data(skb, bytes.data(), (unsigned int)n);
        skb->sk = &kern.sk;
        *netlink_cb(skb) = {};
        netlink_cb(skb)->portid = 100;
        netlink_cb(skb)->sk = &user.sk;
        EXPECT_EQ(netlink_rcv_skb(skb, recording_handler), 0);
        // The count stays at 1 even for the uncut buffer, because the no-op is acknowledged
        // without reaching the handler.
        EXPECT_EQ(handled.size(), n >= 28 ? 1u : 0u);
        // A cut at 27 gives no acknowledgement, one at 28 to 43 gives one, and 44 gives both. At
        // 30, for example, the 2 bytes left over are too few for a header and are ignored.
        const int want_acks = (n >= 28) + (n >= 44);
        EXPECT_EQ(seam_netlink_count, want_acks);
        kfree_skb(skb);
    }
}

TEST_F(NetlinkMsgTest, acknowledgement_sizes)
{
    // Header 16, error 4, then the request: its 16-byte header alone makes 36, all 60 bytes make
    // 80. NLM_F_CAPPED tells the receiver that the request was cut to its header.
    struct size_case {
        const char *name;
        int err;
        bool capped;
        u32 want_len;
        u16 want_flags;
    } cases[] = {
        {"success: header and the request's header", 0, false, 36, NLM_F_CAPPED},
        {"failure: the whole 60-byte request", -EINVAL, false, 80, 0},
        {"failure with capped acks", -EINVAL, true, 36, NLM_F_CAPPED},
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.name);
        seam_netlink_count = 0;
        user.flags = c.capped ? NETLINK_F_CAP_ACK : 0;
        skbuff *skb = request({{60, 16, NLM_F_REQUEST, 3}});
        // Called directly, so the loop's rule about the ack flag plays no part; the request does
        // not carry the flag.
        netlink_ack(skb, reinterpret_cast<nlmsg_header *>(skb->data), c.err, nullptr);
        auto a = acks();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].bytes.size(), c.want_len);
        EXPECT_EQ(hdr_of(a[0])->nlmsg_len, c.want_len);
        EXPECT_EQ(hdr_of(a[0])->nlmsg_type, NLMSG_ERROR);
        EXPECT_EQ(hdr_of(a[0])->nlmsg_flags, c.want_flags);
        EXPECT_EQ(error_of(a[0]), c.err);
        // Offset 20 is where the copied request begins, and its header is there in full whether or
        // not the rest was cut.
        EXPECT_EQ(memcmp(a[0].bytes.data() + 20, skb->data, 16), 0);
        kfree_skb(skb);
    }
}

// Looks for an attribute behind the copied request. payload_end is 36 when only the request's
// header was copied, or 20 plus the request's length when all of it was. A message that ends there
// has nothing to search and gives null.
const netlink_attribute *ack_attr(const sent &e, u32 payload_end, int type)
{
    const u32 len = hdr_of(e)->nlmsg_len;
    return nla_find(reinterpret_cast<const netlink_attribute *>(e.bytes.data() + payload_end), (int)(len - payload_end),
                    type);
}

TEST_F(NetlinkMsgTest, extended_acknowledgement_attributes)
{
    // Static, because ext keeps only a pointer to it. Its type and its mask are read back from the
    // nested policy attribute further down, as 4 and 15.
    static constexpr nla_policy bad_entry = {NLA_TYPE_U32, NLA_CHECK_MASK, 0, {.mask = 0x0f}};
    skbuff *skb = request({{40, 16, NLM_F_REQUEST, 3}});
    auto *nlh = reinterpret_cast<nlmsg_header *>(skb->data);
    netlink_ack_details ext{};
    ext.msg = "Invalid header length";
    // Has to point into the request itself: what is reported is the distance from the request's
    // header, here 24, not the attribute's content.
    ext.bad_attr = reinterpret_cast<const netlink_attribute *>(skb->data + 24);
    ext.policy = &bad_entry;
    ext.cookie_len = 3;
    memcpy(ext.cookie, "abc", 3);

    user.flags = 0;
    netlink_ack(skb, nlh, -EINVAL, &ext);
    ASSERT_EQ(acks().size(), 1u);
    EXPECT_EQ(hdr_of(acks()[0])->nlmsg_flags & NLM_F_ACK_TLVS, 0) << "not asked for";
    EXPECT_EQ(acks()[0].bytes.size(), 60u);

    seam_netlink_count = 0;
    user.flags = NETLINK_F_EXT_ACK;
    netlink_ack(skb, nlh, -EINVAL, &ext);
    // Kept under a name because the attribute pointers found below lead into its bytes. They are
    // no longer valid once e is assigned again for the success case.
    auto e = acks().at(0);
    EXPECT_EQ(hdr_of(e)->nlmsg_flags, NLM_F_ACK_TLVS);
    // Header and error take 20 bytes, and a failure without capping copies the whole 40-byte
    // request, so the attributes start at 60.
    const u32 end = 20 + 40;
    const netlink_attribute *text = ack_attr(e, end, NLMSGERR_ATTR_MSG);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(static_cast<const char *>(nla_data(text)), "Invalid header length");
    const netlink_attribute *offs = ack_attr(e, end, NLMSGERR_ATTR_OFFS);
    ASSERT_NE(offs, nullptr);
    EXPECT_EQ(nla_get_u32(offs), 24u);
    const netlink_attribute *cookie = ack_attr(e, end, NLMSGERR_ATTR_COOKIE);
    ASSERT_NE(cookie, nullptr);
    // The attribute's own length excludes its padding, so the three cookie bytes count as 3 and
    // not 4.
    EXPECT_EQ(nla_len(cookie), 3);
    const netlink_attribute *pol = ack_attr(e, end, NLMSGERR_ATTR_POLICY);
    ASSERT_NE(pol, nullptr);
    EXPECT_EQ(nla_get_u32(nla_find(static_cast<const netlink_attribute *>(nla_data(pol)), nla_len(pol), 1)), 4u);
    EXPECT_EQ(nla_get_u64(nla_find(static_cast<const netlink_attribute *>(nla_data(pol)), nla_len(pol), 12)), 15u);

    // On success only the text and the cookie go out.
    seam_netlink_count = 0;
    // A success copies only the request's header, which moves the start of the attributes from 60
    // to 36.
    netlink_ack(skb, nlh, 0, &ext);
    e = acks().at(0);
    EXPECT_NE(ack_attr(e, 36, NLMSGERR_ATTR_MSG), nullptr);
    EXPECT_NE(ack_attr(e, 36, NLMSGERR_ATTR_COOKIE), nullptr);
    EXPECT_EQ(ack_attr(e, 36, NLMSGERR_ATTR_OFFS), nullptr);
    EXPECT_EQ(ack_attr(e, 36, NLMSGERR_ATTR_POLICY), nullptr);
    kfree_skb(skb);
}

TEST_F(NetlinkMsgTest, notify_broadcasts_then_echoes)
{
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    skb_put_zero(skb, 20);
    // The broadcast finds nobody, yet the call below returns 0 and the echo to port 100 still goes
    // out.
    seam_netlink_broadcast_result = -ESRCH;
    EXPECT_EQ(nlmsg_notify(&kern.sk, skb, 100, 5, 1, GFP_KERNEL), 0) << "no listeners is no error";
    ASSERT_EQ(seam_netlink_count, 2);
    EXPECT_EQ(seam_netlink_log[0].kind, 1);
    EXPECT_EQ(seam_netlink_log[0].portid, 100u) << "the reporter is excluded";
    EXPECT_EQ(seam_netlink_log[0].group, 5u);
    EXPECT_EQ(seam_netlink_log[1].kind, 0);
    EXPECT_EQ(seam_netlink_log[1].portid, 100u);

    seam_netlink_count = 0;
    skb = alloc_skb(64, GFP_KERNEL);
    seam_netlink_broadcast_result = -ENOBUFS;
    // Unlike -ESRCH, this failure is passed on to the caller.
    EXPECT_EQ(nlmsg_notify(&kern.sk, skb, 100, 5, 0, GFP_KERNEL), -ENOBUFS);
    EXPECT_EQ(seam_netlink_count, 1) << "no echo without report";
}

// ---------------------------------------------------------------------------
// Dumps

struct dump_script {
    std::vector<int> results; // what each call returns (positive: add a message first)
    size_t calls = 0;
    int done_calls = 0;
    // The table generation reported by each call; from the fourth call on the last one is
    // repeated.
    u32 generation[4] = {};
};
dump_script *script;

int scripted_dump(skbuff *skb, netlink_dump_context *cb)
{
    const size_t i = script->calls++;
    // Only reports the generation. It does not compare it with cb->prev_seq, so a change between
    // calls is not noticed here, which the stepping test depends on.
    cb->seq = script->generation[i < 4 ? i : 3];
    const int r = script->results.at(i);
    if (r > 0) {
        nlmsg_header *h = nlmsg_put(skb, 100, cb->nlh->nlmsg_seq, 16, 4, NLM_F_MULTI);
        if (!h)
            return -EMSGSIZE;
        // A positive length tells the dump machinery that this buffer holds data and that it
        // should call again.
        return (int)skb->len;
    }
    // The text is optional and extack may be null; when it is taken up, it comes out as an
    // attribute of the end message.
    if (r == -EMSGSIZE && cb->extack)
        cb->extack->msg = "dump too big";
    return r;
}

int scripted_done(netlink_dump_context *)
{
    script->done_calls++;
    return 0;
}

int failing_start(netlink_dump_context *) { return -ENODEV; }

struct dump_fixture : NetlinkMsgTest {
    dump_script s;
    netlink_dump_request req{};
    void SetUp() override
    {
        NetlinkMsgTest::SetUp();
        script = &s;
        req.dump = scripted_dump;
        req.done = scripted_done;
    }
    void TearDown() override
    {
        // A dump still running holds the request buffer.
        if (user.cb_running) {
            kfree_skb(user.cb.skb);
            user.cb_running = false;
        }
        NetlinkMsgTest::TearDown();
    }
    // The header is the first thing in the buffer, so skb->data serves as the request's header.
    int start(skbuff *skb) { return __netlink_dump_start(&kern.sk, skb, reinterpret_cast<nlmsg_header *>(skb->data), &req); }
    std::vector<sent> queued() const
    {
        std::vector<sent> v;
        for (const auto &e : logged())
            if (e.kind == 2)
                v.push_back(e);
        return v;
    }
};
using NetlinkDumpTest = dump_fixture;

TEST_F(NetlinkDumpTest, error_on_the_first_call_is_one_done_message)
{
    s.results = {-EMSGSIZE};
    user.flags = NETLINK_F_EXT_ACK;
    skbuff *skb = request({{0, 16, NLM_F_REQUEST | NLM_F_DUMP, 42}});
    // The first dump call is made inside start itself, so the end message is already queued when
    // this returns. -EINTR is the result for which the receive loop sends no acknowledgement.
    EXPECT_EQ(start(skb), -EINTR) << "started: no acknowledgement";
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    const nlmsg_header *h = hdr_of(q[0]);
    EXPECT_EQ(h->nlmsg_type, NLMSG_DONE);
    EXPECT_EQ(h->nlmsg_seq, 42u);
    EXPECT_EQ(h->nlmsg_pid, 100u);
    EXPECT_EQ(h->nlmsg_flags, NLM_F_MULTI | NLM_F_ACK_TLVS);
    // The end message carries the dump's result right after its header: -90 is -EMSGSIZE. The text
    // attribute follows at 20, behind these 4 bytes.
    EXPECT_EQ(*reinterpret_cast<const s32 *>(q[0].bytes.data() + 16), -90);
    const netlink_attribute *text = nla_find(reinterpret_cast<const netlink_attribute *>(q[0].bytes.data() + 20),
                                             (int)h->nlmsg_len - 20, NLMSGERR_ATTR_MSG);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(static_cast<const char *>(nla_data(text)), "dump too big");
    EXPECT_EQ(s.done_calls, 1);
    EXPECT_FALSE(user.cb_running);
    EXPECT_EQ(refcount_read(&skb->users), 1u) << "the dump let go of the request";
    EXPECT_EQ(refcount_read(&user.sk.sk_refcnt), 1u);
    kfree_skb(skb);
}

TEST_F(NetlinkDumpTest, steps_until_done_and_marks_a_changed_table)
{
    // start() makes the first call and each step one more, so two steps reach the 0. That last
    // call queues the end message, which makes three buffers for three calls.
    s.results = {1, 1, 0};
    s.generation[0] = 5;
    s.generation[1] = 6;
    s.generation[2] = 6;
    skbuff *skb = request({{0, 16, NLM_F_REQUEST | NLM_F_DUMP, 7}});
    EXPECT_EQ(start(skb), -EINTR);
    EXPECT_TRUE(user.cb_running);
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(netlink_dump_step(&user.sk), 0);
    EXPECT_EQ(netlink_dump_step(&user.sk), 0);
    auto q = queued();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(hdr_of(q[0])->nlmsg_flags, NLM_F_MULTI);
    const nlmsg_header *done = hdr_of(q[2]);
    EXPECT_EQ(done->nlmsg_type, NLMSG_DONE);
    EXPECT_EQ(*reinterpret_cast<const s32 *>(q[2].bytes.data() + 16), 0);
    EXPECT_EQ(done->nlmsg_flags, NLM_F_MULTI) << "first generation seen at the end";
    EXPECT_FALSE(user.cb_running);
    EXPECT_EQ(netlink_dump_step(&user.sk), -EINVAL) << "no dump running";
    kfree_skb(skb);

    // A table that changed between buffers marks the end message.
    seam_netlink_count = 0;
    dump_script t;
    t.results = {1, 0};
    t.generation[0] = 1;
    t.generation[1] = 2;
    script = &t;
    skb = request({{0, 16, NLM_F_REQUEST | NLM_F_DUMP, 8}});
    EXPECT_EQ(start(skb), -EINTR);
    // scripted_dump leaves prev_seq alone, so it is set by hand. The last call reports generation
    // 2, which differs from 1, and the end message gets NLM_F_DUMP_INTR.
    user.cb.prev_seq = 1; // as a caller that saw generation 1 before
    EXPECT_EQ(netlink_dump_step(&user.sk), 0);
    q = queued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(hdr_of(q[1])->nlmsg_flags, NLM_F_MULTI | NLM_F_DUMP_INTR);
    kfree_skb(skb);
}

TEST_F(NetlinkDumpTest, refusals_leave_no_dump_and_no_reference)
{
    s.results = {1, 0};
    skbuff *skb = request({{0, 16, NLM_F_REQUEST | NLM_F_DUMP, 1}});
    ASSERT_EQ(start(skb), -EINTR);
    EXPECT_EQ(start(skb), -EBUSY) << "one dump per socket";
    // One reference is the test's own, the other belongs to the dump in progress; the refused
    // start added none.
    EXPECT_EQ(refcount_read(&skb->users), 2u) << "only the running dump's reference";
    EXPECT_EQ(netlink_dump_step(&user.sk), 0);
    EXPECT_EQ(refcount_read(&skb->users), 1u);

    // Both scripted results are used up by now, so the refusal has to come before the first dump
    // call, or at() would throw.
    req.start = failing_start;
    EXPECT_EQ(start(skb), -ENODEV);
    EXPECT_FALSE(user.cb_running);
    EXPECT_EQ(refcount_read(&skb->users), 1u);

    // No socket is registered on this port, so there is nobody to queue the dump for.
    netlink_cb(skb)->portid = 555;
    EXPECT_EQ(start(skb), -ECONNREFUSED);
    EXPECT_EQ(refcount_read(&skb->users), 1u);

    netlink_cb(skb)->portid = 100;
    req.start = nullptr;
    // With both the limit and the memory in use at 0, the socket already counts as full. The dump
    // is set up but its first step queues nothing, and TearDown releases the request that it still
    // holds.
    user.sk.sk_rcvbuf = 0;
    atomic_set(&user.sk.sk_rmem_alloc, 0);
    EXPECT_EQ(start(skb), -ENOBUFS) << "a full socket: the step's error";
    EXPECT_TRUE(user.cb_running) << "the dump resumes on a later receive";
    EXPECT_EQ(refcount_read(&user.sk.sk_refcnt), 1u);
    kfree_skb(skb);
}

} // namespace
