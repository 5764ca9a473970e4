// Messages through a socket's family as the ring's entry points run them:
// a user header imported for a later send, the send with its control
// buffer, and a receive writing the name, flags and control length back
// into the user's header.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "seam/host_names.h"
#include "support/user_pages.h"
#include "skb_test.h"
#include <net/socket.h>
#include <net/sock.h>
#include <net/scm.h>
#include <net/net_namespace.h>
#include <morvu/fs.h>
#include <morvu/file.h>
#include <morvu/uio.h>
#include <morvu/errno.h>

namespace {

// What the family's send or receive was handed.
struct seen_call {
    // Stays 0 when the call was refused before it reached the family.
    int calls;
    size_t len;
    unsigned int flags;
    // Tells a control pointer still in user memory from a kernel copy of the bytes.
    bool control_is_user;
    std::vector<u8> control;
    std::vector<u8> data;
    int omem;                 // option memory charged while the family ran
    unsigned int start_flags; // the message flags a receive starts from
};
// The family's functions are plain pointers without a context argument, so they report through
// this global. SetUp clears it, and tests that send several times clear it again before each send.
seen_call seen;
// A nonzero value is returned by the fake family in place of its normal byte count.
int family_answer;

int fake_sendmsg(socket *so, msg_header *m, size_t len)
{
    seen.calls++;
    seen.len = len;
    seen.flags = m->msg_flags;
    seen.control_is_user = m->msg_control_is_user;
    // The bytes are copied out while the family runs, because the buffer belongs to the send call
    // and need not outlive it. A null pointer with length 0 gives an empty vector.
    seen.control.assign(static_cast<u8 *>(m->msg_control), static_cast<u8 *>(m->msg_control) + m->msg_controllen);
    seen.data.resize(len);
    EXPECT_EQ(_copy_from_iter(seen.data.data(), len, &m->msg_iter), len);
    // The charge has to be sampled here: it is back to 0 by the time msghdr_send_sock returns.
    seen.omem = atomic_read(&so->sk->sk_omem_alloc);
    return family_answer ? family_answer : (int)len;
}

// Answers with a 16-byte name, two control messages and 5 data bytes,
// and marks the message control-truncated.
int fake_recvmsg(socket *, msg_header *m, size_t len, int flags)
{
    seen.calls++;
    seen.len = len;
    seen.flags = (unsigned int)flags;
    seen.control_is_user = m->msg_control_is_user;
    seen.start_flags = m->msg_flags;
    // An error leaves before the name, control or data are touched, which lets a test check that
    // nothing reaches the user's header.
    if (family_answer)
        return family_answer;
    u8 name[16];
    for (int i = 0; i < 16; i++)
        name[i] = (u8)(0xa0 + i);
    // All 16 bytes are written whatever size the user's name buffer has; msghdr_recv_sock does the
    // cutting when it copies the name out.
    memcpy(m->msg_name, name, sizeof name);
    m->msg_namelen = sizeof name;
    const int one = 1;
    const u8 two[5] = {1, 2, 3, 4, 5};
    // Each put_cmsg moves the control pointer on and lowers the remaining length, and the receive
    // call derives the length it reports from that. The second message has 5 data bytes so that
    // padding counts too.
    EXPECT_EQ(put_cmsg(m, 0, 2, sizeof one, &one), 0);
    EXPECT_EQ(put_cmsg(m, 0, 7, sizeof two, two), 0);
    // Added with an or, so the close-on-exec flag the message started with survives into the flags
    // written back.
    m->msg_flags |= MSG_CTRUNC_FLAG;
    EXPECT_EQ(_copy_to_iter("hello", 5, &m->msg_iter), 5u);
    return 5;
}

constexpr sock_family_ops fake_ops = {
    .family = 44,
    .sendmsg = fake_sendmsg,
    .recvmsg = fake_recvmsg,
};

// Joins a real sock to a socket whose family is the fake one, so the message calls run their own
// code on both sides of the family. The socket, wait queue and file are members and outlive the
// sock, which is allocated for each test and put in TearDown.
struct SocketMsg : skb_env {
    proto prot{};
    socket so{};
    socket_wq wq{};
    file f{};
    sock *sk = nullptr;
    // The caller's vector array for imports. Eight entries fit; a ninth makes the import allocate
    // an array.
    iovec fast[8];

    void SetUp() override
    {
        skb_env::SetUp();
        // sk_alloc takes the size of the object from the protocol, so this must be set before the
        // allocation.
        prot.obj_size = sizeof(sock);
        init_waitqueue_head(&wq.wait);
        so.wq = &wq;
        so.type = SOCK_DGRAM;
        so.ops = &fake_ops;
        // The calls look at this file's flags to decide whether to add MSG_DONTWAIT.
        so.file = &f;
        sk = sk_alloc(&init_net, 44, GFP_KERNEL, &prot, 1);
        ASSERT_NE(sk, nullptr);
        sock_init_data(&so, sk);
        seen = {};
        family_answer = 0;
    }
    void TearDown() override
    {
        // The socket is part of the fixture and not of the sock, so the link is cut before the
        // last reference goes. The leak check comes after the put, when the sock's memory should
        // be back.
        sk->sk_socket = nullptr;
        sock_put(sk);
        expect_no_leaks();
    }
};

TEST_F(SocketMsg, import_for_send_copies_the_name_and_imports_the_vectors)
{
    u8 a[5] = {'a', 'b', 'c', 'd', 'e'}, b[7] = {'f', 'g', 'h', 'i', 'j', 'k', 'l'};
    u8 name[20];
    for (int i = 0; i < 20; i++)
        name[i] = (u8)i;
    u8 control[4];
    // An empty vector in the middle must neither end the import nor add to the total: 5 + 0 + 7 =
    // 12 bytes.
    iovec vec[3] = {{a, sizeof a}, {nullptr, 0}, {b, sizeof b}};
    user_msghdr um = {name, 16, vec, 3, control, 4, 0x80};
    msg_header m{};
    sockaddr_store st;
    memset(&st, 0, sizeof st);
    // Goes in as the array to use and comes back as the array to free: null if the caller's own
    // was enough, or a new one if it was not.
    iovec *iov = fast;
    ASSERT_EQ(msghdr_import_for_send(&um, &m, &st, &iov), 0);
    EXPECT_EQ(iov, nullptr) << "three vectors fit the caller's array";
    EXPECT_EQ(m.msg_name, &st);
    EXPECT_EQ(m.msg_namelen, 16);
    EXPECT_EQ(memcmp(&st, name, 16), 0);
    // The source holds 16 at this index, so copying more than namelen would show here.
    EXPECT_EQ(reinterpret_cast<u8 *>(&st)[16], 0) << "only the name's length is copied";
    EXPECT_TRUE(m.msg_control_is_user);
    EXPECT_EQ(m.msg_control_user, control);
    EXPECT_EQ(m.msg_controllen, 4u);
    EXPECT_EQ(iov_iter_count(&m.msg_iter), 12u);
    u8 got[12];
    EXPECT_EQ(_copy_from_iter(got, sizeof got, &m.msg_iter), 12u);
    EXPECT_EQ(memcmp(got, "abcdefghijkl", 12), 0);

    // Nine vectors need an array of their own, which the caller frees.
    iovec many[9];
    for (auto &v : many)
        v = {a, 1};
    um = {nullptr, 0, many, 9, nullptr, 0, 0};
    m = {};
    iov = fast;
    ASSERT_EQ(msghdr_import_for_send(&um, &m, &st, &iov), 0);
    EXPECT_NE(iov, nullptr);
    EXPECT_NE(iov, fast);
    EXPECT_EQ(m.msg_name, nullptr);
    EXPECT_EQ(iov_iter_count(&m.msg_iter), 9u);
    kfree(iov);
}

TEST_F(SocketMsg, import_for_send_refusals_leave_no_array)
{
    {
        // Faults start at the edge: everything the calls read as user
        // memory lies in the page below it.
        user_fault_area fault;
        // The fault area hands out its edge, and one page below it is the start of readable
        // memory. The pieces are placed at fixed offsets in that page so that they do not overlap.
        u8 *page = fault.edge() - fault.page();
        u8 *a = page;
        auto *vec = reinterpret_cast<iovec *>(page + 64);
        auto *negative = vec + 1;
        auto *um = reinterpret_cast<user_msghdr *>(page + 256);
        vec[0] = {a, 4};
        // The largest size_t is -1 when taken as a signed length, and that is how the import has
        // to see it.
        negative[0] = {a, (size_t)-1};
        // The last vector that fits below the edge. A count of 2 makes the import read a second
        // one that lies wholly in the fault.
        auto *edge_vec = reinterpret_cast<iovec *>(fault.edge() - sizeof(iovec));
        *edge_vec = {a, 1};
        struct row {
            const char *what;
            user_msghdr um;
            int err;
        } rows[] = {
            {"1025 vectors", {nullptr, 0, vec, 1025, nullptr, 0, 0}, -EMSGSIZE},
            {"negative name length", {a, -1, vec, 1, nullptr, 0, 0}, -EINVAL},
            {"name past the user's memory", {fault.edge() - 2, 4, vec, 1, nullptr, 0, 0}, -EFAULT},
            {"negative vector length", {nullptr, 0, negative, 1, nullptr, 0, 0}, -EINVAL},
            {"vector array running into a fault", {nullptr, 0, edge_vec, 2, nullptr, 0, 0}, -EFAULT},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            *um = r.um;
            msg_header m{};
            sockaddr_store st;
            iovec *iov = fast;
            EXPECT_EQ(msghdr_import_for_send(um, &m, &st, &iov), r.err);
            // A refused import must also clear the pointer, so that a caller who frees it on every
            // path passes null to kfree and not its own stack array.
            EXPECT_EQ(iov, nullptr);
        }
        msg_header m{};
        sockaddr_store st;
        iovec *iov = fast;
        EXPECT_EQ(msghdr_import_for_send(reinterpret_cast<user_msghdr *>(fault.edge() - 8), &m, &st, &iov), -EFAULT)
            << "a header running into a fault";
        EXPECT_EQ(iov, nullptr);
    }

    // The last of nine vectors ends past the user limit: the array made
    // for them goes again. Only the header and the array are read, so they
    // need user memory below the limit, not the page that ends at it.
    user_limit_area lim(false);
    ASSERT_TRUE(lim.ok());
    auto *um = reinterpret_cast<user_msghdr *>(lim.scratch());
    auto *many = reinterpret_cast<iovec *>(lim.scratch() + 64);
    // Eight good one-byte vectors come first, so the import has allocated its array and accepted
    // most of it before it meets the bad one.
    for (int i = 0; i < 8; i++)
        many[i] = {lim.end() - 100, 1};
    // Starts on the last user byte and is two bytes long, so it crosses the limit by one.
    many[8] = {lim.end() - 1, 2};
    *um = {nullptr, 0, many, 9, nullptr, 0, 0};
    msg_header m{};
    sockaddr_store st;
    iovec *iov = fast;
    EXPECT_EQ(msghdr_import_for_send(um, &m, &st, &iov), -EFAULT);
    EXPECT_EQ(iov, nullptr);
}

TEST_F(SocketMsg, send_takes_no_header_flags_and_controls_above_32_bytes_from_option_memory)
{
    u8 data[6] = {'d', 'a', 't', 'a', '!', '?'};
    u8 control[40];
    for (int i = 0; i < 40; i++)
        control[i] = (u8)(i + 1);
    iovec vec[1] = {{data, sizeof data}};
    struct row {
        const char *what;
        void *control;
        u32 controllen;
        bool nonblocking;
        int err;      // the send's answer
        // What the family sees charged. Up to 32 control bytes cost nothing, 33 cost 33, and -1
        // marks a send that must fail before the family is called.
        int omem;     // option memory while the family ran
    } rows[] = {
        {"no control", nullptr, 0, false, 6, 0},
        {"32 bytes on the stack", control, 32, true, 6, 0},
        {"33 bytes from option memory", control, 33, false, 6, 33},
        {"above optmem_max", control, (u32)sysctl_optmem_max + 1, false, -ENOBUFS, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        seen = {};
        // A nonblocking file has to reach the family as MSG_DONTWAIT, although the caller passes
        // only MSG_NOSIGNAL.
        f.f_oflags = r.nonblocking ? open_nonblock : 0;
        // MSG_EOR is set in the user's header only to show that it gets dropped; the family's
        // flags come from the call argument and the file.
        user_msghdr um = {nullptr, 0, vec, 1, r.control, r.controllen, MSG_EOR_FLAG};
        msg_header m{};
        sockaddr_store st;
        iovec *iov = fast;
        ASSERT_EQ(msghdr_import_for_send(&um, &m, &st, &iov), 0);
        EXPECT_EQ(msghdr_send_sock(&so, &m, MSG_NOSIGNAL_FLAG), r.err);
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0) << "option memory is returned";
        // For the refused row there is nothing recorded to compare, so the checks end with the
        // call count.
        if (r.omem < 0) {
            EXPECT_EQ(seen.calls, 0);
            continue;
        }
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.len, sizeof data);
        EXPECT_EQ(seen.data, std::vector<u8>(data, data + sizeof data));
        EXPECT_EQ(seen.flags, MSG_NOSIGNAL_FLAG | (r.nonblocking ? MSG_DONTWAIT_FLAG : 0u))
            << "the header's flags are not allowed";
        if (r.controllen) {
            EXPECT_FALSE(seen.control_is_user) << "the family gets a kernel copy";
        }
        EXPECT_EQ(seen.control, std::vector<u8>(control, control + r.controllen));
        EXPECT_EQ(seen.omem, r.omem);
    }

    // Control bytes running into a fault: refused, the option memory
    // given back, the family not called.
    user_fault_area fault;
    u8 *page = fault.edge() - fault.page();
    // Only the control buffer may fault here, so the header, the vector and the data all lie in
    // the readable page. Of the 33 control bytes 16 are readable and 17 are not, and 33 is enough
    // to need option memory.
    auto *fvec = reinterpret_cast<iovec *>(page);
    auto *fum = reinterpret_cast<user_msghdr *>(page + 64);
    *fvec = {page + 512, 6};
    *fum = {nullptr, 0, fvec, 1, fault.edge() - 16, 33, 0};
    seen = {};
    msg_header m{};
    sockaddr_store st;
    iovec *iov = fast;
    // The import only carries the control pointer along, so it succeeds; the bytes are first read
    // in msghdr_send_sock.
    ASSERT_EQ(msghdr_import_for_send(fum, &m, &st, &iov), 0);
    EXPECT_EQ(msghdr_send_sock(&so, &m, 0), -EFAULT);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(SocketMsg, receive_writes_the_name_flags_and_control_length_back)
{
    // Everything the user owns in one block, so the last case can lay the whole of it into the
    // page below a fault with a single cast.
    struct user_side {
        user_msghdr um;
        u8 name[32];
        alignas(8) u8 control[64];
        u8 data[16];
        iovec vec[1];
    };
    // Restores the user's side and imports it the way a receive does. The null store makes
    // msghdr_copy_from_user keep the user's name pointer in uaddr, and the vector becomes a
    // destination iterator of 16 bytes. It has to run before each receive, since a receive uses up
    // the iterator and overwrites the header.
    auto prepare = [&](user_side *u, int namelen, msg_header *m, void **uaddr) {
        memset(u->name, 0xee, sizeof u->name);
        memset(u->control, 0, sizeof u->control);
        u->vec[0] = {u->data, sizeof u->data};
        u->um = {u->name, namelen, u->vec, 1, u->control, sizeof u->control, 0};
        *m = {};
        iovec __user *uiov;
        size_t n;
        EXPECT_EQ(msghdr_copy_from_user(m, &u->um, nullptr, uaddr, &uiov, &n), 0);
        iovec *iov = fast;
        EXPECT_EQ(import_iovec(ITER_DEST, uiov, (unsigned int)n, 8, &iov, &m->msg_iter), (ssize_t)sizeof u->data);
    };

    user_side u;
    msg_header m;
    void *uaddr;
    prepare(&u, 32, &m, &uaddr);
    f.f_oflags = open_nonblock;
    EXPECT_EQ(msghdr_recv_sock(&so, &m, &u.um, uaddr, MSG_CMSG_CLOEXEC_FLAG | MSG_TRUNC_FLAG), 5);
    // The family's flag argument carries all the caller's flags plus the one from the nonblocking
    // file, while the message itself starts with the close-on-exec flag alone.
    EXPECT_EQ(seen.flags, MSG_CMSG_CLOEXEC_FLAG | MSG_TRUNC_FLAG | MSG_DONTWAIT_FLAG);
    EXPECT_EQ(seen.len, sizeof u.data);
    EXPECT_TRUE(seen.control_is_user);
    EXPECT_EQ(seen.start_flags, MSG_CMSG_CLOEXEC_FLAG) << "the family starts from the close-on-exec flag only";
    EXPECT_EQ(memcmp(u.data, "hello", 5), 0);
    EXPECT_EQ(u.um.msg_namelen, 16);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(u.name[i], 0xa0 + i) << i;
    EXPECT_EQ(u.name[16], 0xee);
    // MSG_TRUNC was asked for but is not reported: what comes back is the starting flag and
    // whatever the family added.
    EXPECT_EQ(u.um.msg_flags, MSG_CMSG_CLOEXEC_FLAG | MSG_CTRUNC_FLAG);
    // With a 12-byte header the first message takes 16 bytes and the second 17, padded to 20, so
    // 36 of the 64 bytes are reported.
    EXPECT_EQ(u.um.msg_controllen, cmsg_space(4) + cmsg_space(5)) << "the bytes the family's messages took";
    cmsg_header h;
    memcpy(&h, u.control + cmsg_space(4), sizeof h);
    EXPECT_EQ(h.cmsg_type, 7);
    EXPECT_EQ(h.cmsg_len, CMSG_HDR_LEN + 5);

    // A name buffer of 4 bytes gets 4 and learns the full length; without
    // a name pointer the length is left alone.
    prepare(&u, 4, &m, &uaddr);
    f.f_oflags = 0;
    EXPECT_EQ(msghdr_recv_sock(&so, &m, &u.um, uaddr, 0), 5);
    EXPECT_EQ(seen.flags, 0u);
    EXPECT_EQ(u.um.msg_namelen, 16);
    EXPECT_EQ(u.name[3], 0xa3);
    EXPECT_EQ(u.name[4], 0xee);
    prepare(&u, 4, &m, &uaddr);
    // The name pointer is the separate argument, not the one in the header, so passing null skips
    // the copy although the header still names a buffer.
    EXPECT_EQ(msghdr_recv_sock(&so, &m, &u.um, nullptr, 0), 5);
    EXPECT_EQ(u.um.msg_namelen, 4);
    EXPECT_EQ(u.name[0], 0xee);

    // A family error is returned with the user's header untouched.
    prepare(&u, 32, &m, &uaddr);
    // The fake family now fails before writing, so the header must keep the values prepare gave
    // it.
    family_answer = -EAGAIN;
    EXPECT_EQ(msghdr_recv_sock(&so, &m, &u.um, uaddr, 0), -EAGAIN);
    EXPECT_EQ(u.um.msg_namelen, 32);
    EXPECT_EQ(u.um.msg_controllen, sizeof u.control);
    EXPECT_EQ(u.um.msg_flags, 0u);
    family_answer = 0;

    // A user header whose flag and length words cannot be written (the
    // rest of the user's side in the page below the fault).
    user_fault_area fault;
    auto *fu = reinterpret_cast<user_side *>(fault.edge() - fault.page());
    // Placed so that the control length is the first field past the edge, with the flags behind
    // it. The fields before it are writable.
    auto *edge_um = reinterpret_cast<user_msghdr *>(fault.edge() - offsetof(user_msghdr, msg_controllen));
    prepare(fu, 32, &m, &uaddr);
    // With no name pointer the name step is skipped, so the error comes from writing the flags and
    // the control length, after the family has already delivered its data.
    EXPECT_EQ(msghdr_recv_sock(&so, &m, edge_um, nullptr, 0), -EFAULT);
}

} // namespace
