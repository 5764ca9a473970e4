// Object ids and information records on the host: the id walk and its
// limits, opening by id with access flags and privilege (the host has no
// anonymous files, so a found object must come back unreferenced), and the
// program, map and link records of command 15 with their length rules,
// sanitised instructions and the unprivileged view.
#include "bpf_asm.h"
#include "map_fixture.h"
#include <morvu/bpf_prog.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/idr.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/task_work.h>
#include "seam/seam_uaccess.h"

using namespace bpf_asm;
using bpf_maps_test::create_rec;
using bpf_maps_test::map_env;

namespace {

// Record fields are big-endian and are put together byte by byte, which works on any host and at
// any alignment: 00 00 00 10 reads as 16.
u32 be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
u64 be64(const u8 *p) { return (u64)be32(p) << 32 | be32(p + 4); }
void put32(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}
void put64(u8 *p, u64 v)
{
    put32(p, (u32)(v >> 32));
    put32(p + 4, (u32)v);
}

// Gives each test its own descriptor table and an attribute block, user, that carries a command's
// input and its results. A test fills user, runs call, then reads the fields written back.
struct bpf_ids : bpf_env {
    files_table *saved_files = nullptr;
    int reserved_fd = -1;
    bpf_cmd_attr user = {};

    void SetUp() override
    {
        bpf_env::SetUp();
        seam_capable = true;
        // With unprivileged use allowed, a call without the capability gets as far as each
        // command's own checks.
        sysctl_unprivileged_bpf_disabled = 0;
        task_struct *me = get_current();
        saved_files = me->files;
        files_table empty;
        files_table_init(&empty);
        int err;
        me->files = files_struct_dup(&empty, 0, &err);
        ASSERT_NE(me->files, nullptr);
        reserved_fd = get_unused_fd_flags(0);
    }
    void TearDown() override
    {
        seam_capable = true;
        sysctl_unprivileged_bpf_disabled = 2;
        seam_set_user_fault_range(nullptr, 0);
        task_struct *me = get_current();
        // The reserved descriptor belongs to the private table, so it is given back while that
        // table is still current. Delayed releases must then run before the base class tears down.
        put_unused_fd((unsigned)reserved_fd);
        files_struct_put(me->files);
        me->files = saved_files;
        flush_delayed_fput();
        settle();
        bpf_env::TearDown();
    }
    // Grace-period callbacks can queue work and work can queue callbacks, so the two run in turn,
    // three times, to let a chained release finish.
    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            seam_rcu_quiescent();
            seam_workqueue_run();
        }
    }
    long call(int cmd, bool priv = true)
    {
        seam_capable = priv;
        const long r = bpf_syscall_dispatch(cmd, &user, sizeof(user));
        seam_capable = true;
        return r;
    }
    // The descriptor takes over the caller's reference to obj, and close_fd releases it through
    // ops. A test must not also put an object it has installed.
    static int install(const file_operations *ops, void *obj)
    {
        file *f = file_alloc(0, nullptr);
        EXPECT_FALSE(IS_ERR(f));
        f->f_ops = ops;
        f->f_modebits |= fm_opened;
        f->private_data = obj;
        const int fd = get_unused_fd_flags(0);
        fd_install((unsigned)fd, f);
        return fd;
    }
    static void close_fd(int fd)
    {
        // Dropping the file may only queue its release. Running the task callbacks and the delayed
        // list makes it happen before the return; memory that waits for a grace period still needs
        // settle.
        file *f = fd_take_from_table(get_current()->files, (unsigned)fd);
        ASSERT_NE(f, nullptr);
        fput(f);
        task_callbacks_run();
        flush_delayed_fput();
    }
    // A program with an id, held by the caller's reference.
    static bpf_prog *make_prog(const prog &p)
    {
        bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)p.size()), 0);
        fp->len = (u32)p.size();
        memcpy(fp->insnsi, p.data(), p.size() * sizeof(bpf_insn));
        fp->prog_type = 1;
        fp->aux->prog_type_ops = bpf_prog_types[1];
        // This one reference belongs to the caller. The runtime step may hand back another
        // pointer, so fp is reassigned, and the id comes last so that only a finished program can
        // be found by it.
        atomic64_set(&fp->aux->refcnt, 1);
        EXPECT_EQ(bpf_prog_compute_tag(fp), 0);
        int err = 0;
        fp = bpf_prog_select_runtime(fp, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(bpf_prog_alloc_id(fp), 0);
        return fp;
    }
    static bpf_map *make_array(const char *name = "")
    {
        bpf_map *m = map_env::make(create_rec(2, 4, 8, 4, 0).name(name, (unsigned)strlen(name)));
        EXPECT_FALSE(IS_ERR(m));
        return m;
    }
    // Command 15 on fd into buf of the given record length.
    long info(int fd, void *buf, u32 len, bool priv = true)
    {
        // Clears what the last command left, then sets the descriptor at 0, the record length at 4
        // and its address at 8. The length is also an output, so tests read offset 4 afterwards.
        user = {};
        bpf_attr_set_u32(&user, 0, (u32)fd);
        bpf_attr_set_u32(&user, 4, len);
        bpf_attr_set_u64(&user, 8, (u64)(uintptr_t)buf);
        return call(15, priv);
    }
};

TEST_F(bpf_ids, next_id_walk_and_its_limits)
{
    bpf_map *a = make_array(), *b = make_array();
    ASSERT_LT(a->id, b->id);
    // The search starts after the id at offset 0. Offset 4 is preset to 0xdead so that a write can
    // be told from none.
    auto next = [&](int cmd, u32 after, bool priv = true) {
        user = {};
        bpf_attr_set_u32(&user, 0, after);
        bpf_attr_set_u32(&user, 4, 0xdead);
        return call(cmd, priv);
    };
    // The walk gives the smallest id greater than the one passed in, so starting one below a's id
    // must find a itself.
    EXPECT_EQ(next(12, a->id - 1), 0);
    EXPECT_EQ(bpf_attr_u32(&user, 4), a->id) << "found_id written back";
    EXPECT_EQ(next(12, a->id), 0);
    EXPECT_EQ(bpf_attr_u32(&user, 4), b->id);
    EXPECT_EQ(next(12, b->id), -ENOENT) << "the largest id has no successor";
    EXPECT_EQ(bpf_attr_u32(&user, 4), 0xdeadu) << "nothing written on failure";
    EXPECT_EQ(next(12, 0x7fffffff), -EINVAL);
    EXPECT_EQ(next(12, 0x7fffffff, false), -EINVAL) << "the id test comes before the capability";
    // Commands 12, 11, 31 and 23 walk maps, programs, links and type information; all four need
    // the capability.
    EXPECT_EQ(next(12, 0, false), -EPERM);
    EXPECT_EQ(next(11, 0, false), -EPERM);
    EXPECT_EQ(next(31, 0, false), -EPERM);
    EXPECT_EQ(next(23, 0, false), -EPERM);

    // Programs walk their own table.
    bpf_prog *p = make_prog({mov64i(0, 0), exit_()});
    EXPECT_EQ(next(11, p->aux->prog_id - 1), 0);
    EXPECT_EQ(bpf_attr_u32(&user, 4), p->aux->prog_id);
    EXPECT_EQ(next(11, p->aux->prog_id), -ENOENT);

    const u32 bid = b->id;
    map_env::drop(b);
    EXPECT_EQ(next(12, a->id), -ENOENT) << "a freed map leaves the walk";
    EXPECT_EQ(next(12, bid - 1), -ENOENT);
    map_env::drop(a);
    bpf_prog_put(p);
    settle();
}

TEST_F(bpf_ids, open_by_id_checks_and_gives_references_back)
{
    bpf_map *m = make_array();
    bpf_prog *p = make_prog({mov64i(0, 0), exit_()});
    auto by_id = [&](int cmd, u32 id, u32 flags, bool priv = true) {
        user = {};
        bpf_attr_set_u32(&user, 0, id);
        bpf_attr_set_u32(&user, 8, flags);
        return call(cmd, priv);
    };
    // The rows pin the order of the checks: unknown flag bits, then the capability, then flags
    // that contradict each other. 0x18 is read-only (0x8) with write-only (0x10), so it gives
    // -EPERM without the capability and -EINVAL with it.
    struct {
        const char *what;
        int cmd;
        u32 id, flags;
        bool priv;
        long want;
    } cases[] = {
        {"map flag 0x20: refused before the capability", 14, m->id, 0x20, false, -EINVAL},
        {"map flags 0x18 unprivileged", 14, m->id, 0x18, false, -EPERM},
        {"map flags 0x18", 14, m->id, 0x18, true, -EINVAL},
        {"unknown map id", 14, m->id + 1000, 0, true, -ENOENT},
        {"map id 0", 14, 0, 0, true, -ENOENT},
        {"program id 0", 13, 0, 0, true, -ENOENT},
        {"unknown program id", 13, p->aux->prog_id + 1000, 0, true, -ENOENT},
        {"program unprivileged", 13, p->aux->prog_id, 0, false, -EPERM},
        {"link id 0", 30, 0, 0, true, -ENOENT},
        {"link unprivileged", 30, 1, 0, false, -EPERM},
        // Found: the descriptor step fails on the host and must drop what
        // the lookup took.
        {"map found, read-only", 14, m->id, 0x8, true, -ENODEV},
        {"program found", 13, p->aux->prog_id, 0, true, -ENODEV},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(by_id(c.cmd, c.id, c.flags, c.priv), c.want) << c.what;
        EXPECT_EQ(atomic64_read(&m->refcnt), 1) << c.what;
        EXPECT_EQ(atomic64_read(&m->usercnt), 1) << c.what;
        EXPECT_EQ(atomic64_read(&p->aux->refcnt), 1) << c.what;
    }
    // A map whose last reference is going cannot be revived by id.
    atomic64_set(&m->refcnt, 0);
    EXPECT_EQ(by_id(14, m->id, 0, true), -ENOENT);
    EXPECT_EQ(atomic64_read(&m->usercnt), 1);
    // The count was zeroed by hand; without this the drop below would take it below zero.
    atomic64_set(&m->refcnt, 1);
    map_env::drop(m);
    bpf_prog_put(p);
    settle();
}

TEST_F(bpf_ids, record_length_rules)
{
    bpf_prog *p = make_prog({mov64i(0, 7), exit_()});
    const int fd = install(&bpf_prog_fops, p);
    alignas(8) u8 buf[400];
    memset(buf, 0, sizeof(buf));
    // A longer record is accepted while the bytes past the kernel's own are zero.
    EXPECT_EQ(info(fd, buf, 300), 0);
    EXPECT_EQ(bpf_attr_u32(&user, 4), BPF_PROG_INFO_SIZE) << "the kernel's size is reported";
    EXPECT_EQ(be32(buf + 4), p->aux->prog_id);
    EXPECT_EQ(be32(buf + 20), 16u) << "two instructions";

    memset(buf, 0xa5, sizeof(buf));
    memset(buf, 0, 300);
    buf[250] = 1;
    EXPECT_EQ(info(fd, buf, 300), -E2BIG) << "a non-zero byte past the kernel's record";
    EXPECT_EQ(buf[0], 0) << "nothing written";
    EXPECT_EQ(bpf_attr_u32(&user, 4), 300u);

    memset(buf, 0xa5, sizeof(buf));
    // Eight bytes hold just the type and the id. The 0xa5 at byte 8 shows that the copy stops
    // there.
    memset(buf, 0, 8);
    EXPECT_EQ(info(fd, buf, 8), 0) << "a short record";
    EXPECT_EQ(bpf_attr_u32(&user, 4), 8u);
    EXPECT_EQ(be32(buf), 1u);
    EXPECT_EQ(buf[8], 0xa5) << "nothing past the caller's length";

    EXPECT_EQ(info(fd, buf, 4097), -E2BIG);
    seam_set_user_fault_range(buf + 8, 1);
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(info(fd, buf, 16), -EFAULT);
    seam_set_user_fault_range(nullptr, 0);
    EXPECT_EQ(info(99, buf, 16), -EBADF);
    // The file's operations tell which kind of object a descriptor holds, so an open file with
    // other operations is refused.
    static const file_operations plain_fops = {};
    const int plain = install(&plain_fops, nullptr);
    EXPECT_EQ(info(plain, buf, 16), -EINVAL) << "not a BPF object";
    close_fd(plain);
    close_fd(fd);
    settle();
}

TEST_F(bpf_ids, program_record_sanitises_and_counts)
{
    bpf_map *m = make_array("vals");
    // The wide load fills slots 0 and 1, so the call is slot 2, the tail call 3, the probe load 4,
    // the move 5 and the exit 6: seven instructions, 56 bytes.
    prog code;
    ld64(code, 1, (u64)(uintptr_t)m);
    code.push_back(op(BPF_JMP | BPF_CALL, 0, 0, 0, 0x1234));
    code.push_back(op(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0));
    code.push_back(op(BPF_LDX | 0x20 | BPF_W, 0, 1, 0, 0)); // probe load
    code.push_back(mov64i(0, 0));
    code.push_back(exit_());
    bpf_prog *p = make_prog(code);
    memcpy(p->aux->obj_name, "counter", 8);
    p->aux->bound_maps = static_cast<bpf_map **>(kcalloc(1, sizeof(bpf_map *), GFP_KERNEL));
    p->aux->bound_maps[0] = m;
    p->aux->bound_map_cnt = 1;
    // The program's map list needs a reference of its own, which goes when the program is freed.
    // The test keeps the first one and drops it at the end.
    bpf_map_inc(m);
    const int fd = install(&bpf_prog_fops, p);

    alignas(8) u8 rec[208] = {};
    bpf_insn insns[8] = {};
    u32 ids[4] = {};
    u8 tags[16] = {};
    // Sizes and counts go in as the room available and come back as the real amounts: 64 bytes of
    // instructions become 56, and 4 map ids become 1.
    put32(rec + 20, sizeof(insns));
    put64(rec + 32, (u64)(uintptr_t)insns);
    put32(rec + 52, 4);
    put64(rec + 56, (u64)(uintptr_t)ids);
    put32(rec + 180, 2);
    put64(rec + 184, (u64)(uintptr_t)tags);
    put64(rec + 112, 0x1000); // image address array: cleared when a count is given
    put32(rec + 104, 1);
    ASSERT_EQ(info(fd, rec, sizeof(rec)), 0);
    EXPECT_EQ(be32(rec + 0), 1u);
    EXPECT_EQ(memcmp(rec + 8, p->prog_tag, 8), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(rec + 64), "counter");
    EXPECT_EQ(be32(rec + 20), 7u * 8);
    EXPECT_EQ(be32(rec + 52), 1u) << "one bound map";
    EXPECT_EQ(be32(reinterpret_cast<const u8 *>(ids)), m->id);
    EXPECT_EQ(ids[1], 0u);
    EXPECT_EQ(be32(rec + 104), 1u);
    EXPECT_EQ(be64(rec + 112), 0u);
    EXPECT_EQ(be32(rec + 132), 8u);
    EXPECT_EQ(be32(rec + 172), 16u);
    EXPECT_EQ(be32(rec + 176), 8u);
    EXPECT_EQ(be32(rec + 180), 1u) << "one function";
    EXPECT_EQ(memcmp(tags, p->prog_tag, 8), 0);
    // The copy, not the program, is sanitised.
    EXPECT_EQ(bpf_src_reg(insns[0]), 1);
    // An address in the copy would show the caller where kernel memory lies; the id names the same
    // map without that.
    EXPECT_EQ((u32)insns[0].imm, m->id) << "map address becomes its id";
    EXPECT_EQ(insns[2].code, BPF_JMP | BPF_CALL);
    EXPECT_EQ(insns[2].imm, 0);
    EXPECT_EQ(insns[3].code, BPF_JMP | BPF_CALL);
    // The internal tail call opcode is shown as an ordinary call of helper 12, the number programs
    // use for it.
    EXPECT_EQ(insns[3].imm, 12) << "tail call";
    EXPECT_EQ(insns[4].code, BPF_LDX | BPF_MEM | BPF_W);
    EXPECT_EQ(p->insnsi[2].imm, 0x1234);
    EXPECT_EQ(p->insnsi[4].code, BPF_LDX | 0x20 | BPF_W);

    // Record sizes other than the kernel's are refused.
    struct {
        unsigned size_off, count_off;
        u32 size;
    } bad[] = {{132, 144, 4}, {172, 148, 8}, {176, 168, 16}};
    // Each size is tried alone and with a count of 1, so a wrong size is refused even when no
    // records are requested.
    for (const auto &b : bad) {
        memset(rec, 0, sizeof(rec));
        put32(rec + b.size_off, b.size);
        EXPECT_EQ(info(fd, rec, sizeof(rec)), -EINVAL) << b.size_off;
        memset(rec, 0, sizeof(rec));
        put32(rec + b.count_off, 1);
        put32(rec + b.size_off, b.size);
        EXPECT_EQ(info(fd, rec, sizeof(rec)), -EINVAL) << b.count_off;
    }

    // An unprivileged caller sees no counts but the identity.
    memset(rec, 0, sizeof(rec));
    memset(insns, 0, sizeof(insns));
    // The buffer is offered again, so the zero count and the untouched slot below show that the
    // data was withheld, not that it was never requested.
    put32(rec + 20, sizeof(insns));
    put64(rec + 32, (u64)(uintptr_t)insns);
    ASSERT_EQ(info(fd, rec, sizeof(rec), false), 0);
    EXPECT_EQ(be32(rec + 4), p->aux->prog_id);
    EXPECT_EQ(memcmp(rec + 8, p->prog_tag, 8), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(rec + 64), "counter");
    for (unsigned off : {16u, 20u, 104u, 108u, 144u, 148u, 168u})
        EXPECT_EQ(be32(rec + off), 0u) << off;
    EXPECT_EQ(insns[0].code, 0) << "no instructions for the unprivileged";
    close_fd(fd);
    map_env::drop(m);
    settle();
}

// The link is the first member, so free_link can turn the pointer it gets back into the object
// allocated with new.
struct test_link {
    bpf_attach_link link;
};
void noop_release(bpf_attach_link *) {}
void free_link(bpf_attach_link *l) { delete reinterpret_cast<test_link *>(l); }
int fill_attach_type(const bpf_attach_link *, bpf_cmd_attr *info)
{
    bpf_attr_set_u32(info, 16, 0x2a);
    return 0;
}
const bpf_link_operations fill_ops = {.release = noop_release, .dealloc = free_link, .fill_info = fill_attach_type};

TEST_F(bpf_ids, map_and_link_records)
{
    bpf_map *m = make_array("table.1");
    const int mfd = install(&bpf_map_fops, m);
    alignas(8) u8 rec[100];
    memset(rec, 0xa5, sizeof(rec));
    memset(rec, 0, 90);
    ASSERT_EQ(info(mfd, rec, 90), 0);
    EXPECT_EQ(bpf_attr_u32(&user, 4), BPF_MAP_INFO_SIZE);
    EXPECT_EQ(be32(rec + 0), 2u);
    EXPECT_EQ(be32(rec + 4), m->id);
    EXPECT_EQ(be32(rec + 8), 4u);
    EXPECT_EQ(be32(rec + 12), 8u);
    EXPECT_EQ(be32(rec + 16), 4u);
    EXPECT_STREQ(reinterpret_cast<const char *>(rec + 24), "table.1");
    EXPECT_EQ(be32(rec + 64), 0u) << "no type information";
    EXPECT_EQ(rec[80], 0) << "the caller's tail is not written";

    bpf_prog *p = make_prog({mov64i(0, 0), exit_()});
    auto *t = new test_link{};
    // The link takes over the reference to p, and free_link deletes t, so closing the descriptor
    // cleans up both.
    bpf_link_setup(&t->link, BPF_LINK_TYPE_TRACING, &fill_ops, p);
    t->link.id = 77;
    const int lfd = install(&bpf_link_fops, &t->link);
    memset(rec, 0xa5, sizeof(rec));
    memset(rec, 0, 20);
    // The record ends right after the 4-byte field at 16, so that value fits whole and byte 20
    // must stay 0xa5.
    ASSERT_EQ(info(lfd, rec, 20), 0) << "a short link record";
    EXPECT_EQ(bpf_attr_u32(&user, 4), 20u);
    EXPECT_EQ(be32(rec + 0), BPF_LINK_TYPE_TRACING);
    EXPECT_EQ(be32(rec + 4), 77u);
    EXPECT_EQ(be32(rec + 8), p->aux->prog_id);
    EXPECT_EQ(be32(rec + 16), 0x2au) << "the kind's part is within the 20 bytes";
    EXPECT_EQ(rec[20], 0xa5);
    memset(rec, 0, 40);
    rec[35] = 1;
    EXPECT_EQ(info(lfd, rec, 40), -E2BIG);
    close_fd(lfd);
    close_fd(mfd);
    settle();
}

} // namespace
