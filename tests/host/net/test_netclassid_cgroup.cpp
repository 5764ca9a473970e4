// The class-id controller: group states and the "classid" file, the socket
// word's switch to class data, stamping at socket creation and when tasks
// move (across the walk's batch boundary), and the classifier's read.
#include "skb_test.h"
#include <net/cls_cgroup.h>
#include <net/filter_skb_meta.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/socket.h>
#include <morvu/cgroup.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/preempt.h>
#include <morvu/rcupdate_wait.h>
#include <morvu/sched.h>
#include <morvu/task_work.h>
#include <vector>

namespace {

// Takes the first entry of the controller's legacy file table. The name check is an EXPECT, so a
// different first entry is reported as a failure but the pointer still comes back to the caller.
cgroup_file_type *classid_file()
{
    cgroup_file_type *cft = net_cls_cgrp_subsys.legacy_cftypes;
    EXPECT_STREQ(cft->name, "classid");
    return cft;
}

// Builds a root group state by hand and places it in the init bundle, so the running task's class
// id is whatever set_task_classid() last stored. Sockets from make() belong to the fixture and are
// put in TearDown.
struct NetClassid : skb_env {
    proto prot = [] {
        proto p{};
        p.obj_size = sizeof(sock);
        return p;
    }();
    cgroup group{};
    cgroup_controller_state *root_css = nullptr;
    cgroup_controller_state *saved_init_css = nullptr;
    // Writing the classid file turns on the global cgroup_socket_matching_off, so its earlier
    // value is kept here and put back for the tests that follow.
    bool saved_matching_off = false;
    std::vector<sock *> socks;

    void SetUp() override
    {
        skb_env::SetUp();
        saved_matching_off = cgroup_socket_matching_off;
        cgroup_init_housekeeping(&group);
        root_css = net_cls_cgrp_subsys.css_alloc(nullptr);
        ASSERT_FALSE(IS_ERR(root_css));
        // The state gets its group and subsystem before css_online runs, so the online step works
        // on a linked state. With no parent, the root's id reads 0 afterwards.
        root_css->cgrp = &group;
        root_css->ss = &net_cls_cgrp_subsys;
        ASSERT_EQ(net_cls_cgrp_subsys.css_online(root_css), 0);
        // The current task counts as a member of this group.
        saved_init_css = init_css_bundle.subsys[net_cls_cgrp_id];
        init_css_bundle.subsys[net_cls_cgrp_id] = root_css;
    }
    void TearDown() override
    {
        // The sockets go first, then the init bundle gets its old pointer back, and only then is
        // the root state freed. Freeing it earlier would leave the bundle pointing at released
        // memory.
        for (sock *s : socks)
            sock_put(s);
        init_css_bundle.subsys[net_cls_cgrp_id] = saved_init_css;
        net_cls_cgrp_subsys.css_free(root_css);
        cgroup_socket_matching_off = saved_matching_off;
        // File puts and RCU frees may still be pending at this point. They are run to the end
        // before the leak check, which would otherwise count objects that are only waiting to be
        // freed.
        task_callbacks_run();
        flush_delayed_fput();
        rcu_barrier();
        expect_no_leaks();
    }
    static u32 classid_of(cgroup_controller_state *css) { return container_of(css, cls_group_state, css)->classid; }
    // Stores the id straight into the state that embeds the css, without going through the file's
    // write handler. Sockets that already exist therefore keep their class, and only later
    // stamping sees the new one.
    void set_task_classid(u32 id) { container_of(root_css, cls_group_state, css)->classid = id; }
    // Returns a sock with no struct socket behind it. The fixture holds the reference, so a test
    // must not put the sock itself.
    sock *make()
    {
        sock *s = sk_alloc(&init_net, 1, GFP_KERNEL, &prot, 0);
        sock_init_data(nullptr, s);
        socks.push_back(s);
        return s;
    }
};

TEST_F(NetClassid, the_file_keeps_the_low_32_bits_and_a_new_group_starts_with_its_parents_id)
{
    cgroup_file_type *cft = classid_file();
    EXPECT_EQ(cft->read_u64(root_css, cft), 0u);
    // The value is wider than 32 bits: 0x700100001 loses the 7 above bit 31 and reads back as
    // 0x100001. The write still reports success.
    EXPECT_EQ(cft->write_u64(root_css, cft, 0x700100001ull), 0);
    EXPECT_EQ(cft->read_u64(root_css, cft), 0x100001u);
    EXPECT_TRUE(cgroup_socket_matching_off) << "class data replaces cgroup matching";

    cgroup_controller_state *child = net_cls_cgrp_subsys.css_alloc(root_css);
    ASSERT_FALSE(IS_ERR(child));
    EXPECT_EQ(classid_of(child), 0u) << "zeroed until online";
    // The parent link has to be in place before css_online, because that step copies the parent's
    // id. The copy happens once, as the later write of 5 to the parent shows.
    child->parent = root_css;
    ASSERT_EQ(net_cls_cgrp_subsys.css_online(child), 0);
    EXPECT_EQ(cft->read_u64(child, cft), 0x100001u);
    // Later changes of the parent stay with the parent.
    EXPECT_EQ(cft->write_u64(root_css, cft, 5), 0);
    EXPECT_EQ(cft->read_u64(child, cft), 0x100001u);
    net_cls_cgrp_subsys.css_free(child);
}

TEST_F(NetClassid, the_socket_word_switches_to_class_data_and_keeps_its_other_fields)
{
    // In data mode the class id fills the upper 32 bits and the priority index starts at bit 16. A
    // change from class 3 to class 7 must rewrite the upper half and leave the index 5 alone.
    constexpr u64 DATA = SOCKET_CGROUP_DATA_MODE;
    const struct {
        u64 before;
        u32 classid;
        u64 after;
    } cases[] = {
        {0, 0, 0},                                             // unbound reads 0: untouched
        {SOCKET_CGROUP_NO_REF, 0, SOCKET_CGROUP_NO_REF},       // likewise
        {0, 7, DATA | 7ull << 32},                             // unbound to data
        {SOCKET_CGROUP_NO_REF, 7, DATA | 7ull << 32},          // flags start from zero
        {DATA | 5u << 16 | 3ull << 32, 7, DATA | 5u << 16 | 7ull << 32}, // priority index kept
        {DATA | 7ull << 32, 7, DATA | 7ull << 32},
        {DATA | 7ull << 32, 0, DATA},                          // back to 0 stays data
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before);
        set_task_classid(c.classid);
        // The binding is a plain local without a sock around it. sock_update_classid() takes the
        // new id from the current task, which is why set_task_classid() comes first.
        socket_cgroup_binding b = {c.before};
        sock_update_classid(&b);
        EXPECT_EQ(b.val, c.after);
        EXPECT_EQ(sock_cgroup_classid(&b), c.classid);
    }
}

TEST_F(NetClassid, a_cgroup_pointer_gives_up_its_references_when_replaced)
{
    cgroup cg{};
    cgroup_init_housekeeping(&cg);
    cg.self.flags |= CSS_UNCOUNTED;
    // One of the two references stands for the socket's. The other stays behind, so the drop ends
    // at 1 and not at zero.
    atomic_set(&cg.bpf.refcnt, 2);
    socket_cgroup_binding b = {static_cast<u64>(reinterpret_cast<uintptr_t>(&cg))};
    set_task_classid(0);
    sock_update_classid(&b);
    EXPECT_EQ(b.val, reinterpret_cast<uintptr_t>(&cg)) << "class 0 leaves the pointer";
    EXPECT_EQ(atomic_read(&cg.bpf.refcnt), 2);
    set_task_classid(0x10);
    sock_update_classid(&b);
    EXPECT_EQ(b.val, SOCKET_CGROUP_DATA_MODE | 0x10ull << 32);
    EXPECT_EQ(atomic_read(&cg.bpf.refcnt), 1) << "the socket's reference went with the pointer";
    // The word now holds data and names no group, so the lookup falls back to the default
    // hierarchy's root group.
    EXPECT_EQ(socket_binding_cgroup(&b), &cgrp_dfl_root.cgrp);
}

TEST_F(NetClassid, a_socket_takes_its_creators_class_id)
{
    set_task_classid(0x100001);
    EXPECT_EQ(sock_cgroup_classid(&make()->sk_cgrp_data), 0x100001u);
    set_task_classid(0);
    EXPECT_EQ(sock_cgroup_classid(&make()->sk_cgrp_data), 0u);
    // A task interrupted by a bottom half lends it nothing.
    set_task_classid(9);
    // Raising the preempt count by SOFTIRQ_OFFSET makes the code believe it runs in a bottom half.
    // The task's id is still 9, yet the lookup answers 0. The matching subtraction is needed, or
    // everything after it would run as softirq too.
    preempt_count_add(SOFTIRQ_OFFSET);
    EXPECT_EQ(task_cls_classid(get_current()), 0u);
    preempt_count_sub(SOFTIRQ_OFFSET);
    EXPECT_EQ(task_cls_classid(get_current()), 9u);
}

// A task record of the test's own with a descriptor table, moved into the
// group through a one-bundle migration set.
struct moved_task {
    task_struct *task;
    cgroup_css_bundle dst{};
    cgroup_migration_set tset{};

    explicit moved_task(cgroup_controller_state *css)
    {
        // The record is zeroed, and only its descriptor table and cg_list are filled in. It serves
        // only for code that needs no more of a task than that.
        task = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
        files_table empty;
        files_table_init(&empty);
        int err = 0;
        task->files = files_struct_dup(&empty, 0, &err);
        EXPECT_NE(task->files, nullptr);
        dst.subsys[net_cls_cgrp_id] = css;
        INIT_LIST_HEAD(&dst.mg_tasks);
        // The walk goes from tset.dst_csets through dst.mg_node to the bundle, and from
        // dst.mg_tasks through cg_list to the task. Both heads must be initialised before anything
        // is added to them.
        INIT_LIST_HEAD(&tset.dst_csets);
        list_add_tail(&dst.mg_node, &tset.dst_csets);
        list_add_tail(&task->cg_list, &dst.mg_tasks);
        tset.csets = &tset.dst_csets;
        tset.ssid = net_cls_cgrp_id;
    }
    ~moved_task()
    {
        // A test may have put the table already and set the pointer to null, so it is put only if
        // it is still there.
        if (task->files)
            files_struct_put(task->files);
        kfree(task);
    }
    // Places a new file at exactly the given descriptor. The table takes over the file's
    // reference, so the caller has nothing to put.
    void install(unsigned fd, const file_operations *ops, void *priv)
    {
        file *f = file_alloc(0, nullptr);
        ASSERT_FALSE(IS_ERR(f));
        f->f_ops = ops;
        f->f_modebits |= fm_opened;
        f->private_data = priv;
        // The range from fd up to but not including fd + 1 leaves the allocator one choice. A
        // descriptor already in use fails the assertion and does not move the file elsewhere.
        ASSERT_EQ(fd_alloc_in_table(task->files, fd, fd + 1, 0), (int)fd);
        fd_install_in_table(task->files, fd, f);
    }
};

TEST_F(NetClassid, a_moving_task_stamps_every_socket_it_holds_past_the_batch_of_1000)
{
    static constinit const file_operations plain_ops = {};
    // The destination group; the test's own task stays at class 0.
    cgroup dst_group{};
    cgroup_init_housekeeping(&dst_group);
    cgroup_controller_state *dst = net_cls_cgrp_subsys.css_alloc(root_css);
    ASSERT_FALSE(IS_ERR(dst));
    dst->cgrp = &dst_group;
    dst->ss = &net_cls_cgrp_subsys;
    cgroup_file_type *cft = classid_file();
    ASSERT_EQ(cft->write_u64(dst, cft, 0x2a0001), 0);
    moved_task m(dst);
    // Sockets around the boundary, other files between them, and a socket
    // that has no sock yet.
    const unsigned at[] = {0, 999, 1000, 1001, 1500};
    socket sockets[5] = {};
    for (unsigned i = 0; i < 5; i++) {
        sockets[i].sk = make();
        m.install(at[i], &seam_socket_file_ops, &sockets[i]);
    }
    for (unsigned fd = 1; fd < 1400; fd++)
        if (fd != 999 && fd != 1000 && fd != 1001)
            m.install(fd, &plain_ops, nullptr);
    socket bare = {};
    m.install(1600, &seam_socket_file_ops, &bare);
    // The sockets were made while the running task was in class 0. Any other id found later must
    // therefore come from attach.
    for (socket &so : sockets)
        ASSERT_EQ(sock_cgroup_classid(&so.sk->sk_cgrp_data), 0u);

    net_cls_cgrp_subsys.attach(&m.tset);
    for (unsigned i = 0; i < 5; i++)
        EXPECT_EQ(sock_cgroup_classid(&sockets[i].sk->sk_cgrp_data), 0x2a0001u) << "descriptor " << at[i];

    // A task without a descriptor table is passed over.
    files_struct_put(m.task->files);
    // The pointer is cleared after the put, both to give attach a task without a table and to keep
    // the destructor from putting it twice.
    m.task->files = nullptr;
    net_cls_cgrp_subsys.attach(&m.tset);
    net_cls_cgrp_subsys.css_free(dst);
}

TEST_F(NetClassid, the_classifier_reads_the_packets_socket_in_softirq_and_the_task_otherwise)
{
    set_task_classid(5);
    sock *sk = make();
    // The socket gets 9 while the task has 5, so each result shows which of the two was read.
    sk->sk_cgrp_data.val = SOCKET_CGROUP_DATA_MODE | 9ull << 32;
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    skb->sk = sk;
    EXPECT_EQ(task_get_classid(skb), 5u);
    EXPECT_EQ(bpf_skb_cgroup_classid(skb), 9u) << "the socket's, in any context";
    preempt_count_add(SOFTIRQ_OFFSET);
    EXPECT_EQ(task_get_classid(skb), 9u);
    sk->sk_state = 6; // time-wait: not a full socket
    EXPECT_EQ(task_get_classid(skb), 0u);
    EXPECT_EQ(bpf_skb_cgroup_classid(skb), 0u);
    skb->sk = nullptr;
    EXPECT_EQ(task_get_classid(skb), 0u);
    preempt_count_sub(SOFTIRQ_OFFSET);
    // The state is put back before the fixture releases the sock in TearDown.
    sk->sk_state = 0;
    kfree_skb(skb);
}

TEST_F(NetClassid, a_received_socket_takes_the_receivers_class_id)
{
    static constinit const file_operations plain_ops = {};
    task_struct *me = get_current();
    // The running task's own table is set aside, so the descriptors opened here land in a private
    // one. It must be restored before the test ends.
    files_table *saved = me->files;
    files_table empty;
    files_table_init(&empty);
    int err;
    me->files = files_struct_dup(&empty, 0, &err);
    ASSERT_NE(me->files, nullptr);
    auto open_file = [](const file_operations *ops, void *priv) {
        // The reference from file_alloc stays with the test until the fput at the end, apart from
        // those the table holds. That is why the same file can be installed twice.
        file *f = file_alloc(0, nullptr);
        EXPECT_FALSE(IS_ERR(f));
        f->f_ops = ops;
        f->f_modebits |= fm_opened;
        f->private_data = priv;
        return f;
    };
    socket so = {};
    so.sk = make();
    socket bare = {};
    file *sf = open_file(&seam_socket_file_ops, &so), *bf = open_file(&seam_socket_file_ops, &bare),
         *pf = open_file(&plain_ops, nullptr);
    ASSERT_EQ(sock_cgroup_classid(&so.sk->sk_cgrp_data), 0u);
    set_task_classid(0x70001);
    // A descriptor of -1 asks for a free number, while a number of 0 or more replaces what is
    // installed there. Both ways have to stamp the socket with the id the task has at that moment.
    const int fd = fd_receive_install(-1, sf, nullptr, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_cgroup_classid(&so.sk->sk_cgrp_data), 0x70001u) << "a fresh descriptor";
    set_task_classid(0x80001);
    EXPECT_EQ(fd_receive_install(fd, sf, nullptr, 0), fd);
    EXPECT_EQ(sock_cgroup_classid(&so.sk->sk_cgrp_data), 0x80001u) << "a replaced descriptor";
    // A socket without a sock and other files are installed as they are.
    EXPECT_GE(fd_receive_install(-1, bf, nullptr, 0), 0);
    EXPECT_GE(fd_receive_install(-1, pf, nullptr, 0), 0);
    files_struct_put(me->files);
    me->files = saved;
    for (file *f : {sf, bf, pf})
        fput(f);
    flush_delayed_fput();
}

} // namespace
