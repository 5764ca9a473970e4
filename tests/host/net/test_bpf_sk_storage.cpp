// Socket storage: option-memory charging at the limit, the helpers' socket
// and flag rules, values leaving with their socket or their map, copies to
// accepted children, and the diagnostics reply.
#include <algorithm>
#include "skb_test.h"
#include "seam/seam_sched.h"
#include "seam/seam_workqueue.h"
#include <net/bpf_sk_storage.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/bpf_local_storage.h>
#include <morvu/bpf_map.h>
#include <morvu/fs.h>
#include <morvu/bpf_prog.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/rcupdate_wait.h>
#include <morvu/sched.h>
#include <morvu/fdtable.h>
#include <string>
#include <vector>

namespace {

constexpr u8 TIME_WAIT = 6;

// Owns what the tests create: each entry in socks stands for one socket reference and each entry
// in maps for one user reference. TearDown gives them all back and then checks for leaks, so a
// test that ends a socket or map early must take it off its list first, or it would be put twice.
struct SkStorageTest : skb_env {
    proto prot = [] {
        proto p{};
        p.obj_size = sizeof(sock);
        return p;
    }();
    std::vector<sock *> socks;
    std::vector<bpf_map *> maps;
    int saved_optmem = 0;
    rlimit saved_nofile = {};
    files_table *saved_files = nullptr;

    void SetUp() override
    {
        skb_env::SetUp();
        saved_optmem = sysctl_optmem_max;
        seam_capable = true;
        // A descriptor table of the test's own.
        task_struct *me = get_current();
        saved_files = me->files;
        files_table empty;
        files_table_init(&empty);
        int err;
        me->files = files_struct_dup(&empty, 0, &err);
        ASSERT_NE(me->files, nullptr);
        rlimit *rlim = get_current()->signal->rlim;
        saved_nofile = rlim[RLIMIT_NOFILE];
        rlim[RLIMIT_NOFILE].rlim_cur = rlim[RLIMIT_NOFILE].rlim_max = 64;
    }
    void TearDown() override
    {
        // Sockets go first, while their maps still exist, so any values left are freed from the
        // socket side. The RCU barrier after both loops waits for the callbacks that these
        // releases queue.
        for (sock *s : socks)
            sock_put(s);
        socks.clear();
        for (bpf_map *m : maps)
            drop(m);
        maps.clear();
        rcu_barrier();
        sysctl_optmem_max = saved_optmem;
        seam_capable = true;
        get_current()->signal->rlim[RLIMIT_NOFILE] = saved_nofile;
        // The test's own table is put while it is still current, and only then does the saved
        // pointer go back. Closing files can leave deferred puts, work items and RCU callbacks
        // behind, so all three are drained in that order before the leak check.
        files_struct_put(get_current()->files);
        get_current()->files = saved_files;
        flush_delayed_fput();
        seam_workqueue_run();
        rcu_barrier();
        expect_no_leaks();
    }
    sock *make()
    {
        sock *s = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, s);
        socks.push_back(s);
        return s;
    }
    // A socket-storage map as the map commands leave it, with one user
    // reference.
    bpf_map *new_map(u32 vsize = 8, u32 flags = BPF_F_NO_PREALLOC, u32 id = 0)
    {
        namespace off = bpf_attr_off;
        bpf_cmd_attr a = {};
        bpf_attr_set_u32(&a, off::map_type, 24);
        bpf_attr_set_u32(&a, off::map_flags, flags);
        bpf_attr_set_u32(&a, off::key_size, 4);
        bpf_attr_set_u32(&a, off::value_size, vsize);
        bpf_attr_set_u32(&a, off::btf_key_type_id, 1);
        bpf_attr_set_u32(&a, off::btf_value_type_id, 2);
        EXPECT_EQ(sk_storage_map_ops.map_check_attr(&a), 0);
        bpf_map *m = sk_storage_map_ops.map_create(&a);
        EXPECT_FALSE(IS_ERR(m));
        // These fields are filled in by hand because map_create is called directly here. Both
        // counts start at one, so the single put in drop is the last one.
        m->ops = &sk_storage_map_ops;
        m->map_type = 24;
        m->lock_offset = -EINVAL;
        m->id = id;
        atomic64_set(&m->refcnt, 1);
        atomic64_set(&m->usercnt, 1);
        maps.push_back(m);
        return m;
    }
    static void drop(bpf_map *m)
    {
        // new_map wrote the id straight into the field without allocating one, so it is cleared
        // before the put and the release path finds no id to give back.
        m->id = 0;
        bpf_map_put_user_ref(m);
        // The final put leaves the freeing of the map to a work item. Running it here means the
        // map has let go of its sockets when drop returns, apart from what waits for RCU.
        seam_workqueue_run();
    }
    void drop_now(bpf_map *m)
    {
        std::erase(maps, m);
        drop(m);
    }
    static u32 elem_cost(const bpf_map *m)
    {
        // The size of the whole element, bookkeeping included, not just the value. This is the
        // amount charged to a socket for each value.
        return (u32)container_of(m, bpf_local_storage_map, map)->elem_size;
    }
    // The initial value is v followed by zeroes, for maps of up to 16 bytes.
    static u64 *get(bpf_map *m, sock *sk, u64 v, u64 flags = 1)
    {
        // The helper copies the map's value size from here, so a 16-byte map takes both words. The
        // default flag 1 creates a missing value; with an existing one, init is not used.
        const u64 init[2] = {v, 0};
        return static_cast<u64 *>(bpf_sk_storage_get(m, sk, init, flags));
    }
};

TEST_F(SkStorageTest, a_value_is_refused_when_it_would_bring_option_memory_to_the_limit)
{
    bpf_map *m = new_map();
    // The first value on a socket pays for two things, its element and the per-socket record that
    // holds the list of values.
    const int first = (int)(elem_cost(m) + sizeof(local_storage_owner));
    struct {
        int optmem_max;
        bool fits;
    } const cases[] = {{first, false}, {first + 1, true}, {(int)elem_cost(m), false}};
    // The total must stay below the limit, not reach it. If an element cost 64 and the record 32,
    // a limit of 96 would refuse the value, 97 would take it, and 64 could not take even the
    // element.
    for (const auto &c : cases) {
        sysctl_optmem_max = c.optmem_max;
        sock *sk = make();
        u64 *v = get(m, sk, 7);
        EXPECT_EQ(v != nullptr, c.fits) << c.optmem_max;
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), c.fits ? first : 0) << "a refusal leaves nothing charged";
        EXPECT_EQ(sk->sk_bpf_storage == nullptr, !c.fits);
        if (v) {
            EXPECT_EQ(*v, 7u);
        }
    }
    // A second map's value on the same socket pays for its element only.
    sysctl_optmem_max = first + (int)elem_cost(m) + 1;
    sock *sk = make();
    ASSERT_NE(get(m, sk, 1), nullptr);
    bpf_map *m2 = new_map();
    // The limit leaves one byte to spare after one record and two elements, so this would fail if
    // the second value paid for a record again.
    ASSERT_NE(get(m2, sk, 2), nullptr);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), first + (int)elem_cost(m2));
    EXPECT_EQ(bpf_sk_storage_delete(m, sk), 0);
    EXPECT_EQ(bpf_sk_storage_delete(m2, sk), 0);
    // Read without an RCU barrier: the charge has to come back during the delete itself, not when
    // the memory is freed later.
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0) << "the record's charge goes with the last value";
}

TEST_F(SkStorageTest, get_and_delete_answer_by_socket_kind_flags_and_life)
{
    bpf_map *m = new_map();
    sock *sk = make();
    EXPECT_EQ(get(m, sk, 5, 0), nullptr) << "no value and no create flag";
    EXPECT_EQ(get(m, sk, 5, 2), nullptr) << "flags 2";
    EXPECT_EQ(sk->sk_bpf_storage, nullptr);
    u64 *v = get(m, sk, 5);
    ASSERT_NE(v, nullptr);
    *v = 9;
    EXPECT_EQ(get(m, sk, 1, 0), v) << "the existing value, not a new one";
    EXPECT_EQ(get(m, sk, 1, 1), v);
    EXPECT_EQ(*v, 9u);
    EXPECT_EQ(get(m, sk, 1, 2), nullptr) << "flags 2 even with a value";
    EXPECT_EQ(get(m, nullptr, 1), nullptr);
    EXPECT_EQ(bpf_sk_storage_delete(m, nullptr), -EINVAL);

    sock *tw = make();
    tw->sk_state = TIME_WAIT;
    EXPECT_EQ(get(m, tw, 1), nullptr) << "time-wait is no full socket";
    EXPECT_EQ(tw->sk_bpf_storage, nullptr);
    // A null or time-wait socket gives -EINVAL, while a full socket with no value gives -ENOENT.
    EXPECT_EQ(bpf_sk_storage_delete(m, tw), -EINVAL);

    // A socket whose count reached zero is being freed: no new value.
    sock *dying = make();
    refcount_set(&dying->sk_refcnt, 0);
    EXPECT_EQ(get(m, dying, 1), nullptr);
    EXPECT_EQ(dying->sk_bpf_storage, nullptr);
    EXPECT_EQ(bpf_sk_storage_delete(m, dying), -ENOENT);
    // Back to one, so that the put in TearDown takes the count from one to zero.
    refcount_set(&dying->sk_refcnt, 1);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u) << "the helper's own reference is given back";

    EXPECT_EQ(bpf_sk_storage_delete(m, sk), 0);
    EXPECT_EQ(bpf_sk_storage_delete(m, sk), -ENOENT);
    EXPECT_EQ(get(m, sk, 1, 0), nullptr);
}

TEST_F(SkStorageTest, values_leave_with_their_socket_or_their_map)
{
    bpf_map *a = new_map(), *b = new_map(16);
    sock *s1 = make(), *s2 = make();
    ASSERT_NE(get(a, s1, 1), nullptr);
    ASSERT_NE(get(b, s1, 2), nullptr);
    ASSERT_NE(get(a, s2, 3), nullptr);
    // Freeing s1 unlinks both of its values from their maps.
    std::erase(socks, s1);
    sock_put(s1);
    // Parts of the socket's teardown may run as RCU callbacks, so they must finish before the
    // map's buckets are counted.
    rcu_barrier();
    auto *sa = container_of(a, bpf_local_storage_map, map);
    unsigned left = 0;
    // The table has 1 << bucket_log buckets. All are walked, since the test does not know which
    // one s2's element hashed to.
    for (u32 i = 0; i < (1u << sa->bucket_log); i++)
        for (hlist_node *n = sa->buckets[i].list.first; n; n = n->next)
            left++;
    EXPECT_EQ(left, 1u) << "only s2's value stays in map a";
    // Freeing a map takes its values off the sockets and gives the charge back.
    drop_now(a);
    rcu_barrier();
    // Map a held the only value on s2, so the record must go as well and leave the pointer null.
    EXPECT_EQ(s2->sk_bpf_storage, nullptr);
    EXPECT_EQ(atomic_read(&s2->sk_omem_alloc), 0);
}

TEST_F(SkStorageTest, an_accepted_child_gets_copies_of_clone_flag_values_only)
{
    bpf_map *cloned = new_map(8, BPF_F_NO_PREALLOC | BPF_F_CLONE), *plain = new_map();
    bpf_map *cloned2 = new_map(16, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    sock *parent = make();
    parent->sk_state = 10;
    ASSERT_NE(get(cloned, parent, 0x1111), nullptr);
    ASSERT_NE(get(plain, parent, 0x2222), nullptr);
    ASSERT_NE(get(cloned2, parent, 0x3333), nullptr);
    const int parent_omem = atomic_read(&parent->sk_omem_alloc);

    sock *child = sk_clone_lock(parent, GFP_ATOMIC);
    ASSERT_NE(child, nullptr);
    // The clone is returned with its spinlock held and with two references, hence the unlock here
    // and the two puts below.
    spin_unlock(&child->sk_lock.slock);
    // Flags 0 only looks up, so a value that was not copied shows as null instead of being created
    // by the check.
    u64 *c1 = get(cloned, child, 0, 0), *c2 = get(cloned2, child, 0, 0);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    EXPECT_NE(c1, get(cloned, parent, 0, 0)) << "a copy, not the parent's value";
    EXPECT_EQ(*c1, 0x1111u);
    EXPECT_EQ(*c2, 0x3333u);
    EXPECT_EQ(get(plain, child, 0, 0), nullptr);
    EXPECT_EQ(atomic_read(&child->sk_omem_alloc),
              (int)(sizeof(local_storage_owner) + elem_cost(cloned) + elem_cost(cloned2)));
    EXPECT_EQ(atomic_read(&parent->sk_omem_alloc), parent_omem);
    sock_put(child);
    sock_put(child);

    // No room for the copies: the child is not made and nothing leaks.
    sysctl_optmem_max = (int)(sizeof(local_storage_owner) + elem_cost(cloned) + 1);
    // The limit has room for the record and one element but not for both copies. One copy must
    // fail, and that has to fail the whole clone; the leak check in TearDown covers whatever had
    // been allocated by then.
    EXPECT_EQ(sk_clone_lock(parent, GFP_ATOMIC), nullptr);
}

// The attributes of one reply: (map id, value) pairs under the caller's type.
std::vector<std::pair<u32, std::vector<u8>>> parse_reply(const skbuff *skb, int stg_type)
{
    std::vector<std::pair<u32, std::vector<u8>>> out;
    // An empty buffer is a valid result: it is what remains when not even the outer nest was kept.
    if (!skb->len)
        return out;
    const auto *outer = reinterpret_cast<const netlink_attribute *>(skb->data);
    EXPECT_EQ(outer->type, (u16)(stg_type | NLA_F_NESTED));
    // The outer nest must span the whole buffer, so a stray or half-written tail is caught here.
    EXPECT_EQ(outer->len, skb->len);
    const netlink_attribute *a;
    int rem;
    nla_for_each_attr(a, static_cast<const netlink_attribute *>(nla_data(outer)), nla_len(outer), rem)
    {
        EXPECT_EQ(a->type, (u16)(1 | NLA_F_NESTED));
        const netlink_attribute *b;
        int rem2;
        u32 id = 0;
        std::vector<u8> value;
        nla_for_each_attr(b, static_cast<const netlink_attribute *>(nla_data(a)), nla_len(a), rem2)
        {
            // Type 2 carries the map id and type 3 the value bytes. nla_len leaves out the
            // padding, so a 5-byte value comes back as 5 bytes.
            if (nla_type(b) == 2)
                id = nla_get_u32(b);
            else if (nla_type(b) == 3)
                value.assign(static_cast<const u8 *>(nla_data(b)), static_cast<const u8 *>(nla_data(b)) + nla_len(b));
        }
        out.emplace_back(id, value);
    }
    return out;
}

TEST_F(SkStorageTest, a_diagnostics_reply_lists_values_and_reports_the_size_it_needs)
{
    bpf_map *a = new_map(8, BPF_F_NO_PREALLOC, 41), *b = new_map(5, BPF_F_NO_PREALLOC, 42);
    sock *bare = make(), *sk = make();
    constexpr int STG = 7;
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    // Starts at a nonzero value to show that the call writes the size even when there is nothing
    // to report.
    unsigned int size = 99;
    EXPECT_EQ(bpf_sk_storage_diag_put(nullptr, bare, skb, STG, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(skb->len, 0u) << "a socket without values adds nothing";

    *get(a, sk, 0) = 0x0102030405060708ull;
    // The map's values are 5 bytes long, so only "abcde" is taken from the string.
    ASSERT_NE(bpf_sk_storage_get(b, sk, "abcdefgh", 1), nullptr);
    // The outer header takes 4 bytes. Each value then needs a 4-byte nest header, 8 for the id
    // attribute and 12 for the value attribute: 4 + 8 for map a, and 4 + 5 padded to 12 for map b.
    // The total is 52.
    const unsigned int both = 4 + (12 + 12) + (12 + 12);
    EXPECT_EQ(bpf_sk_storage_diag_put(nullptr, sk, skb, STG, &size), 0);
    EXPECT_EQ(size, both);
    auto got = parse_reply(skb, STG);
    ASSERT_EQ(got.size(), 2u);
    // The order of values in the reply is not part of the check, so the pairs are sorted by map
    // id.
    if (got[0].first > got[1].first)
        std::swap(got[0], got[1]);
    EXPECT_EQ(got[0].first, 41u);
    u64 va;
    ASSERT_EQ(got[0].second.size(), 8u);
    memcpy(&va, got[0].second.data(), 8);
    EXPECT_EQ(va, 0x0102030405060708ull);
    EXPECT_EQ(got[1].first, 42u);
    EXPECT_EQ(std::string(got[1].second.begin(), got[1].second.end()), "abcde");

    // Only the listed map.
    auto *only_b = static_cast<sk_storage_diag_set *>(kzalloc(sizeof(sk_storage_diag_set) + sizeof(bpf_map *), GFP_KERNEL));
    only_b->count = 1;
    only_b->maps[0] = b;
    // Empties the buffer for reuse; otherwise the second reply would follow the first and
    // parse_reply would see the wrong length.
    skb_trim(skb, 0);
    EXPECT_EQ(bpf_sk_storage_diag_put(only_b, sk, skb, STG, &size), 0);
    EXPECT_EQ(size, 4u + 12 + 12);
    got = parse_reply(skb, STG);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 42u);
    kfree(only_b);

    // Too little room: the size still counts every value, and the
    // reply keeps no half-written nest.
    struct {
        unsigned int room;
        size_t values;
    } const tight[] = {{2, 0}, {8, 0}, {4 + 24 + 4, 1}};
    // Two bytes cannot hold the outer header, and 8 hold it but no complete value. With 32, the
    // outer header and one 24-byte value fit, and the 4 bytes left take only the second value's
    // nest header, which must be taken back, leaving one value.
    for (const auto &t : tight) {
        skbuff *small = alloc_skb(64, GFP_KERNEL);
        // The allocation may be larger than asked for, so the reserve is worked out from the real
        // tailroom and leaves exactly t.room bytes to write in.
        skb_reserve(small, (int)(skb_tailroom(small) - t.room));
        EXPECT_EQ(bpf_sk_storage_diag_put(nullptr, sk, small, STG, &size), -EMSGSIZE) << t.room;
        EXPECT_EQ(size, both) << t.room;
        EXPECT_EQ(parse_reply(small, STG).size(), t.values) << t.room;
        kfree_skb(small);
    }
    kfree_skb(skb);
}

} // namespace
