// The handler and offload registries on the host: list choice, removal
// warnings and the offload order by priority.
#include "path_test.h"

namespace {

struct ptype_test : path_env {};

TEST_F(ptype_test, removing_twice_warns_and_keeps_the_lists)
{
    record_handler a, b;
    a.add(ETH_P_IP);
    b.add(ETH_P_IP);
    __dev_remove_pack(&a.pt);
    // The first removal has to be silent, or the message looked for after the second one would
    // prove nothing.
    EXPECT_EQ(std::string(seam_log()).find("not found"), std::string::npos);
    __dev_remove_pack(&a.pt);
    EXPECT_NE(std::string(seam_log()).find("dev_remove_pack: "), std::string::npos);
    // ETH_P_IP is 0x0800, so the mask picks bucket 0, which both records share. With a gone, the
    // circular list must run from the head to b and back.
    list_head *bucket = &ptype_base[ETH_P_IP & 15];
    EXPECT_EQ(bucket->next, &b.pt.list);
    EXPECT_EQ(b.pt.list.next, bucket);
    __dev_remove_pack(&b.pt);
    EXPECT_TRUE(list_empty(bucket));
}

TEST_F(ptype_test, offloads_sorted_by_priority_equal_ones_in_order_of_addition)
{
    // Added as 10, 0, 10: the zero has to go in front of a record already listed, and the second
    // ten behind the first.
    offload_handler o10a{}, o0{}, o10b{};
    o10a.priority = 10;
    o10b.priority = 10;
    for (offload_handler *o : {&o10a, &o0, &o10b}) {
        o->type = cpu_to_be16(0x1234);
        dev_add_offload(o);
    }
    std::vector<offload_handler *> seen;
    offload_handler *p;
    list_for_each_entry(p, &offload_base, list)
        if (p->type == cpu_to_be16(0x1234))
            seen.push_back(p);
    EXPECT_EQ(seen, (std::vector<offload_handler *>{&o0, &o10a, &o10b}));
    // The complete lookup skips a record without that callback.
    o10a.gro_complete = [](skbuff *, int) { return 0; };
    // Receive is set on o0 alone and complete on o10a alone, so the complete lookup has to pass
    // o0, which stands first in the list.
    o0.gro_receive = [](list_head *, skbuff *) -> skbuff * { return nullptr; };
    EXPECT_EQ(gro_find_complete_by_type(cpu_to_be16(0x1234)), &o10a);
    EXPECT_EQ(gro_find_receive_by_type(cpu_to_be16(0x1234)), &o0);
    for (offload_handler *o : {&o10a, &o0, &o10b})
        dev_remove_offload(o);
    dev_remove_offload(&o0);
    EXPECT_NE(std::string(seam_log()).find("dev_remove_offload: "), std::string::npos);
}

TEST_F(ptype_test, tap_with_no_memory_for_the_clone_sees_nothing)
{
    net_device *dev = make_dev();
    record_handler t1, t2;
    t1.add(ETH_P_ALL);
    t2.add(ETH_P_ALL);
    EXPECT_TRUE(dev_nit_active(dev));
    skbuff *skb = linear(60);
    skb->dev = dev;
    // Zero makes the next allocation fail, here the clone for the taps; -1 below ends the failing.
    seam_fail_allocations_after(0);
    dev_queue_xmit_nit(skb, dev);
    seam_fail_allocations_after(-1);
    EXPECT_TRUE(t1.seen.empty());
    EXPECT_TRUE(t2.seen.empty());
    // A failed clone must not leave a tap's reference on the caller's packet.
    EXPECT_EQ(refcount_read(&skb->users), 1);
    kfree_skb(skb);
    __dev_remove_pack(&t1.pt);
    __dev_remove_pack(&t2.pt);
    EXPECT_FALSE(dev_nit_active(dev));
}

} // namespace
