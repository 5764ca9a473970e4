// Program arrays in the image: a tail call follows what a store or a
// delete leaves in the slot, stores check the owner, and letting go of the
// last user reference empties the array while a program still holds it.
#include <morvu/ktest.h>
#include <morvu/bpf_maps.h>
#include <morvu/bpf_prog.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/string.h>
#include "ktest_assert.h"

namespace {

bpf_prog *make_prog(const bpf_insn *insns, u32 n, u32 type)
{
    bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(n), 0);
    if (!fp)
        return nullptr;
    fp->len = n;
    memcpy(fp->insnsi, insns, n * sizeof(bpf_insn));
    fp->aux->stack_bytes = 512;
    fp->prog_type = type;
    atomic64_set(&fp->aux->refcnt, 1);
    int err = 0;
    fp = bpf_prog_select_runtime(fp, &err);
    return err ? nullptr : fp;
}

// A program that tail-calls slot 0 of the array and returns 1 when the
// call falls through.
bpf_prog *make_caller(bpf_map *array)
{
    const bpf_insn insns[] = {
        bpf_make_insn(BPF_LD | BPF_IMM | BPF_DW, 2, 0, 0, (s32) reinterpret_cast<unsigned long>(array)),
        bpf_make_insn(0, 0, 0, 0, 0),
        bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 0),
        bpf_make_insn(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0),
        bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1),
        bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    return make_prog(insns, ARRAY_SIZE(insns), 1);
}

// A program of the given type returning 42, and a descriptor for it.
int make_target(u32 type, bpf_prog **out)
{
    const bpf_insn insns[] = {
        bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 42),
        bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    bpf_prog *fp = make_prog(insns, 2, type);
    *out = fp;
    return fp ? bpf_prog_install_fd(fp) : -ENOMEM;
}

int store(bpf_map *m, u32 key, int fd) { return fd_array_sys_update(m, nullptr, &key, &fd, 0); }
int remove(bpf_map *m, u32 key) { return m->ops->map_delete(m, &key); }

} // namespace

KTEST(bpf_fd_array, tail_calls_follow_the_slot_and_the_owner)
{
    bpf_cmd_attr a = {};
    using namespace bpf_attr_off;
    bpf_attr_set_u32(&a, map_type, 3);
    bpf_attr_set_u32(&a, key_size, 4);
    bpf_attr_set_u32(&a, value_size, 4);
    bpf_attr_set_u32(&a, max_entries, 4);
    int of = 0;
    bpf_map *m = bpf_map_new(&a, &of);
    KT_ASSERT(!IS_ERR(m));
    bpf_prog *caller = make_caller(m);
    KT_ASSERT(caller);
    bpf_prog *target, *other;
    const int tfd = make_target(1, &target);
    const int ofd = make_target(8, &other);
    KT_ASSERT(tfd >= 0 && ofd >= 0);

    KT_EXPECT_EQ(bpf_prog_run(caller, nullptr), 1u);
    KT_EXPECT_EQ(store(m, 0, tfd), 0);
    KT_EXPECT_EQ(bpf_prog_run(caller, nullptr), 42u);
    KT_EXPECT_EQ(store(m, 1, ofd), -EINVAL);
    KT_EXPECT_EQ(store(m, 4, tfd), -E2BIG);
    KT_EXPECT_EQ(remove(m, 0), 0);
    KT_EXPECT_EQ(remove(m, 0), -ENOENT);
    KT_EXPECT_EQ(bpf_prog_run(caller, nullptr), 1u);
    KT_EXPECT_EQ(store(m, 0, ofd), -EINVAL);
    KT_EXPECT_EQ(store(m, 0, tfd), 0);
    KT_EXPECT_EQ(bpf_prog_run(caller, nullptr), 42u);

    // What a program binding the map holds: the map, not its programs.
    bpf_map_inc(m);
    bpf_map_put_user_ref(m);
    u32 r = 42;
    for (int i = 0; i < 100 && r == 42; i++) {
        msleep(10);
        r = bpf_prog_run(caller, nullptr);
    }
    KT_EXPECT_EQ(r, 1u);
    bpf_map_put(m);
    bpf_prog_put(caller);
    KT_EXPECT_EQ(close_fd((unsigned)tfd), 0);
    KT_EXPECT_EQ(close_fd((unsigned)ofd), 0);
}
