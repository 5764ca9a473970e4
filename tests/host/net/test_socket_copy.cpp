// The socket calls' copy rules on the host: address lengths in and out,
// message-header limits and the socketcall argument table; the network
// header size of kernel sockets.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include "support/user_pages.h"
#include <net/socket.h>
#include <net/inet_sock.h>
#include <net/ip_options.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_opt.h>
#include <net/tcp_core.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <morvu/errno.h>

namespace {

TEST(SocketCopy, address_in_refuses_above_128_and_copies_nothing_for_zero)
{
    // The source is longer than any accepted address, so a wrong length check would show up as a
    // copy and not as a fault.
    unsigned char src[200];
    memset(src, 0x5a, sizeof src);
    sockaddr_store st;
    memset(&st, 0, sizeof st);
    // 129 is one more than the 128 bytes the store holds; a negative length gets the same error
    // instead of being taken as a huge unsigned size.
    EXPECT_EQ(sockaddr_copy_from_user(src, 129, &st), -EINVAL);
    EXPECT_EQ(sockaddr_copy_from_user(src, -1, &st), -EINVAL);
    EXPECT_EQ(sockaddr_copy_from_user(src, 0, &st), 0);
    EXPECT_EQ(st.ss_family, 0);
    EXPECT_EQ(sockaddr_copy_from_user(src, 128, &st), 0);
    // The family takes the first two bytes, so data[125] is byte 127, the last of the 128 copied.
    EXPECT_EQ(st.data[125], 0x5a);
    user_fault_area a;
    // Only four of the eight bytes lie below the edge, so the copy starts on readable memory and
    // faults halfway.
    EXPECT_EQ(sockaddr_copy_from_user(a.edge() - 4, 8, &st), -EFAULT);
}

TEST(SocketCopy, address_out_copies_the_smaller_length_and_reports_the_full_one)
{
    unsigned char kaddr[128];
    // Each byte holds its own index, at most 127, so no copied byte can be mistaken for the 0xee
    // fill.
    for (int i = 0; i < 128; i++)
        kaddr[i] = (unsigned char)i;
    struct row {
        // ulen goes in through the length pointer and want_len comes back through it. With 4 and
        // 16, four bytes are copied but 16 is reported, which tells the caller the name was cut; a
        // refused length of -1 stays as it was.
        int ulen, klen, want_copied, want_len, want_err;
    } rows[] = {
        {4, 16, 4, 16, 0},
        {100, 16, 16, 16, 0},
        {0, 16, 0, 16, 0},
        {-1, 16, 0, -1, -EINVAL},
    };
    for (const row &r : rows) {
        unsigned char out[160];
        memset(out, 0xee, sizeof out);
        int len = r.ulen;
        EXPECT_EQ(sockaddr_copy_to_user(kaddr, r.klen, out, &len), r.want_err) << r.ulen;
        EXPECT_EQ(len, r.want_len) << r.ulen;
        if (r.want_copied) {
            EXPECT_EQ(memcmp(out, kaddr, (size_t)r.want_copied), 0);
        }
        // The first byte after the copy must still be fill. For the rows that copy nothing this is
        // out[0].
        EXPECT_EQ(out[r.want_copied], 0xee) << r.ulen;
    }
    user_fault_area a;
    int len = 8;
    EXPECT_EQ(sockaddr_copy_to_user(kaddr, 8, a.edge() - 4, &len), -EFAULT);
    // Here the length word itself crosses the edge, so the call fails on the length and not on the
    // address buffer.
    EXPECT_EQ(sockaddr_copy_to_user(kaddr, 8, kaddr, reinterpret_cast<int *>(a.edge() - 2)), -EFAULT);
}

TEST(SocketCopy, header_cuts_the_name_to_128_and_refuses_a_long_vector)
{
    unsigned char name[200];
    memset(name, 7, sizeof name);
    iovec vec[1] = {{name, 1}};
    struct row {
        void *name;
        int namelen;
        u32 iovlen;
        int want_err, want_len;
    } rows[] = {
        {name, 200, 1, 0, 128},
        {nullptr, 50, 1, 0, 0},
        {name, -1, 1, -EINVAL, 0},
        {name, 16, 1025, -EMSGSIZE, 16},
        {name, 16, 1024, 0, 16},
    };
    for (const row &r : rows) {
        user_msghdr um = {r.name, r.namelen, vec, r.iovlen, name, 33, 0x40};
        msg_header km{};
        sockaddr_store st;
        iovec *uiov = nullptr;
        size_t n = 0;
        EXPECT_EQ(msghdr_copy_from_user(&km, &um, &st, nullptr, &uiov, &n), r.want_err) << r.namelen;
        // A negative name length ends the import early, so the message's fields are not checked.
        // The 1025-vector row does go on: its name, control and flags are expected to be filled in
        // although the call returns -EMSGSIZE.
        if (r.want_err == -EINVAL)
            continue;
        EXPECT_EQ(km.msg_namelen, r.want_len) << r.namelen;
        // A null user name forces the length to 0, and a zero length leaves no name pointer, even
        // though the row asked for 50 bytes.
        EXPECT_EQ(km.msg_name, r.want_len ? &st : nullptr);
        EXPECT_TRUE(km.msg_control_is_user);
        EXPECT_EQ(km.msg_controllen, 33u);
        EXPECT_EQ(km.msg_flags, 0x40u);
        if (!r.want_err) {
            EXPECT_EQ(uiov, vec);
            EXPECT_EQ(n, r.iovlen);
        }
    }
    // The receive path keeps the user pointer and copies nothing.
    user_msghdr um = {name, 20, vec, 1, nullptr, 0, 0};
    msg_header km{};
    void *saved = nullptr;
    iovec *uiov;
    size_t n;
    EXPECT_EQ(msghdr_copy_from_user(&km, &um, nullptr, &saved, &uiov, &n), 0);
    EXPECT_EQ(saved, name);
    user_fault_area a;
    // Only the first eight bytes of the header can be read.
    EXPECT_EQ(msghdr_copy_from_user(&km, reinterpret_cast<user_msghdr *>(a.edge() - 8), nullptr, &saved, &uiov, &n),
              -EFAULT);
}

TEST(SocketCopy, socketcall_copies_the_fixed_byte_count_of_each_call)
{
    // Bytes for calls 1 to 20, four for each 32-bit argument: call 1 takes 12 bytes, which is
    // three words.
    const int want[] = {12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20, 12, 12, 16, 20, 16};
    u32 args[6] = {1, 2, 3, 4, 5, 6};
    for (int call = 1; call <= 20; call++) {
        u32 words[6] = {};
        EXPECT_EQ(socketcall_args_copy(call, args, words), want[call - 1]) << call;
        // The arguments count up from 1, so the last word copied equals the number of words: for
        // 12 bytes, words[2] is 3. The word after it must still be zero, except for the 24-byte
        // calls, which fill the whole array.
        EXPECT_EQ(words[want[call - 1] / 4 - 1], (u32)want[call - 1] / 4) << call;
        if (want[call - 1] < 24) {
            EXPECT_EQ(words[want[call - 1] / 4], 0u) << call;
        }
    }
    u32 words[6];
    EXPECT_EQ(socketcall_args_copy(0, args, words), -EINVAL);
    EXPECT_EQ(socketcall_args_copy(21, args, words), -EINVAL);
    user_fault_area a;
    EXPECT_EQ(socketcall_args_copy(4, reinterpret_cast<u32 *>(a.edge() - 4), words), -EFAULT);
}

TEST(SocketOverhead, network_header_and_options_by_family)
{
    EXPECT_EQ(kernel_sock_ip_overhead(nullptr), 0);
    static inet_sock in{};
    sock *sk = &in.sk;
    sk->sk_family = AF_INET;
    EXPECT_EQ(kernel_sock_ip_overhead(sk), 20);
    static ip_options_record opts{};
    opts.opt.optlen = 8;
    in.inet_opt = &opts;
    EXPECT_EQ(kernel_sock_ip_overhead(sk), 28);
    in.inet_opt = nullptr;
    // IPv6: 40 and the option headers on both sides of a fragment header.
    static ipv6_sock_info np{};
    in.pinet6 = &np;
    sk->sk_family = AF_INET6;
    EXPECT_EQ(kernel_sock_ip_overhead(sk), 40);
    static ipv6_opt_set set{};
    set.opt_flen = 8;
    set.opt_nflen = 24;
    np.opt = &set;
    EXPECT_EQ(kernel_sock_ip_overhead(sk), 72);
    // A time-wait socket keeps none of them.
    sk->sk_state = TCP_TIME_WAIT;
    EXPECT_EQ(kernel_sock_ip_overhead(sk), 40);
    // The state goes back to 0 so that the last answer depends on the family alone.
    sk->sk_state = 0;
    np.opt = nullptr;
    in.pinet6 = nullptr;
    sk->sk_family = 1; // AF_UNIX
    EXPECT_EQ(kernel_sock_ip_overhead(sk), 0);
}

} // namespace
