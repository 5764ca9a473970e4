// Program load, attachment and links on the host: the load record's checks
// with nothing left behind, the attach, query and test-run rules, map
// binding, and link objects of a test kind through their commands. There
// are no anonymous files on the host, so program and link files are made
// by hand around the objects.
#include "bpf_asm.h"
#include "map_fixture.h"
#include <morvu/bpf_prog.h>
#include <morvu/bpf_verifier.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/idr.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/task_work.h>
#include <net/bpf_test_run.h>
#include "seam/seam_uaccess.h"
#include "support/skb_caches.h"
#include <morvu/netdevice.h>
#include <net/net_namespace.h>

using namespace bpf_asm;

namespace {

// Drives the program commands with hand-built attribute records and checks results, reference
// counts, ids and memory charges. A test fills a rec by byte offset, passes it to a command, and
// compares the state afterwards with the state before. Programs for the non-load commands come
// from make_prog() and are wrapped in files by install(), which hands the object's reference to
// the descriptor. Releases can be deferred to task callbacks, RCU or the work queue, so close_fd()
// and settle() must run before a count or an id table is judged. The prog_load fixture gives each
// test its own descriptor table and puts the task's old state back at the end.
bool idr_has_any(idr *t)
{
    int id = 0;
    return idr_get_next(t, &id) != nullptr;
}

// Fields are addressed by byte offset and the setters return the record, so calls can be chained.
// Bytes that were not set stay zero. A later setter on the same offset wins, which lets a test
// take a valid record and spoil one field.
struct rec {
    bpf_cmd_attr a = {};
    rec &u32at(unsigned off, u32 v)
    {
        bpf_attr_set_u32(&a, off, v);
        return *this;
    }
    rec &u64at(unsigned off, u64 v)
    {
        bpf_attr_set_u64(&a, off, v);
        return *this;
    }
};

struct prog_load : bpf_env {
    files_table *saved_files = nullptr;
    rlimit saved_memlock = {};
    // The charge of the current user before the test. Leaks are measured against this value, as it
    // need not be zero.
    int locked_before = 0;
    // Records carry the raw address of this buffer, so it must not be resized while one is in use.
    std::vector<char> log = std::vector<char>(4096, 0);
    prog code = {mov64i(0, 0), exit_()};

    void SetUp() override
    {
        bpf_env::SetUp();
        seam_capable = true;
        task_struct *me = get_current();
        saved_files = me->files;
        files_table empty;
        files_table_init(&empty);
        int err;
        // The duplicate of an empty table replaces the task's own one, so descriptor numbers start
        // from 0 in each test and the original files stay untouched.
        me->files = files_struct_dup(&empty, 0, &err);
        ASSERT_NE(me->files, nullptr);
        rlimit *rlim = me->signal->rlim;
        saved_memlock = rlim[RLIMIT_MEMLOCK];
        // With both limits lifted, the memory-lock limit cannot be what refuses a load, and a
        // changed charge is still visible in locked_vm.
        rlim[RLIMIT_MEMLOCK].rlim_cur = rlim[RLIMIT_MEMLOCK].rlim_max = RLIM_INFINITY;
        locked_before = atomic_read(&current_cred()->user->locked_vm);
        reserved_fd = get_unused_fd_flags(0);
        ASSERT_EQ(reserved_fd, 0);
    }
    void TearDown() override
    {
        seam_capable = true;
        // Lets work left by the test finish while the private table and the raised limit are still
        // in place. The second call further down handles what dropping the table itself sets off.
        settle();
        task_struct *me = get_current();
        put_unused_fd((unsigned)reserved_fd);
        files_struct_put(me->files);
        me->files = saved_files;
        flush_delayed_fput();
        settle();
        me->signal->rlim[RLIMIT_MEMLOCK] = saved_memlock;
        bpf_env::TearDown();
    }
    // An RCU callback may queue work, and that work may in turn wait for RCU. Each round runs both
    // once, so three rounds carry such a chain to its end as far as these tests need it.
    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            seam_rcu_quiescent();
            seam_workqueue_run();
        }
    }
    // The record holds the addresses of the instructions and of the log, not copies, so p must
    // outlive it. The log fields are filled just for a nonzero level, because a buffer with level
    // 0 is refused on its own account.
    rec load_rec(u32 type, const prog &p, u32 level = 0) const
    {
        rec r;
        r.u32at(bpf_load_off::prog_type, type)
            .u32at(bpf_load_off::insn_cnt, (u32)p.size())
            .u64at(bpf_load_off::insns, (u64)(uintptr_t)p.data());
        if (level)
            r.u32at(bpf_load_off::log_level, level)
                .u32at(bpf_load_off::log_size, (u32)log.size())
                .u64at(bpf_load_off::log_buf, (u64)(uintptr_t)log.data());
        return r;
    }
    // Runs the load with or without capabilities and switches them back on, so the next step
    // starts privileged. The command gets a second copy as the user's record, and r can be used
    // again.
    long load(const rec &r, bool priv = true)
    {
        seam_capable = priv;
        bpf_cmd_attr user = r.a;
        const long ret = bpf_prog_load_cmd(&r.a, &user);
        seam_capable = true;
        return ret;
    }
    void expect_nothing_left(const char *what)
    {
        // The id and the charge may go in deferred callbacks; looking before they ran would report
        // a leak that is none.
        settle();
        EXPECT_FALSE(idr_has_any(&bpf_prog_idr)) << what << ": no program id";
        EXPECT_EQ(atomic_read(&current_cred()->user->locked_vm), locked_before) << what << ": no charge";
    }

    // A loaded program of the given type held by a descriptor.
    bpf_prog *make_prog(u32 type, const prog &p, u32 attach = 0)
    {
        bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)p.size()), 0);
        fp->len = (u32)p.size();
        memcpy(fp->insnsi, p.data(), p.size() * sizeof(bpf_insn));
        fp->prog_type = type;
        fp->expected_attach = attach;
        // The type indexes a table, so a number beyond its slots must not be looked up and gets no
        // operations.
        fp->aux->prog_type_ops = type < BPF_PROG_TYPE_SLOTS ? bpf_prog_types[type] : nullptr;
        atomic64_set(&fp->aux->refcnt, 1);
        int err = 0;
        fp = bpf_prog_select_runtime(fp, &err);
        EXPECT_EQ(err, 0);
        return fp;
    }
    // Takes no reference of its own: the file takes over the one the caller holds, and closing the
    // descriptor drops it. A caller that goes on using the object afterwards relies on that
    // descriptor staying open.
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
    int prog_fd(bpf_prog *fp) { return install(&bpf_prog_fops, fp); }
    // Descriptor 0 stays taken: a zero handle means "none" in the records.
    int reserved_fd = -1;
    // Takes the file out of the table and carries its release through before returning, so that
    // tests can compare reference counts on the very next line.
    static void close_fd(int fd)
    {
        file *f = fd_take_from_table(get_current()->files, (unsigned)fd);
        ASSERT_NE(f, nullptr);
        fput(f);
        // The last reference is released on the way back to user space.
        task_callbacks_run();
        flush_delayed_fput();
    }
};

TEST_F(prog_load, load_records_refused_with_nothing_left)
{
    // One instruction above the unprivileged limit of 4096. It ends in an exit, so it is otherwise
    // well formed and the count is what gets it refused.
    prog big_unpriv(4097, mov64i(0, 0));
    big_unpriv.back() = exit_();
    prog zero;
    struct row {
        const char *what;
        rec r;
        bool priv;
        long want;
    };
    // Most rows take a loadable record and spoil one field. The row with 1000001 instructions
    // points to just two, so the count has to be refused before the instructions are read. Type 2
    // appears twice to fix the order of checks: without capabilities it yields -EPERM, with them
    // -EINVAL.
    std::vector<row> rows = {
        {"load_flags 0x20", load_rec(1, code).u32at(bpf_load_off::prog_flags, 0x20), true, -EINVAL},
        {"no instructions", load_rec(1, zero), true, -E2BIG},
        {"4097 unprivileged", load_rec(1, big_unpriv), false, -E2BIG},
        {"1000001 privileged", load_rec(1, code).u32at(bpf_load_off::insn_cnt, 1000001), true, -E2BIG},
        {"type 3 unprivileged", load_rec(3, code), false, -EPERM},
        {"type 2 unprivileged: capability first", load_rec(2, code), false, -EPERM},
        {"type 2 has no record", load_rec(2, code), true, -EINVAL},
        {"type 26 has no record", load_rec(26, code), true, -EINVAL},
        {"type 31 and above", load_rec(31, code), true, -EINVAL},
        {"type 30 planned 0", load_rec(30, code), true, -EINVAL},
        {"type 8 planned 2", load_rec(8, code).u32at(bpf_load_off::expected_attach_type, 2), true, -EINVAL},
        {"type 9 planned 1", load_rec(9, code).u32at(bpf_load_off::expected_attach_type, 1), true, -EINVAL},
        {"attach_type_ref 0x100000", load_rec(26, code).u32at(bpf_load_off::attach_btf_id, 0x100000), true,
         -EINVAL},
        {"attach_type_ref for type 1", load_rec(1, code).u32at(bpf_load_off::attach_btf_id, 5), true, -EINVAL},
        {"target program for type 1", load_rec(1, code).u32at(bpf_load_off::attach_prog_fd, 3), true, -EINVAL},
        {"name with '-'", load_rec(1, code).u32at(bpf_load_off::prog_name, 0x61612d61), true, -EINVAL},
        {"log size 127", load_rec(1, code, 1).u32at(bpf_load_off::log_size, 127), true, -EINVAL},
        {"log level 8", load_rec(1, code, 8), true, -EINVAL},
        {"log level 0 with a buffer", load_rec(1, code, 1).u32at(bpf_load_off::log_level, 0), true, -EINVAL},
        {"byte 116 set", load_rec(1, code).u32at(116, 1), true, -EINVAL},
        {"device-bound: no device offers offload", load_rec(1, code).u32at(bpf_load_off::prog_ifindex, 1), true,
         -EINVAL},
    };
    // Sixteen name bytes leave no room for the terminator.
    rows.push_back({"16-byte name", load_rec(1, code), true, -EINVAL});
    memset(rows.back().r.a.bytes + bpf_load_off::prog_name, 'a', 16);
    for (auto &r : rows) {
        EXPECT_EQ(load(r.r, r.priv), r.want) << r.what;
        expect_nothing_left(r.what);
    }
    // A single unreadable byte at the start is enough to make the copy of the instructions fail.
    seam_set_user_fault_range(code.data(), 1);
    EXPECT_EQ(load(load_rec(1, code)), -EFAULT) << "instructions unreadable";
    seam_set_user_fault_range(nullptr, 0);
    expect_nothing_left("unreadable instructions");
}

TEST_F(prog_load, accepted_loads_reach_the_descriptor_step_and_leave_nothing_when_it_fails)
{
    // The host has no anonymous files, so the descriptor step fails after
    // the program was published: it must go again with its id and charge.
    EXPECT_EQ(load(load_rec(1, code, 1), false), -ENODEV);
    EXPECT_EQ(std::string(log.data()),
              "processed 2 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0\n");
    expect_nothing_left("socket filter");
    // Empties the log, so the search below cannot find the text of the previous load.
    log[0] = 0;
    EXPECT_EQ(load(load_rec(8, code, 1), false), -ENODEV) << "an unprivileged type 8 reaches the verifier";
    EXPECT_NE(std::string(log.data()).find("processed 2 insns"), std::string::npos);
    expect_nothing_left("control-group packet");
    // The counterpart of the 4097 row above: exactly 4096 instructions still pass without
    // capabilities.
    prog most(4096, mov64i(0, 0));
    most.back() = exit_();
    EXPECT_EQ(load(load_rec(1, most), false), -ENODEV) << "4096 instructions unprivileged";
    expect_nothing_left("4096 instructions");
    EXPECT_EQ(load(load_rec(9, code).u32at(bpf_load_off::expected_attach_type, 0)), -ENODEV)
        << "type 9 with planned 0 takes 2";
    // The planned type 0 is accepted for type 9 as a default, while a wrong nonzero value is
    // refused before the descriptor step.
    EXPECT_EQ(load(load_rec(9, code).u32at(bpf_load_off::expected_attach_type, 3)), -EINVAL);
    expect_nothing_left("type 9");
}

TEST_F(prog_load, rejected_programs_return_their_log)
{
    // Copies R3 into R0 although nothing has written R3; at the start of a program that register
    // holds no readable value, so the verifier refuses the move.
    const prog reads_r3 = {mov64(0, 3), exit_()};
    EXPECT_EQ(load(load_rec(1, reads_r3, 1)), -EACCES);
    EXPECT_NE(std::string(log.data()).find("R3 !read_ok\n"), std::string::npos) << log.data();
    expect_nothing_left("read before write");
    // A log that the states of level 2 fill: a terminated prefix and
    // -ENOSPC, however the program fared.
    rec r = load_rec(1, code, 2).u32at(bpf_load_off::log_size, 128);
    // The filler makes an overrun visible. With a size of 128 the text may take 127 bytes plus its
    // terminator, so byte 128 must still hold the filler.
    memset(log.data(), 0x55, log.size());
    EXPECT_EQ(load(r), -ENOSPC);
    EXPECT_EQ(strlen(log.data()), 127u);
    EXPECT_EQ((unsigned char)log[128], 0x55) << "nothing past the buffer";
    expect_nothing_left("full log");
    // Calls between functions are fixed up into interpreter calls: the
    // program passes and stops only at the descriptor, which the host
    // cannot make.
    const prog calls = {op(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 1), exit_(), mov64i(0, 0), exit_()};
    EXPECT_EQ(load(load_rec(1, calls)), -ENODEV);
    expect_nothing_left("local call");
}

TEST_F(prog_load, program_references_and_ids)
{
    bpf_prog *fp = make_prog(1, code);
    EXPECT_EQ(bpf_prog_inc_not_zero(fp), fp);
    // Adds two references to the two already held, and the next line takes off three: 1, 2, 4,
    // then back to 1, which the descriptor below takes over.
    bpf_prog_add(fp, 2);
    bpf_prog_sub(fp, 3);
    EXPECT_EQ(atomic64_read(&fp->aux->refcnt), 1);
    EXPECT_TRUE(IS_ERR(bpf_prog_by_id(12345)));
    const int fd = prog_fd(fp);
    bpf_prog *got = bpf_prog_get_type_dev(fd, 1, false);
    EXPECT_EQ(got, fp);
    bpf_prog_put(got);
    EXPECT_EQ(PTR_ERR(bpf_prog_get_type_dev(fd, 8, false)), -EINVAL) << "another type";
    // The last argument says whether the caller accepts a device-bound program. The same
    // descriptor is refused with false and found with true.
    fp->aux->dev_bound = true;
    EXPECT_EQ(PTR_ERR(bpf_prog_get_type_dev(fd, 1, false)), -EINVAL) << "device-bound";
    EXPECT_EQ(bpf_prog_get_type_dev(fd, 1, true), fp);
    bpf_prog_put(fp);
    // Cleared before the descriptor closes, so the program is released like an ordinary one.
    fp->aux->dev_bound = false;
    EXPECT_EQ(PTR_ERR(bpf_prog_get_from_fd(99)), -EBADF);
    bpf_map *m = bpf_maps_test::map_env::make(bpf_maps_test::create_rec(2, 4, 4, 2));
    const int mfd = install(&bpf_map_fops, m);
    // Unlike 99, this descriptor is open, so the answer is -EINVAL for the wrong kind of file and
    // not -EBADF.
    EXPECT_EQ(PTR_ERR(bpf_prog_get_from_fd(mfd)), -EINVAL) << "a map file";
    close_fd(mfd);
    close_fd(fd);
    settle();
}

TEST_F(prog_load, attach_detach_and_query_rules)
{
    bpf_prog *skb = make_prog(8, code);
    const int fd = prog_fd(skb);
    auto attach = [&](u32 at, u32 flags = 0, bool priv = true) {
        rec r;
        // The target at offset 0 is left at zero. Descriptor 0 is reserved but has no file, so an
        // attach that passes the type, flag and capability checks ends with -EBADF at the hook.
        r.u32at(4, (u32)fd).u32at(8, at).u32at(12, flags);
        seam_capable = priv;
        const long ret = bpf_prog_attach_cmd(&r.a, 20);
        seam_capable = true;
        return ret;
    };
    EXPECT_EQ(attach(4), -EINVAL) << "attach type 4: a stream program is attached elsewhere";
    EXPECT_EQ(attach(23), -EINVAL) << "no program type";
    EXPECT_EQ(attach(38), -EINVAL);
    EXPECT_EQ(attach(0, 8), -EINVAL) << "hook flag 0x8";
    EXPECT_EQ(attach(2), -EINVAL) << "the program is not of type 9";
    EXPECT_EQ(attach(0, 0, false), -EINVAL) << "type 8 without capability 12";
    EXPECT_EQ(attach(0), -EBADF) << "the control-group hook: the target is no cgroup2 directory";
    // The attach that got as far as the hook had already looked up the program, so this shows the
    // reference is returned on that late path too.
    EXPECT_EQ(atomic64_read(&skb->aux->refcnt), 1) << "refused attaches keep no reference";
    rec lc;
    lc.u32at(0, (u32)fd).u32at(8, 0);
    // Without capabilities the link command answers -EPERM, where the attach of the same program
    // above answered -EINVAL. The two results must not be merged.
    seam_capable = false;
    EXPECT_EQ(bpf_link_create_cmd(&lc.a, 28), -EPERM) << "the same program given to a link";
    seam_capable = true;
    lc.u32at(8, 2);
    EXPECT_EQ(bpf_link_create_cmd(&lc.a, 28), -EINVAL) << "attach type of another program type";
    EXPECT_EQ(atomic64_read(&skb->aux->refcnt), 1);

    auto detach = [&](u32 at) {
        rec r;
        r.u32at(8, at);
        return bpf_prog_detach_cmd(&r.a, 12);
    };
    EXPECT_EQ(detach(4), -EOPNOTSUPP);
    EXPECT_EQ(detach(7), -EOPNOTSUPP) << "message programs";
    EXPECT_EQ(detach(23), -EINVAL);
    EXPECT_EQ(detach(38), -EINVAL);

    auto query = [&](u32 at, u32 mode, bool priv, u32 tail) {
        rec r;
        // Offset 28 lies behind the fields this command uses and must be zero. Setting it without
        // capabilities still gives -EPERM, so the privilege check comes first.
        r.u32at(4, at).u32at(8, mode).u32at(28, tail);
        seam_capable = priv;
        bpf_cmd_attr user = r.a;
        const long ret = bpf_prog_query_cmd(&r.a, &user);
        seam_capable = true;
        return ret;
    };
    EXPECT_EQ(query(0, 0, false, 1), -EPERM) << "capability before the tail";
    EXPECT_EQ(query(0, 0, true, 1), -EINVAL);
    EXPECT_EQ(query(23, 0, true, 0), -EINVAL);
    EXPECT_EQ(query(0, 2, true, 0), -EINVAL) << "query flag 0x2";
    EXPECT_EQ(query(0, 1, true, 0), -EBADF) << "effective query goes to the control-group hook";
    EXPECT_EQ(query(17, 0, true, 0), -EBADF) << "flow dissector: the namespace hook, which names no namespace";
    close_fd(fd);
    settle();
}

TEST_F(prog_load, test_runs)
{
    // The packet runner builds a real buffer on the namespace's loopback.
    skb_host_caches();
    // Zeroed bytes stand in for a full device; just the index and the address are filled in. The
    // device lives in this function, so the namespace gets its old loopback pointer back before
    // the test returns.
    std::vector<u8> lo_raw(sizeof(net_device), 0);
    u8 lo_addr[6] = {};
    auto *lo = reinterpret_cast<net_device *>(lo_raw.data());
    lo->ifindex = 1;
    lo->dev_addr = lo_addr;
    net_device *saved_lo = init_net.loopback_dev;
    init_net.loopback_dev = lo;
    bpf_prog *fp = make_prog(1, {mov64i(0, 7), exit_()});
    const int fd = prog_fd(fp);
    u8 data[64], out[64];
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (u8)(i + 1);
    memset(out, 0xee, sizeof(out));
    // The program descriptor is at 0, the input size at 8, and the input and output addresses at
    // 16 and 24. Each case below adds or replaces one more field.
    auto run_rec = [&]() {
        rec r;
        r.u32at(0, (u32)fd).u32at(8, sizeof(data)).u64at(16, (u64)(uintptr_t)data).u64at(24,
                                                                                          (u64)(uintptr_t)out);
        return r;
    };
    rec r = run_rec().u32at(40, 8);
    bpf_cmd_attr user = r.a;
    EXPECT_EQ(bpf_prog_test_run_cmd(&r.a, &user), -EINVAL) << "context length without an address";
    r = run_rec().u64at(56, 0x1000);
    EXPECT_EQ(bpf_prog_test_run_cmd(&r.a, &user), -EINVAL) << "output context address without a length";
    r = run_rec().u32at(32, 3);
    // The results are written into the user's record, so it is refreshed from the request before
    // the run and then read back as a test_request.
    user = r.a;
    ASSERT_EQ(bpf_prog_test_run_cmd(&r.a, &user), 0);
    test_request got;
    memcpy(&got, &user, sizeof(got));
    EXPECT_EQ(got.retval, 7u);
    EXPECT_EQ(got.data_size_out, sizeof(data));
    for (unsigned i = 0; i < 14; i++)
        EXPECT_EQ(out[i], 0) << "the link header comes back as zeros";
    // The program leaves the packet alone, so the 50 bytes behind the 14-byte link header must
    // come back unchanged.
    EXPECT_EQ(memcmp(out + 14, data + 14, sizeof(data) - 14), 0);
    r = run_rec().u32at(8, 13);
    EXPECT_EQ(bpf_prog_test_run_cmd(&r.a, &user), -EINVAL) << "shorter than a link header";
    r = run_rec().u32at(64, 1);
    EXPECT_EQ(bpf_prog_test_run_cmd(&r.a, &user), -EINVAL) << "run flags";
    // Covers the good run and the refused ones together: each must have returned the reference it
    // took through the descriptor.
    EXPECT_EQ(atomic64_read(&fp->aux->refcnt), 1);
    bpf_prog *bare = make_prog(2, code);
    const int bfd = prog_fd(bare);
    r = run_rec().u32at(0, (u32)bfd);
    EXPECT_EQ(bpf_prog_test_run_cmd(&r.a, &user), -ENOTSUPP) << "no runner";
    close_fd(bfd);
    close_fd(fd);
    settle();
    init_net.loopback_dev = saved_lo;
}

TEST_F(prog_load, binding_a_map_twice_keeps_one)
{
    bpf_prog *fp = make_prog(1, code);
    const int fd = prog_fd(fp);
    bpf_map *m = bpf_maps_test::map_env::make(bpf_maps_test::create_rec(2, 4, 4, 2));
    const int mfd = install(&bpf_map_fops, m);
    rec r;
    r.u32at(0, (u32)fd).u32at(4, (u32)mfd);
    EXPECT_EQ(bpf_prog_bind_map_cmd(&r.a, 12), 0);
    EXPECT_EQ(fp->aux->bound_map_cnt, 1u);
    // One reference belongs to the map's descriptor and one to the program. A second bind must not
    // add a third, or the map would outlive both.
    EXPECT_EQ(atomic64_read(&m->refcnt), 2) << "the program holds the map";
    EXPECT_EQ(bpf_prog_bind_map_cmd(&r.a, 12), 0);
    EXPECT_EQ(fp->aux->bound_map_cnt, 1u) << "already bound";
    EXPECT_EQ(atomic64_read(&m->refcnt), 2);
    r.u32at(8, 1);
    EXPECT_EQ(bpf_prog_bind_map_cmd(&r.a, 12), -EINVAL) << "bind flags";
    // The flags go back to 0 first, so the wrong kind of file is the sole reason left for a
    // refusal.
    r.u32at(8, 0).u32at(4, (u32)fd);
    EXPECT_EQ(bpf_prog_bind_map_cmd(&r.a, 12), -EINVAL) << "a program file is no map";
    EXPECT_EQ(atomic64_read(&fp->aux->refcnt), 1);
    close_fd(mfd);
    EXPECT_EQ(atomic64_read(&m->refcnt), 1) << "the program keeps the map after its descriptor closed";
    close_fd(fd);
    settle();
}

// A link kind of the tests: one program slot that replace_prog swaps.
struct test_link {
    bpf_attach_link link;
    int released = 0;
    bool *freed;
};
// A null old program means the caller has no expectation. On success the link takes over the
// reference to np and drops the one it held; on -EPERM nothing changes and np stays with the
// caller.
int test_replace(bpf_attach_link *l, bpf_prog *np, bpf_prog *old)
{
    if (old && old != l->prog)
        return -EPERM;
    bpf_prog *was = l->prog;
    l->prog = np;
    bpf_prog_put(was);
    return 0;
}
void test_release(bpf_attach_link *l) { reinterpret_cast<test_link *>(l)->released++; }
// Sets the outside flag before the delete, as the pointer to it is stored in the object being
// freed.
void test_dealloc(bpf_attach_link *l)
{
    auto *t = reinterpret_cast<test_link *>(l);
    *t->freed = true;
    delete t;
}
// No detach callback is given, which is what makes the detach command answer -EOPNOTSUPP for this
// kind.
const bpf_link_operations test_link_ops = {.release = test_release,
                                           .dealloc = test_dealloc,
                                           .replace_prog = test_replace};

TEST_F(prog_load, link_update_checks_the_old_program)
{
    bpf_prog *a = make_prog(1, code), *b = make_prog(1, code), *c = make_prog(1, code);
    const int fa = prog_fd(a), fb = prog_fd(b), fc = prog_fd(c);
    bool freed = false;
    auto *t = new test_link{};
    t->freed = &freed;
    // Program a now has two owners, its descriptor and the link, and each will drop one reference.
    bpf_prog_inc(a);
    bpf_link_setup(&t->link, BPF_LINK_TYPE_CGROUP, &test_link_ops, a);
    const int lfd = install(&bpf_link_fops, &t->link);
    auto update = [&](u32 newfd, u32 flags, u32 oldfd) {
        rec r;
        r.u32at(0, (u32)lfd).u32at(4, newfd).u32at(8, flags).u32at(12, oldfd);
        return bpf_link_update_cmd(&r.a, 16);
    };
    EXPECT_EQ(update((u32)fb, 0, (u32)fa), -EINVAL) << "an expected program without the flag";
    EXPECT_EQ(update((u32)fb, 1, 0), -EINVAL) << "flag 1";
    // Flag 4 asks for the comparison with the old program. The callback refuses because the link
    // holds a and not c, and both looked-up references have to be returned.
    EXPECT_EQ(update((u32)fb, 4, (u32)fc), -EPERM) << "the current program is not c";
    EXPECT_EQ(atomic64_read(&b->aux->refcnt), 1) << "the refused new program keeps no reference";
    EXPECT_EQ(atomic64_read(&c->aux->refcnt), 1);
    EXPECT_EQ(update((u32)fb, 4, (u32)fa), 0);
    EXPECT_EQ(t->link.prog, b);
    EXPECT_EQ(atomic64_read(&a->aux->refcnt), 1) << "the link let a go";
    EXPECT_EQ(atomic64_read(&b->aux->refcnt), 2);
    EXPECT_EQ(update((u32)fc, 0, 0), 0) << "no expectation";
    EXPECT_EQ(t->link.prog, c);
    // Puts a back into the link, so that closing the link below must bring its count from 2 down
    // to 1.
    EXPECT_EQ(update((u32)fa, 0, 0) , 0);
    rec d;
    d.u32at(0, (u32)lfd);
    EXPECT_EQ(bpf_link_detach_cmd(&d.a, 4), -EOPNOTSUPP) << "the kind has no detach";
    d.u32at(0, (u32)fa);
    EXPECT_EQ(bpf_link_detach_cmd(&d.a, 4), -EINVAL) << "a program file is no link";
    EXPECT_EQ(atomic64_read(&t->link.refcnt), 1);
    EXPECT_FALSE(freed);
    close_fd(lfd);
    EXPECT_TRUE(freed) << "closed from plain process context: freed at once";
    EXPECT_EQ(atomic64_read(&a->aux->refcnt), 1) << "the link's program reference is gone";
    close_fd(fa);
    close_fd(fb);
    close_fd(fc);
    settle();
}

TEST_F(prog_load, link_ids_and_deferred_free)
{
    bpf_prog *a = make_prog(1, code);
    bool freed = false;
    auto *t = new test_link{};
    t->freed = &freed;
    // The program has no descriptor here, so its one reference goes to the link and the program is
    // released along with it.
    bpf_link_setup(&t->link, BPF_LINK_TYPE_NETNS, &test_link_ops, a);
    // Prepared: the id is reserved but the link not yet published.
    const int id = idr_alloc_cyclic(&bpf_link_idr, &t->link, 1, 0x7fffffff, GFP_KERNEL);
    ASSERT_GT(id, 0);
    EXPECT_EQ(PTR_ERR(bpf_link_find_id((u32)id)), -EAGAIN);
    t->link.id = (u32)id;
    bpf_attach_link *got = bpf_link_find_id((u32)id);
    ASSERT_EQ(got, &t->link);
    // Returns the reference the lookup took; the one from the setup is still there.
    bpf_link_drop(got);
    // The last reference dropped with interrupts masked waits for the
    // work queue.
    const unsigned long flags = arch_local_irq_save();
    bpf_link_drop(&t->link);
    arch_local_irq_restore(flags);
    EXPECT_FALSE(freed);
    // The id is still in the table at this point, but the count is already zero. The lookup must
    // refuse to revive the link, or the queued work would free it under a new user.
    EXPECT_EQ(bpf_link_find_id((u32)id), ERR_PTR<bpf_attach_link>(-ENOENT)) << "no reference is left to take";
    seam_workqueue_run();
    EXPECT_TRUE(freed);
    EXPECT_EQ(PTR_ERR(bpf_link_find_id((u32)id)), -ENOENT) << "the id went with the link";
    settle();
    EXPECT_FALSE(idr_has_any(&bpf_prog_idr));
}

TEST_F(prog_load, link_prepare_failure_gives_everything_back)
{
    bpf_prog *a = make_prog(1, code);
    auto *t = new test_link{};
    bool freed = false;
    t->freed = &freed;
    bpf_link_setup(&t->link, BPF_LINK_TYPE_XDP, &test_link_ops, a);
    // Finds out which number is free next and gives it back. If the failed prepare kept its
    // descriptor, the same request afterwards would return a higher number.
    const int lowest = get_unused_fd_flags(0);
    put_unused_fd((unsigned)lowest);
    bpf_link_pending p = {};
    EXPECT_EQ(bpf_link_prepare(&t->link, &p), -ENODEV) << "no anonymous files on the host";
    EXPECT_FALSE(idr_has_any(&bpf_link_idr)) << "the id is removed";
    const int fd = get_unused_fd_flags(0);
    EXPECT_EQ(fd, lowest) << "the descriptor was given back";
    put_unused_fd((unsigned)fd);
    EXPECT_EQ(atomic64_read(&a->aux->refcnt), 1) << "the caller still holds its program";
    // The failed prepare left the link itself alone, so the caller drops it, and the reference to
    // the program goes with it.
    bpf_link_drop(&t->link);
    EXPECT_TRUE(freed);
    settle();
}

TEST_F(prog_load, tracing_and_raw_tracepoint_opens)
{
    bpf_prog *fp = make_prog(1, code);
    const int fd = prog_fd(fp);
    rec r;
    r.u32at(8, (u32)fd);
    EXPECT_EQ(bpf_raw_tracepoint_open_cmd(&r.a, 12), -EINVAL) << "a socket filter";
    bpf_prog *ext = make_prog(28, code);
    const int efd = prog_fd(ext);
    // The name address is not a real string. The answer is -EINVAL and not a fault, as a name is
    // not allowed for this type at all.
    r.u32at(8, (u32)efd).u64at(0, 0x1000);
    EXPECT_EQ(bpf_raw_tracepoint_open_cmd(&r.a, 12), -EINVAL) << "an extension with a name";
    r.u64at(0, 0);
    EXPECT_EQ(bpf_raw_tracepoint_open_cmd(&r.a, 12), -ENOENT) << "no load-time target";
    EXPECT_EQ(atomic64_read(&ext->aux->refcnt), 1);
    // A target descriptor and a type id belong together, so a descriptor with id 0 is refused.
    // With neither given, as just above, the target chosen at load time is used, and this program
    // has none.
    EXPECT_EQ(bpf_tracing_attach(ext, efd, 0), -EINVAL) << "a target without a type id";
    rec it;
    it.u32at(4, 1);
    EXPECT_EQ(bpf_iter_create_cmd(&it.a, 8), -EINVAL) << "iterator flags";
    close_fd(efd);
    close_fd(fd);
    settle();
}

} // namespace
