// The test-run attribute steps: input data limits, context checks and
// their tail rule, the cut copy-back that still reports the full size, and
// the socket-lookup and flow-dissector runners.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "../bpf/verifier_fixture.h"
#include "seam/host_names.h"
#include <net/bpf_test_run.h>
#include <net/filter_sk_lookup.h>
#include <net/flow_dissector_bpf.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <morvu/bpf.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>

namespace {

// Exercises the test-run steps singly and then two complete runners, with host buffers in place of
// user memory; addr() turns a buffer's pointer into the 64-bit value a request carries. The step
// tests fill a test_request by hand and check the returned error or the copied bytes. The runner
// tests point a program's run_entry at a plain function, pack a bpf_cmd_attr and read the answers
// through a test_request laid over the output record. Those functions are steered by, and count
// in, namespace-level variables, so a test that changes a steering variable puts it back before it
// ends.
u64 addr(const void *p) { return (u64)(unsigned long)p; }

TEST(BpfTestRun, the_attribute_record_reads_as_laid_out)
{
    u8 raw[72] = {};
    raw[8] = 60;     // input size, in the machine's order on both hosts alike
    raw[32] = 7;     // repeat
    raw[64] = 1;     // flags
    test_request req;
    ASSERT_EQ(test_request_read(&req, raw), 0);
    // The expected values come from the same raw bytes, so the comparison holds in either byte
    // order: byte 8 set to 60 reads as 60 on a little-endian host and as 60 << 24 = 1006632960 on
    // a big-endian one.
    u32 size, repeat, flags;
    memcpy(&size, raw + 8, 4);
    memcpy(&repeat, raw + 32, 4);
    memcpy(&flags, raw + 64, 4);
    EXPECT_EQ(req.data_size_in, size);
    EXPECT_EQ(req.repeat, repeat);
    EXPECT_EQ(req.flags, flags);
}

TEST(BpfTestRun, packet_input_data_limits)
{
    std::vector<u8> in(4096, 0x5a);
    test_request req{};
    req.data_in = addr(in.data());
    // size is the length asked of the step, given is what the request claims. 13/14 and 3774/3775
    // sit on the two edges of the accepted range; a claim of 61 against 60 asked gets its own
    // error.
    struct row {
        u32 size, given;
        int want;
    } rows[] = {{13, 13, -EINVAL}, {14, 14, 0}, {3774, 3774, 0}, {3775, 3775, -EINVAL}, {60, 61, -EMSGSIZE}};
    for (const row &r : rows) {
        req.data_size_in = r.given;
        void *d = test_data_copy_in(&req, r.size, PACKET_TEST_HEADROOM, PACKET_TEST_TAILROOM);
        // Failure arrives encoded in the pointer; a good pointer counts as 0, so one comparison
        // covers both kinds of row.
        EXPECT_EQ(IS_ERR(d) ? (int)PTR_ERR(d) : 0, r.want) << r.size;
        if (!IS_ERR(d)) {
            const u8 *b = static_cast<const u8 *>(d);
            EXPECT_EQ(b[PACKET_TEST_HEADROOM - 1], 0) << "headroom zeroed";
            EXPECT_EQ(b[PACKET_TEST_HEADROOM], 0x5a);
            EXPECT_EQ(b[PACKET_TEST_HEADROOM + r.size - 1], 0x5a);
            // On success the caller owns the buffer and must free it; an error pointer has nothing
            // behind it to free.
            kfree(d);
        }
    }
}

TEST(BpfTestRun, packet_context_fields_and_the_tail_beyond_the_record)
{
    // Deliberately longer than the record. The excess is accepted while it is zero, which the
    // first copy-in depends on; byte 190 is set later to break that.
    u8 ctx[200] = {};
    test_request req{};
    // Without a context the result is a plain null and not an error pointer, so callers have three
    // outcomes to tell apart.
    EXPECT_EQ(test_context_copy_in(&req, PACKET_CONTEXT_SIZE), nullptr) << "no context named";
    req.ctx_in = addr(ctx);
    req.ctx_size_in = sizeof ctx;
    ctx[8] = 1;   // mark
    ctx[32] = 2;  // priority
    ctx[48] = 3;  // control words
    ctx[176] = 4; // segment size
    // The edits below go to this copy, which leaves ctx itself valid for the second copy-in.
    u8 *k = static_cast<u8 *>(test_context_copy_in(&req, PACKET_CONTEXT_SIZE));
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_EQ(test_packet_context_check(k, 60), 0);
    EXPECT_EQ(k[176], 4);
    k[36] = 1;
    EXPECT_EQ(test_packet_context_check(k, 60), -EINVAL) << "byte 36 is no field";
    k[36] = 0;
    // The first check passed with a wire length of 0, so the lower bound of 60 applies to a value
    // that was given. Setting it to 60 afterwards removes it as a cause before the segment count
    // is tried.
    u32 wire = 59;
    memcpy(k + 160, &wire, 4);
    EXPECT_EQ(test_packet_context_check(k, 60), -EINVAL) << "wire length below the packet";
    wire = 65537;
    memcpy(k + 160, &wire, 4);
    EXPECT_EQ(test_packet_context_check(k, 60), -EINVAL);
    wire = 60;
    memcpy(k + 160, &wire, 4);
    u32 segs = 65536;
    memcpy(k + 164, &segs, 4);
    EXPECT_EQ(test_packet_context_check(k, 60), -EINVAL);
    kfree(k);
    ctx[190] = 1;
    void *bad = test_context_copy_in(&req, PACKET_CONTEXT_SIZE);
    EXPECT_TRUE(IS_ERR(bad));
    EXPECT_EQ(PTR_ERR(bad), -E2BIG) << "bytes past the record must be zero";
}

TEST(BpfTestRun, lookup_context_family_and_port_rules)
{
    u8 ctx[SK_LOOKUP_CONTEXT_SIZE] = {};
    u32 v = 2;
    memcpy(ctx + 8, &v, 4);
    EXPECT_EQ(test_sk_lookup_context_check(ctx), 0);
    v = 1;
    memcpy(ctx + 8, &v, 4);
    EXPECT_EQ(test_sk_lookup_context_check(ctx), -EAFNOSUPPORT);
    // The faults pile up and are not undone: the family is still 1 here, so -ERANGE shows that the
    // port is judged before the family, and the later -EINVAL shows that the socket field is
    // judged before both.
    v = 65536;
    memcpy(ctx + 60, &v, 4);
    EXPECT_EQ(test_sk_lookup_context_check(ctx), -ERANGE);
    ctx[0] = 1;
    EXPECT_EQ(test_sk_lookup_context_check(ctx), -EINVAL) << "the socket field";
}

TEST(BpfTestRun, a_short_output_buffer_gets_what_fits_and_the_full_size)
{
    std::vector<u8> result(60);
    for (size_t i = 0; i < result.size(); i++)
        result[i] = (u8)i;
    u8 out[64];
    // 0xee is 238, a value the 0 to 59 pattern does not contain, so a byte written past the limit
    // would show.
    memset(out, 0xee, sizeof out);
    test_request user{};
    user.data_out = addr(out);
    user.data_size_out = 10;
    // The same record serves as request and destination: the limit of 10 is read from
    // data_size_out, which is then overwritten with 60. The return value and duration are stored
    // even though the call reports -ENOSPC.
    EXPECT_EQ(test_result_copy_out(&user, &user, result.data(), 60, 3, 25), -ENOSPC);
    EXPECT_EQ(memcmp(out, result.data(), 10), 0);
    EXPECT_EQ(out[10], 0xee) << "nothing past the room";
    EXPECT_EQ(user.data_size_out, 60u);
    EXPECT_EQ(user.retval, 3u);
    EXPECT_EQ(user.duration, 25u);
    // Reset because the call above left 60 here. With 0 the whole result is copied, down to the
    // last byte at index 59.
    user.data_size_out = 0;
    EXPECT_EQ(test_result_copy_out(&user, &user, result.data(), 60, 0, 0), 0) << "0 is no limit";
    EXPECT_EQ(out[59], 59);

    u8 ctx[PACKET_CONTEXT_SIZE] = {1, 2, 3}, back[PACKET_CONTEXT_SIZE] = {};
    user.ctx_out = addr(back);
    user.ctx_size_out = 2;
    // The context follows the same rule with room for 2 bytes: back[2] stays 0 although the source
    // holds 3 there.
    EXPECT_EQ(test_context_copy_out(&user, &user, ctx, sizeof ctx), -ENOSPC);
    EXPECT_EQ(back[1], 2);
    EXPECT_EQ(back[2], 0);
    EXPECT_EQ(user.ctx_size_out, PACKET_CONTEXT_SIZE);
}

// A lookup program as a plain function: it selects the socket the case
// names (without replacing an earlier choice) and passes, or drops.
sock *lookup_pick = nullptr;
// Handed to the assign helper; the value 2 declines reuse-port balancing.
u64 lookup_flags = 0;
u32 lookup_answer = 1;
u32 lookup_runs = 0;
u32 lookup_prog(const void *ctx, const bpf_insn *)
{
    auto *k = static_cast<sk_lookup_kern *>(const_cast<void *>(ctx));
    lookup_runs++;
    // A failed assign ends the run with 0 instead of lookup_answer. A selection left over from an
    // earlier repeat would therefore show up as a changed return value.
    if (lookup_pick && bpf_sk_lookup_assign(k, lookup_pick, lookup_flags))
        return 0;
    return lookup_answer;
}

// One request with a valid context, of which a test spoils a single part before calling run(). The
// request holds the addresses of this object's own ctx and out arrays, so an object must not be
// copied or moved and then run.
struct lookup_run {
    test_request req{};
    bpf_cmd_attr attr{};
    u8 ctx[SK_LOOKUP_CONTEXT_SIZE] = {};
    u8 out[SK_LOOKUP_CONTEXT_SIZE];
    lookup_run()
    {
        // Family and protocol agree with the socket the test sets up, so a refusal comes from what
        // a case changes.
        const u32 family = 2, protocol = 17, port = 7777;
        memcpy(ctx + 8, &family, 4);
        memcpy(ctx + 12, &protocol, 4);
        memcpy(ctx + 60, &port, 4);
        memset(out, 0xee, sizeof out);
        req.ctx_in = addr(ctx);
        req.ctx_size_in = sizeof ctx;
        req.ctx_out = addr(out);
        req.ctx_size_out = sizeof out;
        req.repeat = 3;
    }
    // The command's record is big-endian; the runner writes its answers
    // into the caller's copy as the request record lays them out.
    int run(bpf_prog *prog)
    {
        // Rebuilt from req on each call, so one object can be run repeatedly with changed
        // settings. The out array is not refilled between runs.
        attr = {};
        bpf_attr_set_u32(&attr, 8, req.data_size_in);
        bpf_attr_set_u64(&attr, 16, req.data_in);
        bpf_attr_set_u32(&attr, 32, req.repeat);
        bpf_attr_set_u32(&attr, 40, req.ctx_size_in);
        bpf_attr_set_u32(&attr, 44, req.ctx_size_out);
        bpf_attr_set_u64(&attr, 48, req.ctx_in);
        bpf_attr_set_u64(&attr, 56, req.ctx_out);
        lookup_runs = 0;
        result_rec = {};
        return test_run_socket_lookup(prog, &attr, reinterpret_cast<bpf_cmd_attr *>(&result_rec));
    }
    test_request result_rec{};
    const test_request &result() const { return result_rec; }
    // The first eight bytes of the returned context carry the cookie. Before a context has been
    // written back they still hold the 0xee fill.
    u64 cookie() const
    {
        u64 c;
        memcpy(&c, out, sizeof c);
        return c;
    }
};

TEST(BpfTestRun, socket_lookup_runs_and_reports_the_selection)
{
    vtest::prog_buf pb({vtest::exit_()}, 30, 36);
    bpf_prog *prog = pb.get();
    // The lone exit instruction is there to build the program; the runner enters lookup_prog
    // through this pointer.
    prog->run_entry = lookup_prog;
    std::vector<u8> raw(sizeof(sock), 0);
    sock *sk = reinterpret_cast<sock *>(raw.data());
    sk->sk_family = 2;
    sk->sk_protocol = 17;
    sk->sk_net = &init_net;
    sock_valbool_flag(sk, SOCK_RCU_FREE, true);

    {
        // Each refusal uses a fresh lookup_run, so one fault cannot hide another.
        lookup_run r;
        u32 v = 1;
        memcpy(r.ctx + 8, &v, 4);
        EXPECT_EQ(r.run(prog), -EAFNOSUPPORT);
        v = 65536;
        lookup_run p;
        memcpy(p.ctx + 36, &v, 4);
        EXPECT_EQ(p.run(prog), -ERANGE);
        lookup_run d;
        u8 data[14] = {};
        d.req.data_in = addr(data);
        d.req.data_size_in = sizeof data;
        EXPECT_EQ(d.run(prog), -EINVAL) << "no data";
        lookup_run n;
        n.req.ctx_in = n.req.ctx_out = 0;
        EXPECT_EQ(n.run(prog), -EINVAL) << "a context is needed";
        EXPECT_EQ(lookup_runs, 0u) << "refused before running";
    }
    vtest::prog_buf other({vtest::exit_()}, 8);
    lookup_run wrong;
    EXPECT_EQ(wrong.run(other.get()), -EINVAL) << "another program type";

    // Every run starts without a choice, so the third still selects.
    lookup_pick = sk;
    // Three repeats with one socket: had the first selection stayed in place, the assign in the
    // later runs would fail and the return value would be 0 instead of 1.
    lookup_run r;
    ASSERT_EQ(r.run(prog), 0);
    EXPECT_EQ(lookup_runs, 3u);
    EXPECT_EQ(r.result().retval, 1u);
    EXPECT_EQ(r.result().data_size_out, 0u);
    EXPECT_NE(r.cookie(), 0u);
    EXPECT_EQ(r.cookie(), sock_cookie_get(sk));
    u32 port;
    memcpy(&port, r.out + 60, 4);
    EXPECT_EQ(port, 7777u) << "the rest of the context comes back";

    // A member of a reuse-port group: balancing cannot be run here.
    reuseport_group *g = reinterpret_cast<reuseport_group *>(raw.data());
    sk->sk_reuseport_cb = g;
    EXPECT_EQ(r.run(prog), -EOPNOTSUPP);
    lookup_flags = 2;
    EXPECT_EQ(r.run(prog), 0) << "unless balancing was declined";
    sk->sk_reuseport_cb = nullptr;
    lookup_flags = 0;

    // Dropping without a selection answers 0 and cookie 0.
    lookup_pick = nullptr;
    lookup_answer = 0;
    // A new object, whose out still holds the fill, so a cookie of 0 must have been written by the
    // runner.
    lookup_run dropped;
    ASSERT_EQ(dropped.run(prog), 0);
    EXPECT_EQ(dropped.result().retval, 0u);
    EXPECT_EQ(dropped.cookie(), 0u);
    lookup_answer = 1;
}

// A flow-dissector program as a plain function: it counts the runs that
// started from fresh keys, then writes past the data and passes or drops.
u32 flow_fresh_runs = 0, flow_runs = 0, flow_answer = 0;
u32 flow_prog(const void *ctx, const bpf_insn *)
{
    const auto *c = static_cast<const bpf_flow_dissector *>(ctx);
    bpf_flow_keys *k = c->flow_keys;
    flow_runs++;
    // True for keys prepared anew. A second run that saw the first one's changes would find thoff
    // 0xffff and sport 0x1234 and would not be counted.
    if (k->nhoff == 14 && k->thoff == 14 && k->n_proto == cpu_to_be16(0x0800) && k->flags == 4 && !k->sport)
        flow_fresh_runs++;
    // Far beyond the 60-byte frame on purpose; the runner has to bring it back to 60.
    k->thoff = 0xffff;
    k->sport = 0x1234;
    k->ip_proto = static_cast<const u8 *>(c->data)[23];
    return flow_answer;
}

TEST(BpfTestRun, flow_dissector_runs_fill_the_keys_from_fresh_each_time)
{
    vtest::prog_buf pb({vtest::exit_()}, 22, 17);
    bpf_prog *prog = pb.get();
    prog->run_entry = flow_prog;
    u8 frame[60] = {};
    frame[12] = 0x08;
    frame[23] = 17;
    bpf_flow_keys in{}, back{}, keys{};
    in.flags = 4;
    test_request result{};
    // Takes the counters and the result back to zero before the call, but leaves keys and back as
    // they are. A null ctx is passed with size 0.
    auto run = [&](bpf_prog *p, u32 size, const void *ctx) {
        bpf_cmd_attr attr{};
        bpf_attr_set_u32(&attr, 8, size);
        bpf_attr_set_u64(&attr, 16, addr(frame));
        bpf_attr_set_u64(&attr, 24, addr(&keys));
        // Two repeats are the fewest that can show whether a run inherits keys from the one
        // before.
        bpf_attr_set_u32(&attr, 32, 2);
        bpf_attr_set_u32(&attr, 40, ctx ? sizeof in : 0);
        bpf_attr_set_u32(&attr, 44, sizeof back);
        bpf_attr_set_u64(&attr, 48, addr(ctx));
        bpf_attr_set_u64(&attr, 56, addr(&back));
        flow_runs = flow_fresh_runs = 0;
        result = {};
        return test_run_flow_dissector(p, &attr, reinterpret_cast<bpf_cmd_attr *>(&result));
    };
    ASSERT_EQ(run(prog, sizeof frame, &in), 0);
    EXPECT_EQ(flow_runs, 2u);
    EXPECT_EQ(flow_fresh_runs, 2u) << "each run starts from the set-up keys";
    EXPECT_EQ(result.retval, 1u) << "a pass is a good dissection";
    EXPECT_EQ(result.data_size_out, (u32)sizeof(bpf_flow_keys));
    EXPECT_EQ(keys.thoff, 60) << "held to the data";
    EXPECT_EQ(keys.nhoff, 14);
    EXPECT_EQ(keys.sport, 0x1234);
    EXPECT_EQ(keys.ip_proto, 17);
    EXPECT_EQ(back.flags, 4u) << "the context comes back";

    // A drop is still a successful test run: the call returns 0 and the verdict appears as retval
    // 0.
    flow_answer = 2;
    ASSERT_EQ(run(prog, sizeof frame, &in), 0);
    EXPECT_EQ(result.retval, 0u);
    flow_answer = 0;

    bpf_flow_keys dirty = in;
    dirty.nhoff = 1;
    EXPECT_EQ(run(prog, sizeof frame, &dirty), -EINVAL) << "only the flags may be given";
    EXPECT_EQ(run(prog, 13, &in), -EINVAL) << "shorter than an Ethernet header";
    EXPECT_EQ(flow_runs, 0u);
    vtest::prog_buf other({vtest::exit_()}, 3);
    EXPECT_EQ(run(other.get(), sizeof frame, &in), -EINVAL) << "another program type";
}

} // namespace
