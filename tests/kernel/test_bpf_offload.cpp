// Device offload in the image: binding programs and maps by interface
// index through bpf(2) where no device offloads, and with the fake
// offloading driver the driver's hooks, the warning of a device program
// run on the host, bindings moving to a second device of the same
// hardware and orphaned once the last one goes.
#include <morvu/ktest.h>
#include <morvu/bpf.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_offload.h>
#include <morvu/bpf_prog.h>
#include <morvu/bpf_verifier.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/netdevice.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>
#include <net/net_namespace.h>
#include "bpf_offload_fake.h"
#include "ktest_assert.h"
#include "ktest_mmu.h"

namespace {

constexpr int CMD_MAP_CREATE = 0, CMD_MAP_LOOKUP = 1, CMD_MAP_UPDATE = 2, CMD_MAP_NEXT_KEY = 4, CMD_PROG_LOAD = 5;
constexpr u32 NO_SUCH_IFINDEX = 0x7654;

class bpf_caller {
public:
    long run(int cmd, const bpf_cmd_attr &attr)
    {
        memcpy(page_.kernel(0), attr.bytes, sizeof(attr.bytes));
        return bpf_syscall_dispatch(cmd, page_.user(0), sizeof(attr.bytes));
    }
    // A two-instruction program of the type, bound to ifindex.
    long load(u32 type, u32 ifindex)
    {
        const bpf_insn code[] = {bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 2),
                                 bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)};
        memcpy(page_.kernel(512), code, sizeof(code));
        bpf_cmd_attr a = {};
        using namespace bpf_load_off;
        bpf_attr_set_u32(&a, prog_type, type);
        bpf_attr_set_u32(&a, insn_cnt, 2);
        bpf_attr_set_u64(&a, insns, (u64)(unsigned long)page_.user(512));
        bpf_attr_set_u32(&a, prog_ifindex, ifindex);
        return run(CMD_PROG_LOAD, a);
    }
    long map_create(u32 type, u32 ifindex)
    {
        bpf_cmd_attr a = {};
        using namespace bpf_attr_off;
        bpf_attr_set_u32(&a, map_type, type);
        bpf_attr_set_u32(&a, key_size, 4);
        bpf_attr_set_u32(&a, value_size, 4);
        bpf_attr_set_u32(&a, max_entries, 4);
        bpf_attr_set_u32(&a, map_ifindex, ifindex);
        return run(CMD_MAP_CREATE, a);
    }
    // Key and value are 4 bytes in the page at 256 and 260.
    long elem(int cmd, int fd, u32 key, u32 value, u64 flags = 0)
    {
        memcpy(page_.kernel(256), &key, 4);
        memcpy(page_.kernel(260), &value, 4);
        bpf_cmd_attr a = {};
        using namespace bpf_attr_off;
        bpf_attr_set_u32(&a, elem_fd, (u32)fd);
        bpf_attr_set_u64(&a, elem_key, (u64)(unsigned long)page_.user(256));
        bpf_attr_set_u64(&a, elem_value, (u64)(unsigned long)page_.user(260));
        bpf_attr_set_u64(&a, elem_flags, flags);
        return run(cmd, a);
    }
    u32 value() const
    {
        u32 v;
        memcpy(&v, page_.kernel(260), 4);
        return v;
    }

private:
    ktest_user_page page_;
};

void close_now(int fd)
{
    (void)close_fd((unsigned)fd);
    flush_delayed_fput();
}

// An XDP program object as the load command leaves it before the
// verifier, bound (or not) to ifindex.
bpf_prog *bound_prog(u32 ifindex, int *err)
{
    bpf_prog *p = bpf_prog_alloc(bpf_prog_size(2), 0);
    if (!p) {
        *err = -ENOMEM;
        return nullptr;
    }
    p->len = 2;
    p->prog_type = 6;
    p->aux->dev_bound = true;
    atomic64_set(&p->aux->refcnt, 1);
    bpf_cmd_attr a = {};
    bpf_attr_set_u32(&a, bpf_load_off::prog_type, 6);
    bpf_attr_set_u32(&a, bpf_load_off::prog_ifindex, ifindex);
    *err = offload_prog_init(p, &a);
    if (*err) {
        bpf_prog_free_memory(p);
        return nullptr;
    }
    return p;
}

} // namespace

KTEST(bpf_offload, binding_fails_where_no_device_offloads)
{
    bpf_caller c;
    const u32 lo = (u32)init_net.loopback_dev->ifindex;
    // A device without the BPF control slot, and no device at all.
    KT_EXPECT_EQ(c.load(6, lo), -EOPNOTSUPP);
    KT_EXPECT_EQ(c.load(6, NO_SUCH_IFINDEX), -EINVAL);
    // Only packet-classifier and XDP programs can be bound.
    KT_EXPECT_EQ(c.load(1, lo), -EINVAL);
    KT_EXPECT_EQ(c.map_create(1, lo), -EOPNOTSUPP);
    KT_EXPECT_EQ(c.map_create(1, NO_SUCH_IFINDEX), -EINVAL);
    KT_EXPECT_EQ(c.map_create(3, lo), -EINVAL);
    // Flags must be clear.
    bpf_cmd_attr a = {};
    bpf_attr_set_u32(&a, bpf_load_off::prog_type, 6);
    bpf_attr_set_u32(&a, bpf_load_off::prog_flags, 1);
    bpf_attr_set_u32(&a, bpf_load_off::prog_ifindex, lo);
    KT_EXPECT_EQ(offload_prog_init(nullptr, &a), -EINVAL);
}

KTEST_REPORTS(bpf_offload, a_bound_program_goes_through_the_driver_and_is_orphaned_with_its_device)
{
    bpf_offload_fake fake;
    const bool started = bpf_offload_fake_start(&fake);
    if (!started) {
        bpf_offload_fake_stop(&fake);
        KT_ASSERT(started);
    }
    net_device *d0 = fake.devs[0], *d1 = fake.devs[1];
    int err = 0;
    // A registered network device that the offload device does not know.
    {
        bpf_offload_fake_drop(&fake, 1);
        KT_EXPECT(bound_prog((u32)d1->ifindex, &err) == nullptr);
        KT_EXPECT_EQ(err, -EINVAL);
        KT_EXPECT_EQ(bpf_offload_dev_netdev_register(fake.offdev, d1), 0);
        fake.registered[1] = true;
        KT_EXPECT_EQ(bpf_offload_dev_netdev_register(fake.offdev, d1), -EEXIST);
    }
    bpf_prog *p = bound_prog((u32)d0->ifindex, &err);
    KT_ASSERT(p);
    KT_EXPECT(p->aux->offload && p->aux->offload->netdev == d0);
    KT_EXPECT_EQ(offload_verifier_prep(p), 0);
    KT_EXPECT_EQ(fake.prepares, 1);
    // The verifier's state is too large for the stack.
    auto *env = static_cast<bpf_verify_ctx *>(kzalloc(sizeof(bpf_verify_ctx), GFP_KERNEL));
    KT_ASSERT(env);
    env->prog = p;
    KT_EXPECT_EQ(offload_verify_insn(env, 0, 0), 0);
    KT_EXPECT_EQ(fake.insn_hooks, 1);
    KT_EXPECT_EQ(offload_finalize(env), 0);
    // The driver has no replace hook: optimisation stops after one try.
    bpf_insn insn = {};
    KT_EXPECT(!p->aux->offload->opt_failed);
    offload_replace_insn(env, 0, &insn);
    KT_EXPECT(p->aux->offload->opt_failed);
    kfree(env);
    KT_EXPECT_EQ(offload_prog_compile(p), 0);
    KT_EXPECT_EQ(fake.translates, 1);
    // On the host the program only warns.
    KT_EXPECT_WARNING_FROM("kernel/bpf/offload.cpp");
    KT_EXPECT_EQ(bpf_prog_run(p, nullptr), 0u);
    KT_EXPECT(bpf_offload_dev_match(p, d0));
    KT_EXPECT(bpf_offload_dev_match(p, d1));
    KT_EXPECT(!bpf_offload_dev_match(p, init_net.loopback_dev));
    // The first device goes: the second one of the hardware takes over.
    bpf_offload_fake_drop(&fake, 0);
    KT_EXPECT(p->aux->offload && p->aux->offload->netdev == d1);
    KT_EXPECT_EQ(fake.destroys, 0);
    // The last one goes: the program is destroyed on the device and
    // answers nothing more.
    bpf_offload_fake_drop(&fake, 1);
    KT_EXPECT(p->aux->offload == nullptr);
    KT_EXPECT_EQ(fake.destroys, 1);
    KT_EXPECT_EQ(offload_verifier_prep(p), -ENODEV);
    KT_EXPECT_EQ(offload_prog_compile(p), -ENODEV);
    KT_EXPECT(!bpf_offload_dev_match(p, d1));
    bpf_prog_put(p);
    bpf_offload_fake_stop(&fake);
}

KTEST(bpf_offload, an_offloaded_map_lives_on_the_device_until_it_goes)
{
    bpf_offload_fake fake;
    const bool started = bpf_offload_fake_start(&fake);
    if (!started) {
        bpf_offload_fake_stop(&fake);
        KT_ASSERT(started);
    }
    bpf_caller c;
    const u32 ifindex = (u32)fake.devs[0]->ifindex;
    // Map types other than hash and array stay on the host.
    KT_EXPECT_EQ(c.map_create(3, ifindex), -EINVAL);
    KT_EXPECT_EQ(fake.map_allocs, 0);
    const int fd = (int)c.map_create(1, ifindex);
    KT_ASSERT(fd >= 0);
    KT_EXPECT_EQ(fake.map_allocs, 1);
    KT_EXPECT_EQ(c.elem(CMD_MAP_UPDATE, fd, 7, 0x1234), 0);
    KT_EXPECT(fake.used[0] && fake.keys[0] == 7);
    KT_EXPECT_EQ(c.elem(CMD_MAP_UPDATE, fd, 7, 1, 3), -EINVAL);
    KT_EXPECT_EQ(c.elem(CMD_MAP_LOOKUP, fd, 7, 0), 0);
    KT_EXPECT_EQ(c.value(), 0x1234u);
    KT_EXPECT_EQ(c.elem(CMD_MAP_LOOKUP, fd, 8, 0), -ENOENT);
    // The driver's own answer: it walks no keys.
    KT_EXPECT_EQ(c.elem(CMD_MAP_NEXT_KEY, fd, 7, 0), -ENOENT);
    bpf_map *map = bpf_map_get_by_fd(fd);
    KT_ASSERT(!IS_ERR(map));
    KT_EXPECT(bpf_map_is_offloaded(map));
    KT_EXPECT(map->id != 0);
    // Moved to the second device, then orphaned with the last.
    bpf_offload_fake_drop(&fake, 0);
    KT_EXPECT(container_of(map, offloaded_map, map)->netdev == fake.devs[1]);
    KT_EXPECT_EQ(c.elem(CMD_MAP_LOOKUP, fd, 7, 0), 0);
    bpf_offload_fake_drop(&fake, 1);
    KT_EXPECT_EQ(fake.map_frees, 1);
    KT_EXPECT_EQ(map->id, 0u);
    KT_EXPECT_EQ(c.elem(CMD_MAP_LOOKUP, fd, 7, 0), -ENODEV);
    KT_EXPECT_EQ(c.elem(CMD_MAP_UPDATE, fd, 7, 1), -ENODEV);
    KT_EXPECT_EQ(c.elem(CMD_MAP_NEXT_KEY, fd, 7, 0), -ENODEV);
    bpf_map_put(map);
    close_now(fd);
    flush_workqueue(system_wq);
    // The free of an orphaned map does not ask the driver again.
    KT_EXPECT_EQ(fake.map_frees, 1);
    bpf_offload_fake_stop(&fake);
}
