// The directories below /proc/PID made of live tables: fd and fdinfo over
// the descriptor table, ns over the name-space kinds, net over the name
// space's own tree; the root's link count, a hidepid mount and the owner of
// a non-dumpable process's files.
#include <morvu/ktest.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_stat.h>
#include <morvu/file_table.h>
#include <morvu/mm_types.h>
#include <morvu/namei.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include "ktest_cred.h"
#include "ktest_files.h"
#include "ktest_mm.h"
#include "ktest_mmu.h"
#include "ktest_proc.h"
#include "ktest_threads.h"
#include "../../fs/proc/pid_dir.h"

namespace {

char text[1024];
char pbuf[64];

const char *own(const char *rest)
{
    snprintf(pbuf, sizeof pbuf, "%d/%s", task_tgid_vnr(get_current()), rest);
    return pbuf;
}

// Descriptors 0 (read-only), 1 (write-only), 2 (read-write) and 10 of the
// file "/ktpd" in a table of the case's own.
struct fd_fixture {
    ktest::own_table table;
    file *files[4] = {};
    bool ok = false;
    fd_fixture()
    {
        file *c = filp_open("/ktpd", (int)(open_creat | open_write_only), 0644);
        if (IS_ERR(c))
            return;
        fput(c);
        static const u32 modes[] = {0, open_write_only, open_read_write, open_read_write};
        for (unsigned i = 0; i < 4; i++) {
            files[i] = filp_open("/ktpd", (int)modes[i], 0);
            if (IS_ERR(files[i]))
                return;
        }
        for (unsigned fd = 0; fd <= 10; fd++)
            if (get_unused_fd_flags(0) != (int)fd)
                return;
        for (unsigned fd = 3; fd < 10; fd++)
            put_unused_fd(fd);
        for (unsigned i = 0; i < 3; i++)
            fd_install(i, files[i]);
        fd_install(10, files[3]);
        ok = true;
    }
};

long list_from(const char *dir, loff_t pos)
{
    file f;
    if (ktest::proc_test_open(dir, &f))
        return -1;
    ktest::proc_test_listing l = {{ktest::proc_test_list_actor, pos}, text, sizeof text, 0};
    int err = f.f_ops->readdir_shared(&f, &l.ctx);
    text[l.used] = 0;
    ktest::proc_test_close(&f);
    return err < 0 ? err : (long)l.used;
}

umode_t mode_of(const char *p)
{
    dentry *d = ktest::proc_test_walk(p);
    if (!d)
        return 0;
    umode_t m = d_inode(d)->i_mode;
    dput(d);
    return m;
}

} // namespace

KTEST(proc_dirs, fd_lists_open_descriptors_in_order_and_resumes_by_number)
{
    fd_fixture fx;
    KT_EXPECT(fx.ok);
    if (!fx.ok)
        return;
    KT_EXPECT_EQ(ktest::proc_test_list(own("fd"), text, sizeof text), 9);
    KT_EXPECT_STREQ(text, "0\n1\n2\n10\n");
    KT_EXPECT_EQ(ktest::proc_test_list(own("fdinfo"), text, sizeof text), 9);
    KT_EXPECT_STREQ(text, "0\n1\n2\n10\n");
    // Position 5 is descriptor 3: the next open one is 10.
    KT_EXPECT_EQ(list_from(own("fd"), 5), 3);
    KT_EXPECT_STREQ(text, "10\n");
    KT_EXPECT_EQ(list_from(own("fd"), 13), 0);
    static const struct {
        const char *name;
        bool present;
    } names[] = {{"fd/10", true}, {"fd/010", false}, {"fd/3", false}, {"fd/+1", false},
                 {"fdinfo/10", true}, {"fdinfo/00", false}, {"fdinfo/11", false}};
    for (const auto &n : names)
        KT_EXPECT_EQ(ktest::proc_test_exists(own(n.name)), n.present);
}

KTEST(proc_dirs, fd_links_take_their_mode_from_the_access_mode_and_resolve_to_the_file)
{
    fd_fixture fx;
    KT_EXPECT(fx.ok);
    if (!fx.ok)
        return;
    KT_EXPECT_EQ(mode_of(own("fd/0")), (umode_t)(S_IFLNK | 0500));
    KT_EXPECT_EQ(mode_of(own("fd/1")), (umode_t)(S_IFLNK | 0300));
    KT_EXPECT_EQ(mode_of(own("fd/2")), (umode_t)(S_IFLNK | 0700));
    KT_EXPECT_EQ(mode_of(own("fdinfo/1")), (umode_t)(S_IFREG | 0400));
    dentry *d = ktest::proc_test_walk(own("fd/1"));
    KT_EXPECT(d != nullptr);
    if (!d)
        return;
    inode *in = d_inode(d);
    KT_EXPECT_EQ(in->i_size, (loff_t)64);
    path p;
    KT_EXPECT_EQ(PROC_I(in)->kind_op.resolve(get_current(), d, &p), 0);
    char *name = d_path(&p, text, sizeof text);
    KT_EXPECT(!IS_ERR(name) && !strcmp(name, "/ktpd"));
    path_put(&p);
    KT_EXPECT_EQ(d->d_op->d_revalidate(d, PROC_LOOKUP_RCU), -ECHILD);
    KT_EXPECT_EQ(d->d_op->d_revalidate(d, 0), 1);
    // Closed: the dentry is stale and the link resolves to nothing.
    KT_EXPECT_EQ(close_fd(1), 0);
    KT_EXPECT_EQ(d->d_op->d_revalidate(d, 0), 0);
    KT_EXPECT_EQ(PROC_I(in)->kind_op.resolve(get_current(), d, &p), -ENOENT);
    // Reopened read-only under the same number: valid again, the new mode.
    file *r = filp_open("/ktpd", 0, 0);
    KT_EXPECT(!IS_ERR(r));
    if (!IS_ERR(r)) {
        KT_EXPECT_EQ(get_unused_fd_flags(0), 1);
        fd_install(1, r);
        KT_EXPECT_EQ(d->d_op->d_revalidate(d, 0), 1);
        KT_EXPECT_EQ(in->i_mode, (umode_t)(S_IFLNK | 0500));
    }
    dput(d);
}

KTEST(proc_dirs, fdinfo_shows_position_flags_with_close_on_exec_and_mount)
{
    fd_fixture fx;
    KT_EXPECT(fx.ok);
    if (!fx.ok)
        return;
    file *f = fx.files[3];
    f->f_offset = 5;
    fd_set_cloexec(10, true);
    KT_EXPECT(!(f->f_oflags & open_cloexec));
    char want[96];
    int mnt_id = f->f_location.mnt ? real_mount(f->f_location.mnt)->mnt_id : 0;
    snprintf(want, sizeof want, "pos:\t5\nflags:\t0%o\nmnt_id:\t%d\n", f->f_oflags | 02000000u, mnt_id);
    KT_EXPECT(ktest::proc_test_read(own("fdinfo/10"), text, sizeof text) > 0);
    KT_EXPECT_STREQ(text, want);
    KT_EXPECT(strstr(text, "flags:\t02") != nullptr);
    // A descriptor closed after the open reads as gone.
    file info;
    KT_EXPECT_EQ(ktest::proc_test_open(own("fdinfo/2"), &info), 0);
    KT_EXPECT_EQ(close_fd(2), 0);
    KT_EXPECT_EQ(ktest::proc_test_read_file(&info, text, sizeof text), (ssize_t)-ENOENT);
    ktest::proc_test_close(&info);
}

KTEST(proc_dirs, fd_directory_admits_the_own_thread_group_past_its_mode)
{
    dentry *mine = ktest::proc_test_walk(own("fd"));
    dentry *other = ktest::proc_test_walk("2/fd");
    KT_EXPECT(mine && other);
    if (mine && other) {
        KT_EXPECT_EQ(d_inode(mine)->i_mode, (umode_t)(S_IFDIR | 0500));
        KT_EXPECT_EQ(d_inode(mine)->i_uid, 0u);
        static const cred_fs_identity nobody = {1000, 1000, 0, {}, 0};
        cred_fs_override = &nobody;
        KT_EXPECT_EQ(d_inode(mine)->i_op->permission(d_inode(mine), perm_exec), 0);
        KT_EXPECT_EQ(d_inode(other)->i_op->permission(d_inode(other), perm_exec), -EACCES);
        cred_fs_override = nullptr;
    }
    if (mine)
        dput(mine);
    if (other)
        dput(other);
}

KTEST(proc_dirs, ns_lists_eight_kinds_and_reads_kind_and_number)
{
    KT_EXPECT(ktest::proc_test_list(own("ns"), text, sizeof text) >= 0);
    KT_EXPECT_STREQ(text, "net\nuts\nipc\npid\npid_for_children\nuser\nmnt\ncgroup\n");
    KT_EXPECT(!ktest::proc_test_exists(own("ns/time")));
    KT_EXPECT(!ktest::proc_test_exists(own("ns/pi")));
    KT_EXPECT_EQ(mode_of(own("ns/pid_for_children")), (umode_t)(S_IFLNK | 0777));
    KT_EXPECT_EQ(mode_of(own("ns")), (umode_t)(S_IFDIR | 0511));
    char want[32];
    snprintf(want, sizeof want, "net:[%u]", init_net.ns.inum);
    KT_EXPECT(init_net.ns.inum >= 0xF0000000u);
    static const struct {
        const char *link, *text;
    } links[] = {{"ns/pid", "pid:[4026531836]"}, {"ns/pid_for_children", "pid:[4026531836]"},
                 {"ns/uts", "uts:[4026531838]"}, {"ns/user", "user:[4026531837]"},
                 {"ns/ipc", "ipc:[4026531839]"}, {"ns/cgroup", "cgroup:[4026531835]"}, {"ns/net", want}};
    ktest_user_page page;
    for (const auto &l : links) {
        dentry *d = ktest::proc_test_walk(own(l.link));
        KT_EXPECT(d != nullptr);
        if (!d)
            continue;
        int n = d_inode(d)->i_op->readlink(d, page.user(0), 64);
        KT_EXPECT_EQ(n, (int)strlen(l.text));
        if (n > 0)
            KT_EXPECT(!memcmp(page.kernel(0), l.text, (size_t)n));
        // A short buffer gets the start of the text.
        KT_EXPECT_EQ(d_inode(d)->i_op->readlink(d, page.user(0), 4), 4);
        KT_EXPECT_EQ(PTR_ERR(d_inode(d)->i_op->get_link(nullptr, d_inode(d), nullptr)), (long)-ECHILD);
        dput(d);
    }
}

namespace {

int seq_opened_in_init_net;

void *one_start(seq_file *m, loff_t *pos)
{
    auto *area = static_cast<net_seq_private_area *>(m->private_data);
    seq_opened_in_init_net = area->net == &init_net;
    return *pos ? nullptr : SEQ_START_TOKEN;
}
void *one_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return nullptr;
}
void one_stop(seq_file *, void *) {}
int one_show(seq_file *m, void *)
{
    seq_puts(m, "row\n");
    return 0;
}
constexpr seq_operations one_row = {.start = one_start, .stop = one_stop, .next = one_next, .show = one_show};

int single_show(seq_file *m, void *)
{
    seq_puts(m, m->private_data == &init_net ? "init\n" : "other\n");
    return 0;
}

size_t written_len;
bool written_terminated;
int take_write(file *, char *buf, size_t len)
{
    written_len = len;
    written_terminated = buf[len] == 0;
    return 0;
}

} // namespace

KTEST(proc_dirs, net_shows_the_name_space_tree_and_its_files_open_in_it)
{
    KT_EXPECT(init_net.proc_net && init_net.proc_net_stat);
    if (!init_net.proc_net)
        return;
    KT_EXPECT(ktest::proc_test_list(own("net"), text, sizeof text) >= 0);
    KT_EXPECT_STREQ(text, "arp\ndev\nraw\nudp\nicmp\nigmp\nraw6\nsnmp\nstat\nudp6\nunix\nvlan\nicmp6\nigmp6\nptype\nroute\nsnmp6\npacket\npsched\nnetlink\nnetstat\nrt_acct\nudplite\nanycast6\nfib_trie\nif_inet6\nmcfilter\nrt_cache\nsockstat\nudplite6\nwireless\ndev_mcast\ndev_snmp6\nip_mr_vif\nmcfilter6\nnetfilter\nprotocols\nrt6_stats\nsockstat6\nipv6_route\nip_mr_cache\nfib_triestat\nsoftnet_stat\nip6_flowlabel\n");
    dentry *stat = ktest::proc_test_walk(own("net/stat"));
    KT_EXPECT(stat != nullptr);
    if (stat) {
        // Never trusted from the cache: the next walk looks it up again.
        KT_EXPECT_EQ(stat->d_op->d_revalidate(stat, 0), 0);
        dput(stat);
    }
    KT_EXPECT_EQ(mode_of("net"), (umode_t)(S_IFLNK | 0777));

    proc_dir_entry *seq = proc_create_net_data("ktpd_seq", 0444, init_net.proc_net, &one_row,
                                               sizeof(net_seq_private_area), nullptr);
    proc_dir_entry *single =
        proc_create_net_single_write("ktpd_w", 0644, init_net.proc_net, single_show, take_write, nullptr);
    KT_EXPECT(seq && single);
    KT_EXPECT(ktest::proc_test_list(own("net"), text, sizeof text) >= 0);
    KT_EXPECT_STREQ(text, "arp\ndev\nraw\nudp\nicmp\nigmp\nraw6\nsnmp\nstat\nudp6\nunix\nvlan\nicmp6\nigmp6\nptype\nroute\nsnmp6\nktpd_w\npacket\npsched\nnetlink\nnetstat\nrt_acct\nudplite\nanycast6\nfib_trie\nif_inet6\nktpd_seq\nmcfilter\nrt_cache\nsockstat\nudplite6\nwireless\ndev_mcast\ndev_snmp6\nip_mr_vif\nmcfilter6\nnetfilter\nprotocols\nrt6_stats\nsockstat6\nipv6_route\nip_mr_cache\nfib_triestat\nsoftnet_stat\nip6_flowlabel\n");
    if (dentry *d = ktest::proc_test_walk(own("net/ktpd_seq"))) {
        file f;
        KT_EXPECT_EQ(ktest::proc_test_open_dentry(d, &f, fm_read | fm_write | fm_can_read | fm_can_write), -EACCES);
    }
    seq_opened_in_init_net = 0;
    KT_EXPECT(ktest::proc_test_read(own("net/ktpd_seq"), text, sizeof text) > 0);
    KT_EXPECT_STREQ(text, "row\n");
    KT_EXPECT_EQ(seq_opened_in_init_net, 1);
    KT_EXPECT(ktest::proc_test_read(own("net/ktpd_w"), text, sizeof text) > 0);
    KT_EXPECT_STREQ(text, "init\n");

    file f;
    KT_EXPECT_EQ(ktest::proc_test_open(own("net/ktpd_w"), &f), 0);
    {
        ktest_user_page page;
        memset(page.kernel(0), 'x', 4096);
        loff_t pos = 0;
        written_len = 0;
        KT_EXPECT_EQ(f.f_ops->write(&f, page.user(0), 4096, &pos), (ssize_t)-EINVAL);
        KT_EXPECT_EQ(f.f_ops->write(&f, page.user(0), 0, &pos), (ssize_t)-EINVAL);
        KT_EXPECT_EQ(written_len, 0u);
        KT_EXPECT_EQ(f.f_ops->write(&f, page.user(0), 4095, &pos), (ssize_t)4095);
        KT_EXPECT_EQ(written_len, 4095u);
        KT_EXPECT(written_terminated);
    }
    ktest::proc_test_close(&f);
    remove_proc_entry("ktpd_seq", init_net.proc_net);
    remove_proc_entry("ktpd_w", init_net.proc_net);
    KT_EXPECT(ktest::proc_test_list(own("net"), text, sizeof text) >= 0);
    KT_EXPECT_STREQ(text, "arp\ndev\nraw\nudp\nicmp\nigmp\nraw6\nsnmp\nstat\nudp6\nunix\nvlan\nicmp6\nigmp6\nptype\nroute\nsnmp6\npacket\npsched\nnetlink\nnetstat\nrt_acct\nudplite\nanycast6\nfib_trie\nif_inet6\nmcfilter\nrt_cache\nsockstat\nudplite6\nwireless\ndev_mcast\ndev_snmp6\nip_mr_vif\nmcfilter6\nnetfilter\nprotocols\nrt6_stats\nsockstat6\nipv6_route\nip_mr_cache\nfib_triestat\nsoftnet_stat\nip6_flowlabel\n");
}

// A registrant that asks for no private area still gets room for the name
// space reference, with a warning.
KTEST_REPORTS(proc_dirs, net_seq_file_with_too_small_a_private_size_warns_and_keeps_its_reference)
{
    if (!init_net.proc_net)
        return;
    proc_dir_entry *seq = proc_create_net_data("ktpd_small", 0444, init_net.proc_net, &one_row, 0, nullptr);
    KT_EXPECT(seq != nullptr);
    if (!seq)
        return;
    KT_EXPECT_WARNING_FROM("fs/proc/proc_net.cpp");
    seq_opened_in_init_net = 0;
    KT_EXPECT(ktest::proc_test_read(own("net/ktpd_small"), text, sizeof text) > 0);
    KT_EXPECT_STREQ(text, "row\n");
    KT_EXPECT_EQ(seq_opened_in_init_net, 1);
    remove_proc_entry("ktpd_small", init_net.proc_net);
}

namespace {

int parked;

int park(void *)
{
    ktest::mark_done(&parked);
    while (READ_ONCE(parked) < 2)
        ktest::wait_step(HZ / 10);
    do_exit(0);
}

// 0 unless the attributes are the root's own.
u32 root_links()
{
    dentry *root = ktest::proc_test_root();
    path p = {nullptr, root};
    stat_record st = {};
    if (d_inode(root)->i_op->getattr(&p, &st, 0, 0) || st.ino != PROC_ROOT_INO)
        return 0;
    return st.nlink;
}

} // namespace

KTEST(proc_dirs, root_link_count_counts_processes)
{
    u32 before = root_links();
    KT_EXPECT(before > proc_root_entry.link_count);
    parked = 0;
    task_struct *t = ktest::thread_start(park, nullptr, "procdirs");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    ktest::idle_until(&parked, 1);
    KT_EXPECT_EQ(root_links(), before + 1);
    int pid = task_pid_vnr(t);
    parked = 2;
    wake_up_process(t);
    for (int i = 0; i < 50 && find_vpid(pid); i++)
        ktest::wait_step(HZ / 50);
    KT_EXPECT_EQ(root_links(), before);
}

KTEST(proc_dirs, hidepid_invisible_mount_shows_a_stranger_only_itself)
{
    fs_context *fc = fs_context_for_mount(&proc_fs_type, 0);
    KT_EXPECT(!IS_ERR(fc));
    if (IS_ERR(fc))
        return;
    KT_EXPECT_EQ(vfs_parse_fs_string(fc, "hidepid", "invisible", 9), 0);
    dentry *root = nullptr;
    if (!vfs_get_tree(fc)) {
        root = dentry_get(fc->root);
        atomic_inc(&root->d_sb->s_active);
        up_write(&root->d_sb->s_umount);
    }
    put_fs_context(fc);
    KT_EXPECT(root != nullptr);
    if (!root)
        return;
    static const cred_fs_identity nobody = {1000, 1000, 0, {}, 0};
    cred_fs_override = &nobody;
    char mine[12];
    snprintf(mine, sizeof mine, "%d", task_tgid_vnr(get_current()));
    dentry *d = ktest::proc_test_walk_from(root, "");
    file f;
    long used = -1;
    if (d && !ktest::proc_test_open_dentry(d, &f)) {
        ktest::proc_test_listing l = {{ktest::proc_test_list_actor, 0}, text, sizeof text, 0};
        if (f.f_ops->readdir_shared(&f, &l.ctx) >= 0)
            used = (long)l.used;
        text[l.used] = 0;
        ktest::proc_test_close(&f);
    }
    KT_EXPECT(used > 0);
    // Its own group passes the tracing check; kthreadd and the rest do not.
    char only[48];
    snprintf(only, sizeof only, "self\nthread-self\n%s\n", mine);
    const char *procs = strstr(text, "self\nthread-self\n");
    KT_EXPECT(procs && !strcmp(procs, only));
    dentry *one = ktest::proc_test_walk_from(root, "2");
    KT_EXPECT(one != nullptr);
    if (one) {
        path p = {nullptr, one};
        stat_record st = {};
        KT_EXPECT_EQ(d_inode(one)->i_op->getattr(&p, &st, 0, 0), -ENOENT);
        KT_EXPECT_EQ(d_inode(one)->i_op->permission(d_inode(one), perm_exec), -ENOENT);
        dput(one);
    }
    cred_fs_override = nullptr;
    super_block *sb = root->d_sb;
    dput(root);
    deactivate_super(sb);
}

KTEST(proc_dirs, a_non_dumpable_process_gives_its_files_to_root_but_keeps_its_directory)
{
    adopted_mm m;
    KT_EXPECT(m.get() != nullptr);
    if (!m.get())
        return;
    // A blank space has no owner yet; the rule asks its owner's root.
    if (!m.get()->user_ns)
        m.get()->user_ns = get_user_ns(&init_user_ns);
    static const cred_fs_identity user = {1000, 1000, 0, {}, 0};
    cred_fs_override = &user;
    task_struct *me = get_current();
    // The owner rule spares kernel tasks; look at this one as a user task.
    const unsigned saved_flags = me->flags;
    me->flags &= ~PF_KTHREAD;
    static const struct {
        unsigned dumpable;
        umode_t mode;
        kuid_t owner;
    } cases[] = {{0, S_IFDIR | 0555, 1000}, {0, S_IFREG | 0444, 0}, {1, S_IFREG | 0444, 1000},
                 {2, S_IFLNK | 0500, 0}, {2, S_IFDIR | 0500, 0}};
    for (const auto &c : cases) {
        m.get()->flags = (m.get()->flags & ~3ul) | c.dumpable;
        kuid_t uid = 7;
        kgid_t gid = 7;
        proc_task_owner(me, c.mode, &uid, &gid);
        KT_EXPECT_EQ(uid, c.owner);
        KT_EXPECT_EQ(gid, (kgid_t)c.owner);
    }
    me->flags = saved_flags;
    cred_fs_override = nullptr;
}

KTEST(proc_dirs, map_files_names_parse_only_as_the_listing_writes_them)
{
    static const struct {
        const char *name;
        bool ok;
        unsigned long start, end;
    } names[] = {{"0-1000", true, 0, 0x1000},          {"10000000-10004000", true, 0x10000000, 0x10004000},
                 {"ffffe000-ffffffff", true, 0xffffe000, 0xffffffff}, {"00-1000", false, 0, 0},
                 {"1000-2000x", false, 0, 0},     {"1000-02000", false, 0, 0}, {"1000-", false, 0, 0},
                 {"-1000", false, 0, 0},          {"1000--2000", false, 0, 0}, {"1000-100000000", false, 0, 0},
                 {"ABC-DEF", false, 0, 0},        {"1000", false, 0, 0}};
    for (const auto &n : names) {
        unsigned long s = 1, e = 1;
        bool ok = proc_map_files_parse(n.name, (unsigned int)strlen(n.name), &s, &e);
        KT_EXPECT_EQ(ok, n.ok);
        if (ok && n.ok)
            KT_EXPECT(s == n.start && e == n.end);
    }
}
