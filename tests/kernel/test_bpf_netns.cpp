// Flow-dissector and socket-lookup programs attached to network name
// spaces through bpf(2): direct attachment in the caller's name space,
// links in a fresh one, queries, link detach and update, and the links a
// name space leaves behind when it goes away, and a socket-lookup program
// run by the UDP lookup. Most cases make program objects of their own.
#include <morvu/ktest.h>
#include <morvu/bpf.h>
#include <morvu/bpf_netns.h>
#include <morvu/bpf_prog.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/idr.h>
#include <morvu/irqflags.h>
#include <morvu/nsfs.h>
#include <morvu/nsproxy.h>
#include <morvu/cred.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>
#include <net/flow_dissector.h>
#include <net/net_namespace.h>
#include <net/socket.h>
#include <net/sock.h>
#include <net/udp.h>
#include <morvu/bpf_verifier.h>
#include <uapi/in.h>
#include "ktest_assert.h"
#include "ktest_mmu.h"

namespace {

constexpr int CMD_ATTACH = 8, CMD_DETACH = 9, CMD_QUERY = 16, CMD_LINK_CREATE = 28, CMD_LINK_UPDATE = 29,
              CMD_LINK_DETACH = 34;
constexpr u32 FLOW_DISSECTOR = 22, SK_LOOKUP = 30;

// A program object with an id and one reference, held by a descriptor.
struct test_prog {
    bpf_prog *prog = nullptr;
    int fd = -1;

    // Without code: a program answering 1 that skips the verifier.
    test_prog(u32 type, u32 attach, const bpf_insn *code = nullptr, u32 len = 0)
    {
        bpf_prog *p = bpf_prog_alloc(bpf_prog_size(code ? len : 2), 0);
        if (!p)
            return;
        p->len = code ? len : 2;
        p->prog_type = type;
        p->expected_attach = attach;
        atomic64_set(&p->aux->refcnt, 1);
        if (code) {
            memcpy(p->insnsi, code, len * sizeof(bpf_insn));
            bpf_cmd_attr attr = {};
            int err = bpf_verify_program(&p, &attr, nullptr);
            if (err) {
                bpf_prog_free_memory(p);
                return;
            }
            p = bpf_prog_select_runtime(p, &err);
            if (err)
                return;
        } else {
            p->insnsi[0] = bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1);
            p->insnsi[1] = bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
            p->run_entry = bpf_prog_ret1;
        }
        // The id table is taken with interrupts masked.
        idr_preload(GFP_KERNEL);
        const unsigned long flags = arch_local_irq_save();
        const int id = idr_alloc_cyclic(&bpf_prog_idr, p, 1, 0x7fffffff, GFP_ATOMIC);
        arch_local_irq_restore(flags);
        idr_preload_end();
        if (id <= 0) {
            bpf_prog_free_memory(p);
            return;
        }
        p->aux->prog_id = (u32)id;
        fd = bpf_prog_install_fd(p);
        if (fd >= 0)
            prog = p;
    }
    ~test_prog()
    {
        if (fd >= 0) {
            (void)close_fd((unsigned)fd);
            flush_delayed_fput();
        }
    }
    test_prog(const test_prog &) = delete;
    test_prog &operator=(const test_prog &) = delete;
    u32 id() const { return prog->aux->prog_id; }
    s64 refs() const { return atomic64_read(&prog->aux->refcnt); }
};

// Closes a descriptor and runs its file's release now: a kernel thread's
// last put is deferred.
void close_now(int fd)
{
    (void)close_fd((unsigned)fd);
    flush_delayed_fput();
}

ns_identity *net_ns_ref(ns_identity *ns)
{
    get_net(container_of(ns, net_namespace, ns));
    return ns;
}

// A new name space reachable by a descriptor; the descriptor holds the
// only reference once the case lets go of its own.
struct test_netns {
    net_namespace *ns = nullptr;
    int fd = -1;

    test_netns()
    {
        net_namespace *n = net_namespace_copy(CLONE_NEWNET, &init_user_ns, &init_net);
        if (IS_ERR(n))
            return;
        fd = open_related_ns(&n->ns, net_ns_ref);
        if (fd < 0) {
            put_net(n);
            return;
        }
        ns = n;
    }
    // Closes the descriptor and drops the case's reference: the name
    // space's pre-exit has run when this returns.
    void close()
    {
        if (fd >= 0)
            close_now(fd);
        fd = -1;
        if (ns)
            put_net(ns);
        ns = nullptr;
        flush_workqueue(netns_wq);
    }
    ~test_netns() { close(); }
    test_netns(const test_netns &) = delete;
    test_netns &operator=(const test_netns &) = delete;
};

int own_netns_fd()
{
    return open_related_ns(&init_net.ns, net_ns_ref);
}

class bpf_caller {
public:
    long run(int cmd, const bpf_cmd_attr &attr)
    {
        memcpy(page_.kernel(0), attr.bytes, sizeof(attr.bytes));
        return bpf_syscall_dispatch(cmd, page_.user(0), sizeof(attr.bytes));
    }
    long attach(int target, int prog, u32 type, u32 flags = 0)
    {
        bpf_cmd_attr a = {};
        bpf_attr_set_u32(&a, 0, (u32)target);
        bpf_attr_set_u32(&a, 4, (u32)prog);
        bpf_attr_set_u32(&a, 8, type);
        bpf_attr_set_u32(&a, 12, flags);
        return run(CMD_ATTACH, a);
    }
    long detach(int target, int prog, u32 type)
    {
        bpf_cmd_attr a = {};
        bpf_attr_set_u32(&a, 0, (u32)target);
        bpf_attr_set_u32(&a, 4, (u32)prog);
        bpf_attr_set_u32(&a, 8, type);
        return run(CMD_DETACH, a);
    }
    // Query with room for that many ids at user offset 512.
    long query(int ns_fd, u32 type, u32 room)
    {
        bpf_cmd_attr a = {};
        bpf_attr_set_u32(&a, 0, (u32)ns_fd);
        bpf_attr_set_u32(&a, 4, type);
        bpf_attr_set_u32(&a, 12, 0xdead);
        bpf_attr_set_u64(&a, 16, room ? (u64)(unsigned long)page_.user(512) : 0);
        bpf_attr_set_u32(&a, 24, room);
        memset(page_.kernel(512), 0, 256);
        return run(CMD_QUERY, a);
    }
    u32 query_flags() const { return field(12); }
    u32 query_count() const { return field(24); }
    u32 id_at(unsigned i) const { return be(page_.kernel(512 + 4 * i)); }
    long link_create(int prog, int ns_fd, u32 type)
    {
        bpf_cmd_attr a = {};
        bpf_attr_set_u32(&a, 0, (u32)prog);
        bpf_attr_set_u32(&a, 4, (u32)ns_fd);
        bpf_attr_set_u32(&a, 8, type);
        return run(CMD_LINK_CREATE, a);
    }
    long link_update(int link, int prog)
    {
        bpf_cmd_attr a = {};
        bpf_attr_set_u32(&a, 0, (u32)link);
        bpf_attr_set_u32(&a, 4, (u32)prog);
        return run(CMD_LINK_UPDATE, a);
    }
    long link_detach(int link)
    {
        bpf_cmd_attr a = {};
        bpf_attr_set_u32(&a, 0, (u32)link);
        return run(CMD_LINK_DETACH, a);
    }

private:
    static u32 be(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
    u32 field(unsigned off) const { return be(page_.kernel(off)); }
    ktest_user_page page_;
};

// The namespace inode and attach type a link reports.
bool link_info(int fd, u32 *ino, u32 *type)
{
    bpf_attach_link *link = bpf_link_from_handle(fd);
    if (IS_ERR(link))
        return false;
    bpf_cmd_attr info = {};
    const int r = link->kind_ops->fill_info(link, &info);
    bpf_link_drop(link);
    *ino = bpf_attr_u32(&info, 16);
    *type = bpf_attr_u32(&info, 20);
    return r == 0;
}

} // namespace

KTEST(bpf_netns, flow_dissector_direct_attach_replace_query_and_detach)
{
    bpf_caller c;
    test_prog a(FLOW_DISSECTOR, BPF_FLOW_DISSECTOR), b(FLOW_DISSECTOR, BPF_FLOW_DISSECTOR);
    KT_ASSERT(a.prog && b.prog);
    const int nsfd = own_netns_fd();
    KT_ASSERT(nsfd >= 0);
    // An empty attach point: count and flags 0.
    KT_EXPECT_EQ(c.query(nsfd, BPF_FLOW_DISSECTOR, 4), 0);
    KT_EXPECT_EQ(c.query_count(), 0u);
    KT_EXPECT_EQ(c.query_flags(), 0u);
    // A target descriptor or flags are refused.
    KT_EXPECT_EQ(c.attach(nsfd, a.fd, BPF_FLOW_DISSECTOR), -EINVAL);
    KT_EXPECT_EQ(c.attach(0, a.fd, BPF_FLOW_DISSECTOR, 1), -EINVAL);
    KT_EXPECT_EQ(c.attach(0, a.fd, BPF_FLOW_DISSECTOR), 0);
    KT_EXPECT_EQ(a.refs(), 2);
    KT_EXPECT(flow_dissector_prog(&init_net) == a.prog);
    KT_EXPECT_EQ(c.attach(0, a.fd, BPF_FLOW_DISSECTOR), -EINVAL);
    // Another program replaces the first in place.
    KT_EXPECT_EQ(c.attach(0, b.fd, BPF_FLOW_DISSECTOR), 0);
    KT_EXPECT_EQ(a.refs(), 1);
    KT_EXPECT(flow_dissector_prog(&init_net) == b.prog);
    KT_EXPECT_EQ(c.query(nsfd, BPF_FLOW_DISSECTOR, 4), 0);
    KT_EXPECT_EQ(c.query_count(), 1u);
    KT_EXPECT_EQ(c.id_at(0), b.id());
    // Room 0 gives the count only.
    KT_EXPECT_EQ(c.query(nsfd, BPF_FLOW_DISSECTOR, 0), 0);
    KT_EXPECT_EQ(c.query_count(), 1u);
    KT_EXPECT_EQ(c.id_at(0), 0u);
    // A link cannot join a directly attached program.
    KT_EXPECT_EQ(c.link_create(a.fd, nsfd, BPF_FLOW_DISSECTOR), -EEXIST);
    KT_EXPECT_EQ(a.refs(), 1);
    KT_EXPECT_EQ(c.detach(0, a.fd, BPF_FLOW_DISSECTOR), -ENOENT);
    KT_EXPECT_EQ(c.detach(0, b.fd, BPF_FLOW_DISSECTOR), 0);
    KT_EXPECT_EQ(b.refs(), 1);
    KT_EXPECT(flow_dissector_prog(&init_net) == nullptr);
    KT_EXPECT_EQ(c.detach(0, b.fd, BPF_FLOW_DISSECTOR), -ENOENT);
    KT_EXPECT_EQ(c.query(nsfd, BPF_FLOW_DISSECTOR, 4), 0);
    KT_EXPECT_EQ(c.query_count(), 0u);
    // Query flags, and attach types that are no name space's.
    bpf_cmd_attr q = {};
    bpf_attr_set_u32(&q, 0, (u32)nsfd);
    bpf_attr_set_u32(&q, 4, BPF_FLOW_DISSECTOR);
    bpf_attr_set_u32(&q, 8, 1);
    KT_EXPECT_EQ(c.run(CMD_QUERY, q), -EINVAL);
    KT_EXPECT_EQ(netns_bpf_attach_in(&init_net, 18, a.prog), -EINVAL);
    close_now(nsfd);
}

KTEST(bpf_netns, socket_lookup_takes_up_to_64_links_and_no_direct_program)
{
    bpf_caller c;
    test_prog p(SK_LOOKUP, BPF_SK_LOOKUP), q(SK_LOOKUP, BPF_SK_LOOKUP);
    test_netns n;
    KT_ASSERT(p.prog && q.prog && n.ns);
    KT_EXPECT_EQ(c.attach(0, p.fd, BPF_SK_LOOKUP), -EINVAL);
    const int enabled = READ_ONCE(bpf_sk_lookup_enabled);
    int links[64];
    int made = 0;
    for (; made < 64; made++) {
        links[made] = (int)c.link_create(made == 1 ? q.fd : p.fd, n.fd, BPF_SK_LOOKUP);
        if (links[made] < 0)
            break;
    }
    KT_ASSERT_EQ(made, 64);
    KT_EXPECT_EQ(c.link_create(p.fd, n.fd, BPF_SK_LOOKUP), -E2BIG);
    KT_EXPECT_EQ(READ_ONCE(bpf_sk_lookup_enabled), enabled + 64);
    KT_EXPECT_EQ(p.refs(), 64);
    // Attach order; a short room gives the first ids and ENOSPC.
    KT_EXPECT_EQ(c.query(n.fd, BPF_SK_LOOKUP, 3), -ENOSPC);
    KT_EXPECT_EQ(c.query_count(), 64u);
    KT_EXPECT_EQ(c.id_at(0), p.id());
    KT_EXPECT_EQ(c.id_at(1), q.id());
    KT_EXPECT_EQ(c.id_at(2), p.id());
    KT_EXPECT_EQ(c.id_at(3), 0u);
    // Within the caller's name space direct attachment is still refused.
    KT_EXPECT_EQ(netns_bpf_attach_in(n.ns, BPF_SK_LOOKUP, p.prog), -EEXIST);
    // Detaching one link rebuilds the array without it.
    KT_EXPECT_EQ(c.link_detach(links[1]), 0);
    KT_EXPECT_EQ(c.query(n.fd, BPF_SK_LOOKUP, 2), -ENOSPC);
    KT_EXPECT_EQ(c.query_count(), 63u);
    KT_EXPECT_EQ(c.id_at(1), p.id());
    KT_EXPECT_EQ(READ_ONCE(bpf_sk_lookup_enabled), enabled + 63);
    for (int i = 0; i < made; i++)
        close_now(links[i]);
    KT_EXPECT_EQ(READ_ONCE(bpf_sk_lookup_enabled), enabled);
    KT_EXPECT_EQ(c.query(n.fd, BPF_SK_LOOKUP, 2), 0);
    KT_EXPECT_EQ(c.query_count(), 0u);
    KT_EXPECT(netns_bpf_run_array(n.ns, NETNS_BPF_SK_LOOKUP) == nullptr);
    KT_EXPECT_EQ(p.refs(), 1);
    KT_EXPECT_EQ(q.refs(), 1);
}

KTEST(bpf_netns, flow_dissector_link_update_detach_and_second_link)
{
    bpf_caller c;
    test_prog a(FLOW_DISSECTOR, BPF_FLOW_DISSECTOR), b(FLOW_DISSECTOR, BPF_FLOW_DISSECTOR),
        other(SK_LOOKUP, BPF_SK_LOOKUP);
    test_netns n;
    KT_ASSERT(a.prog && b.prog && other.prog && n.ns);
    // A link of another attach type than its program's.
    KT_EXPECT_EQ(c.link_create(a.fd, n.fd, BPF_SK_LOOKUP), -EINVAL);
    const int l = (int)c.link_create(a.fd, n.fd, BPF_FLOW_DISSECTOR);
    KT_ASSERT(l >= 0);
    KT_EXPECT_EQ(c.link_create(b.fd, n.fd, BPF_FLOW_DISSECTOR), -E2BIG);
    KT_EXPECT(flow_dissector_prog(n.ns) == a.prog);
    u32 ino = 0, type = 0;
    KT_EXPECT(link_info(l, &ino, &type));
    KT_EXPECT_EQ(ino, n.ns->ns.inum);
    KT_EXPECT_EQ(type, BPF_FLOW_DISSECTOR);
    // Update: the program changes in the run array and the slot.
    KT_EXPECT_EQ(c.link_update(l, other.fd), -EINVAL);
    KT_EXPECT_EQ(c.link_update(l, b.fd), 0);
    KT_EXPECT_EQ(a.refs(), 1);
    KT_EXPECT_EQ(b.refs(), 2);
    KT_EXPECT(flow_dissector_prog(n.ns) == b.prog);
    KT_EXPECT_EQ(c.query(n.fd, BPF_FLOW_DISSECTOR, 1), 0);
    KT_EXPECT_EQ(c.id_at(0), b.id());
    // Detach empties the name space; the link lives on without it.
    KT_EXPECT_EQ(c.link_detach(l), 0);
    KT_EXPECT_EQ(c.query(n.fd, BPF_FLOW_DISSECTOR, 1), 0);
    KT_EXPECT_EQ(c.query_count(), 0u);
    KT_EXPECT(flow_dissector_prog(n.ns) == nullptr);
    KT_EXPECT_EQ(c.link_update(l, a.fd), -ENOLINK);
    KT_EXPECT(link_info(l, &ino, &type));
    KT_EXPECT_EQ(ino, 0u);
    KT_EXPECT_EQ(c.link_detach(l), 0);
    // The point is free again for a new link.
    const int l2 = (int)c.link_create(a.fd, n.fd, BPF_FLOW_DISSECTOR);
    KT_EXPECT(l2 >= 0);
    close_now(l);
    if (l2 >= 0)
        close_now(l2);
    KT_EXPECT_EQ(a.refs(), 1);
    KT_EXPECT_EQ(b.refs(), 1);
    KT_EXPECT(netns_bpf_run_array(n.ns, NETNS_BPF_FLOW_DISSECTOR) == nullptr);
}

KTEST(bpf_netns, closing_the_name_space_detaches_links_and_drops_programs)
{
    bpf_caller c;
    test_prog fd_prog(FLOW_DISSECTOR, BPF_FLOW_DISSECTOR), sk(SK_LOOKUP, BPF_SK_LOOKUP),
        direct(FLOW_DISSECTOR, BPF_FLOW_DISSECTOR);
    KT_ASSERT(fd_prog.prog && sk.prog && direct.prog);
    const int enabled = READ_ONCE(bpf_sk_lookup_enabled);
    int fl, s1, s2;
    {
        test_netns n;
        KT_ASSERT(n.ns);
        fl = (int)c.link_create(fd_prog.fd, n.fd, BPF_FLOW_DISSECTOR);
        s1 = (int)c.link_create(sk.fd, n.fd, BPF_SK_LOOKUP);
        s2 = (int)c.link_create(sk.fd, n.fd, BPF_SK_LOOKUP);
        KT_ASSERT(fl >= 0 && s1 >= 0 && s2 >= 0);
        KT_EXPECT_EQ(READ_ONCE(bpf_sk_lookup_enabled), enabled + 2);
        n.close();
    }
    KT_EXPECT_EQ(READ_ONCE(bpf_sk_lookup_enabled), enabled);
    const int links[] = {fl, s1, s2};
    for (int l : links) {
        u32 ino = 1, type = 0;
        KT_EXPECT(link_info(l, &ino, &type));
        KT_EXPECT_EQ(ino, 0u);
        KT_EXPECT_EQ(c.link_update(l, l == fl ? fd_prog.fd : sk.fd), -ENOLINK);
        KT_EXPECT_EQ(c.link_detach(l), 0);
    }
    // The links keep their programs until they are closed.
    KT_EXPECT_EQ(sk.refs(), 3);
    for (int l : links)
        close_now(l);
    KT_EXPECT_EQ(READ_ONCE(bpf_sk_lookup_enabled), enabled);
    KT_EXPECT_EQ(sk.refs(), 1);
    KT_EXPECT_EQ(fd_prog.refs(), 1);
    // A directly attached program's reference goes with the name space.
    {
        test_netns n;
        KT_ASSERT(n.ns);
        bpf_prog_inc(direct.prog);
        KT_EXPECT_EQ(netns_bpf_attach_in(n.ns, BPF_FLOW_DISSECTOR, direct.prog), 0);
        KT_EXPECT_EQ(c.query(n.fd, BPF_FLOW_DISSECTOR, 1), 0);
        KT_EXPECT_EQ(c.id_at(0), direct.id());
        KT_EXPECT_EQ(direct.refs(), 2);
        n.close();
    }
    KT_EXPECT_EQ(direct.refs(), 1);
}

KTEST(bpf_netns, socket_lookup_program_refuses_one_port_at_the_udp_lookup)
{
    // Drop lookups for local port 7777, pass the rest.
    const bpf_insn code[] = {
        bpf_make_insn(BPF_LDX | BPF_MEM | BPF_W, 2, 1, 60, 0),
        bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1),
        bpf_make_insn(BPF_JMP | BPF_JNE | BPF_K, 2, 0, 1, 7777),
        bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
        bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    bpf_caller c;
    test_prog p(SK_LOOKUP, BPF_SK_LOOKUP, code, 5);
    test_netns n;
    KT_ASSERT(p.prog && n.ns);
    socket *a = nullptr, *b = nullptr;
    KT_EXPECT_EQ(sock_create_kern(n.ns, 2, 2, 0, &a), 0);
    KT_EXPECT_EQ(sock_create_kern(n.ns, 2, 2, 0, &b), 0);
    KT_ASSERT(a && b);
    sockaddr_in addr = {};
    addr.sin_family = 2;
    addr.sin_port = cpu_to_be16(7777);
    KT_EXPECT_EQ(kernel_bind(a, &addr, sizeof addr), 0);
    addr.sin_port = cpu_to_be16(7778);
    KT_EXPECT_EQ(kernel_bind(b, &addr, sizeof addr), 0);
    auto found = [&](unsigned port) {
        sock *sk = udp4_lib_lookup(n.ns, cpu_to_be32(0x0a000001), cpu_to_be16(1000), cpu_to_be32(0x7f000001),
                                   cpu_to_be16((u16)port), 0);
        if (sk)
            sock_put(sk);
        return sk;
    };
    KT_EXPECT(found(7777) == a->sk);
    const long link = c.link_create(p.fd, n.fd, BPF_SK_LOOKUP);
    KT_ASSERT(link >= 0);
    KT_EXPECT(found(7777) == nullptr);
    KT_EXPECT(found(7778) == b->sk);
    close_now((int)link);
    KT_EXPECT(found(7777) == a->sk);
    sock_release(a);
    sock_release(b);
}
