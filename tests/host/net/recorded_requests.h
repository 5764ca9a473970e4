// Routing-netlink requests of real clients recorded in the emulator
// (tools/record-netlink.py, tests/host/net/fixtures/*_requests.nl): each
// request in the host's byte order with the answer the guest gave it, the
// command that sent it and where its device indexes are.
#pragma once
#include <gtest/gtest.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <morvu/types.h>
#include <morvu/byteorder.h>
#include "dump_rounds.h"

struct recorded_request {
    std::string command;
    int expected;
    std::vector<u8> msg;
    std::vector<unsigned int> index_at;
};

struct recorded_requests {
    std::map<int, std::string> guest_names; // the guest's device indexes
    std::vector<recorded_request> requests;

    static std::vector<u8> unhex(const std::string &s)
    {
        std::vector<u8> b;
        for (size_t i = 0; i + 1 < s.size(); i += 2)
            b.push_back((u8)std::stoi(s.substr(i, 2), nullptr, 16));
        return b;
    }
    void load(const char *name)
    {
        std::ifstream in(std::string(MORVU_ROOT) + "/tests/host/net/fixtures/" + name);
        ASSERT_TRUE(in.good()) << name;
        std::string line, command;
        const bool big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string tag;
            f >> tag;
            if (tag == "=") {
                std::string n;
                int idx;
                f >> n >> idx;
                guest_names[idx] = n;
            } else if (tag == "!") {
                command = line.substr(2);
            } else if (tag == "k") {
                recorded_request r;
                std::string offs, be, le;
                f >> r.expected >> offs >> be >> le;
                r.command = command;
                r.msg = unhex(big_endian ? be : le);
                if (offs != "-") {
                    std::istringstream o(offs);
                    for (std::string x; std::getline(o, x, ',');)
                        r.index_at.push_back((unsigned int)std::stoul(x));
                }
                requests.push_back(r);
            }
        }
    }
    std::map<int, int> host_of; // guest index -> host index, once seen
    // The guest's device indexes in a request made the host's: host_index
    // answers for a guest device's name (as the guest first named it), or
    // 0 when the host has none; a renamed device keeps its index.
    void map_indexes(recorded_request &r, const std::function<int(const std::string &)> &host_index)
    {
        for (unsigned int at : r.index_at) {
            ASSERT_LE(at + 4, r.msg.size());
            const int gi = get_unaligned<s32>(r.msg.data() + at);
            if (gi <= 0)
                continue; // no device named
            const std::string &name = guest_names[gi];
            int &hi = host_of[gi];
            if (hi <= 0)
                hi = host_index(name);
            ASSERT_GT(hi, 0) << r.command << ": device " << gi << " " << name;
            put_unaligned<s32>(hi, r.msg.data() + at);
        }
    }
};

// A request's buffer as the netlink core hands it to a handler, from port 77.
inline skbuff *recorded_skb(const recorded_request &r, sock *sk)
{
    skbuff *skb = alloc_skb((unsigned int)r.msg.size() + 64, GFP_KERNEL);
    skb->sk = sk;
    netlink_cb(skb)->sk = sk;
    netlink_cb(skb)->portid = 77;
    memcpy(skb_put(skb, (unsigned int)r.msg.size()), r.msg.data(), r.msg.size());
    return skb;
}

// A dump request run to its end, strictly checked as the clients ask;
// the answer the done message would carry.
inline int recorded_dump(rtnl_dumpit_func dumpit, skbuff *skb, sock *sk, bool lock)
{
    netlink_callback cb = {};
    cb.skb = skb;
    cb.nlh = reinterpret_cast<const nlmsghdr *>(skb->data);
    cb.strict_check = true;
    const dump_result d = dump_rounds(dumpit, &cb, sk, 4096, 64, lock);
    EXPECT_FALSE(d.broken);
    if (cb.done)
        (void)cb.done(&cb);
    return d.last;
}
