// Devpts instances and pseudo-terminal pairs: mount options and remount,
// the Unix98 pair through ptmx (lock, data both ways with echo, packet
// mode, signals, the peer's descriptor, hang-up at the master's close) and
// the legacy pairs' open rules.
#include <morvu/ktest.h>
#include <morvu/pty.h>
#include <morvu/devpts.h>
#include <morvu/fs.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fdtable.h>
#include <morvu/mount.h>
#include <morvu/dcache.h>
#include <morvu/uio.h>
#include <morvu/string.h>
#include <morvu/kstrtox.h>
#include <morvu/init.h>
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/namei.h>
#include <morvu/sprintf.h>
#include <morvu/err.h>
#include <morvu/signal_pgrp.h>
#include <morvu/signal.h>
#include <morvu/irqflags.h>
#include "ktest_assert.h"
#include "ktest_mmu.h"
#include "ktest_threads.h"

namespace {

mount *pts_mount(const char *opts)
{
    static char text[64];
    if (opts)
        (void)strscpy(text, opts, sizeof(text));
    return vfs_kern_mount(&devpts_fs_type, SB_KERNMOUNT, "devpts", opts ? text : nullptr);
}

file *pts_open(mount *m, const char *name, u32 flags = open_read_write | open_noctty | open_nonblock)
{
    return file_open_root(m->mnt_root, m, name, flags, 0);
}

long pts_ioctl(file *f, unsigned int cmd, int *v)
{
    ktest_user_page up;
    memcpy(up.kernel(0), v, sizeof(*v));
    long r = f->f_ops->ioctl_op(f, cmd, reinterpret_cast<unsigned long>(up.user(0)));
    memcpy(v, up.kernel(0), sizeof(*v));
    return r;
}

ssize_t pts_read(file *f, void *buf, size_t n)
{
    kiocb kio = {};
    kio.ki_filp = f;
    kvec kv = {buf, n};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, n);
    return f->f_ops->read_iter(&kio, &it);
}

ssize_t pts_write(file *f, const void *buf, size_t n)
{
    kiocb kio = {};
    kio.ki_filp = f;
    kvec kv = {const_cast<void *>(buf), n};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, n);
    return f->f_ops->write_iter(&kio, &it);
}

tty_struct *pts_tty(file *f) { return static_cast<tty_open_file *>(f->private_data)->tty; }

void pts_settle()
{
    for (int i = 0; i < 3; i++)
        ktest::wait_step(1);
}

// A master from the instance's ptmx with its slave unlocked and open.
struct pty_pair {
    file *master;
    file *slave;
};

bool pair_open(mount *m, pty_pair *p)
{
    p->master = pts_open(m, "ptmx");
    p->slave = nullptr;
    if (IS_ERR(p->master))
        return false;
    int v = 0;
    if (pts_ioctl(p->master, TIOCSPTLCK, &v))
        return false;
    int n = -1;
    if (pts_ioctl(p->master, TIOCGPTN, &n))
        return false;
    char name[16];
    snprintf(name, sizeof(name), "%d", n);
    p->slave = pts_open(m, name);
    return !IS_ERR(p->slave);
}

void pair_close(pty_pair *p)
{
    if (!IS_ERR_OR_NULL(p->slave))
        __fput_sync(p->slave);
    if (!IS_ERR_OR_NULL(p->master))
        __fput_sync(p->master);
    pts_settle();
}

} // namespace

KTEST(pty, devpts_mount_options_nodes_and_a_bogus_remount)
{
    mount *m = pts_mount("mode=620,ptmxmode=666,max=2");
    KT_EXPECT(!IS_ERR(m));
    if (IS_ERR(m))
        return;
    super_block *sb = m->mnt_sb;
    KT_EXPECT_EQ(sb->s_magic, DEVPTS_SUPER_MAGIC);
    inode *root = d_inode(m->mnt_root);
    KT_EXPECT_EQ(root->i_ino, 1ul);
    KT_EXPECT_EQ(root->i_mode, umode_t(S_IFDIR | 0755));
    auto *fsi = static_cast<devpts_instance *>(sb->s_fs_info);
    KT_EXPECT(fsi->ptmx_dentry != nullptr);
    inode *ptmx = d_inode(fsi->ptmx_dentry);
    KT_EXPECT_EQ(ptmx->i_ino, 2ul);
    KT_EXPECT_EQ(ptmx->i_mode, umode_t(S_IFCHR | 0666));
    KT_EXPECT_EQ(ptmx->i_rdev, MKDEV(5u, 2u));

    // Two pairs fit; the third ptmx open finds no index.
    file *a = pts_open(m, "ptmx"), *b = pts_open(m, "ptmx");
    KT_EXPECT(!IS_ERR(a) && !IS_ERR(b));
    KT_EXPECT_EQ(PTR_ERR(pts_open(m, "ptmx")), -ENOSPC);
    KT_EXPECT_EQ(atomic_read(&pty_count), 2);
    path p;
    KT_EXPECT_EQ(vfs_path_lookup(m->mnt_root, m, "1", 0, &p), 0);
    inode *node = d_inode(p.dentry);
    KT_EXPECT_EQ(node->i_ino, 4ul);
    KT_EXPECT_EQ(node->i_mode, umode_t(S_IFCHR | 0620));
    KT_EXPECT_EQ(node->i_rdev, MKDEV(136u, 1u));
    KT_EXPECT(devpts_pty_data(p.dentry) == pts_tty(b)->link);
    path_put(&p);
    __fput_sync(b);
    pts_settle();
    // The closed pair's node and index are gone.
    KT_EXPECT_EQ(atomic_read(&pty_count), 1);
    KT_EXPECT(vfs_path_lookup(m->mnt_root, m, "1", 0, &p) != 0);
    __fput_sync(a);
    pts_settle();
    KT_EXPECT_EQ(atomic_read(&pty_count), 0);

    // A bad item fails the remount and changes nothing, the ptmx mode included.
    u64 seq = log_ring_next_seq(log_ring_current);
    char text[] = "ptmxmode=640,bogus";
    int flags = 0;
    KT_EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, text), -EINVAL);
    KT_EXPECT_EQ(ktest_log_count(seq, "devpts: called with bogus options"), 1);
    KT_EXPECT_EQ(ptmx->i_mode, umode_t(S_IFCHR | 0666));
    KT_EXPECT_EQ(fsi->options.mode, umode_t(0620));
    KT_EXPECT_EQ(fsi->options.ptmxmode, umode_t(0666));
    KT_EXPECT_EQ(fsi->options.max, 2);
    // A good one resets what it does not name.
    char none[] = "";
    KT_EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, none), 0);
    KT_EXPECT_EQ(ptmx->i_mode, umode_t(S_IFCHR | 0000));
    KT_EXPECT_EQ(fsi->options.mode, umode_t(0600));
    KT_EXPECT_EQ(fsi->options.max, DEVPTS_MAX_INDEXES);
    kern_unmount(m);

    KT_EXPECT(IS_ERR(pts_mount("max=1048577")));
}

KTEST(pty, a_unix98_pair_is_locked_until_unlocked_and_carries_data_both_ways)
{
    mount *m = pts_mount(nullptr);
    KT_EXPECT(!IS_ERR(m));
    if (IS_ERR(m))
        return;
    file *master = pts_open(m, "ptmx");
    KT_EXPECT(!IS_ERR(master));
    if (IS_ERR(master)) {
        kern_unmount(m);
        return;
    }
    int v = -1;
    KT_EXPECT_EQ(pts_ioctl(master, TIOCGPTN, &v), 0);
    KT_EXPECT_EQ(v, 0);
    KT_EXPECT_EQ(pts_ioctl(master, TIOCGPTLCK, &v), 0);
    KT_EXPECT_EQ(v, 1);
    KT_EXPECT_EQ(PTR_ERR(pts_open(m, "0")), -EIO);
    v = 0;
    KT_EXPECT_EQ(pts_ioctl(master, TIOCSPTLCK, &v), 0);
    file *slave = pts_open(m, "0");
    KT_EXPECT(!IS_ERR(slave));
    if (IS_ERR(slave)) {
        __fput_sync(master);
        kern_unmount(m);
        return;
    }
    tty_struct *mt = pts_tty(master), *st = pts_tty(slave);
    KT_EXPECT(mt->link == st && st->link == mt);
    KT_EXPECT_EQ(mt->driver, ptm_driver);
    KT_EXPECT_EQ(st->driver, pts_driver);
    KT_EXPECT_EQ(tty_write_room(mt), 8192u);
    KT_EXPECT_EQ(tty_write_room(st), 8192u);
    // A second slave open is fine while the master has its one opener.
    file *slave2 = pts_open(m, "0");
    KT_EXPECT(!IS_ERR(slave2));
    if (!IS_ERR(slave2))
        __fput_sync(slave2);

    KT_EXPECT_EQ(pts_write(master, "hi\n", 3), 3);
    pts_settle();
    char buf[16] = {};
    KT_EXPECT_EQ(pts_read(slave, buf, sizeof(buf)), 3);
    KT_EXPECT(memcmp(buf, "hi\n", 3) == 0);
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(pts_read(master, buf, sizeof(buf)), 4);
    KT_EXPECT(memcmp(buf, "hi\r\n", 4) == 0);
    KT_EXPECT_EQ(pts_read(master, buf, sizeof(buf)), -EAGAIN);

    unsigned int room = tty_write_room(mt);
    KT_EXPECT(room > 0);
    stop_tty(mt);
    KT_EXPECT_EQ(tty_write_room(mt), 0u);
    KT_EXPECT_EQ(pty_tty_write(mt, reinterpret_cast<const u8 *>("x"), 1), 0);
    start_tty(mt);
    KT_EXPECT_EQ(tty_write_room(mt), room);

    // The master's close hangs the slave up and removes its node.
    __fput_sync(master);
    pts_settle();
    KT_EXPECT_EQ(pts_write(slave, "x", 1), -EIO);
    KT_EXPECT_EQ(pts_read(slave, buf, sizeof(buf)), 0);
    path p;
    KT_EXPECT(vfs_path_lookup(m->mnt_root, m, "0", 0, &p) != 0);
    __fput_sync(slave);
    pts_settle();
    KT_EXPECT_EQ(atomic_read(&pty_count), 0);
    kern_unmount(m);
}

namespace {
// Takes the signals off process 1's pending sets: whether one was there.
bool own_signals_taken(sigset64 mask)
{
    task_struct *me = get_current();
    irq_save_guard irq;
    bool was = (me->pending.signal | me->signal->shared_pending.signal) & mask;
    sigqueue_flush_mask(mask, &me->pending);
    sigqueue_flush_mask(mask, &me->signal->shared_pending);
    recalc_sigpending();
    return was;
}
} // namespace

KTEST(pty, master_ioctls_packet_mode_signals_resize_and_the_peer_descriptor)
{
    mount *m = pts_mount(nullptr);
    KT_EXPECT(!IS_ERR(m));
    if (IS_ERR(m))
        return;
    pty_pair pp;
    bool ok = pair_open(m, &pp);
    KT_EXPECT(ok);
    if (!ok) {
        pair_close(&pp);
        kern_unmount(m);
        return;
    }
    tty_struct *mt = pts_tty(pp.master), *st = pts_tty(pp.slave);

    KT_EXPECT_EQ(pp.master->f_ops->ioctl_op(pp.master, TIOCSIG, 9), -EINVAL);
    // SIGINT goes to the slave's foreground group: ours, so process 1
    // takes the signals and reads them off its own pending sets.
    pid_object *pg = get_current()->signal->pids[2];
    if (pg) {
        ktest::signal_accepted intr(2), winch(28);
        (void)own_signals_taken(sigbit(2) | sigbit(28));
        st->pgrp = get_pid(pg);
        KT_EXPECT_EQ(pp.master->f_ops->ioctl_op(pp.master, TIOCSIG, 2), 0);
        KT_EXPECT(own_signals_taken(sigbit(2)));
        // An equal size signals nobody; a new one reaches the group once.
        winsize_record ws = st->winsize;
        KT_EXPECT_EQ(pty_tty_resize(mt, &ws), 0);
        KT_EXPECT(!own_signals_taken(sigbit(28)));
        ws.ws_row = 40;
        KT_EXPECT_EQ(pty_tty_resize(mt, &ws), 0);
        KT_EXPECT(own_signals_taken(sigbit(28)));
        KT_EXPECT_EQ(st->winsize.ws_row, 40);
        put_pid(st->pgrp);
        st->pgrp = nullptr;
    }

    // Packet mode: the slave's stop reaches the master's reader as a status byte.
    int v = 1;
    KT_EXPECT_EQ(pts_ioctl(pp.master, TIOCPKT, &v), 0);
    v = 0;
    KT_EXPECT_EQ(pts_ioctl(pp.master, TIOCGPKT, &v), 0);
    KT_EXPECT_EQ(v, 1);
    stop_tty(st);
    u8 buf[8] = {};
    KT_EXPECT_EQ(pts_read(pp.master, buf, sizeof(buf)), 1);
    KT_EXPECT_EQ(buf[0], TIOCPKT_STOP);
    start_tty(st);
    KT_EXPECT_EQ(pts_read(pp.master, buf, sizeof(buf)), 1);
    KT_EXPECT_EQ(buf[0], TIOCPKT_START);
    v = 0;
    KT_EXPECT_EQ(pts_ioctl(pp.master, TIOCPKT, &v), 0);
    KT_EXPECT_EQ(mt->packet, 0u);

    // TIOCGPTPEER: a new descriptor on the slave; the slave's own is refused.
    int fd = int(pp.master->f_ops->ioctl_op(pp.master, TIOCGPTPEER, open_read_write | open_noctty));
    KT_EXPECT(fd >= 0);
    if (fd >= 0) {
        file *peer = fget(unsigned(fd));
        KT_EXPECT(peer != nullptr);
        if (peer) {
            KT_EXPECT(pts_tty(peer) == st);
            fput(peer);
        }
        KT_EXPECT_EQ(close_fd(unsigned(fd)), 0);
    }
    KT_EXPECT_EQ(pp.slave->f_ops->ioctl_op(pp.slave, TIOCGPTPEER, open_read_write), -EIO);
    pair_close(&pp);
    KT_EXPECT_EQ(atomic_read(&pty_count), 0);
    kern_unmount(m);
}

namespace {
struct node_file {
    inode node;
    file f;
};

int legacy_open(dev_t devt, node_file **out)
{
    auto *nf = static_cast<node_file *>(kzalloc(sizeof(node_file), GFP_KERNEL));
    nf->node.i_rdev = devt;
    nf->f.f_inode = &nf->node;
    nf->f.f_ops = &tty_file_ops;
    atomic_set(&nf->f.f_refcnt, 1);
    nf->f.f_modebits = fm_read | fm_write | fm_can_read | fm_can_write;
    nf->f.f_oflags = open_read_write | open_noctty | open_nonblock;
    int ret = tty_file_open(&nf->node, &nf->f);
    if (ret) {
        kfree(nf);
        nf = nullptr;
    }
    *out = nf;
    return ret;
}

void legacy_close(node_file *nf)
{
    nf->f.f_ops->release(&nf->node, &nf->f);
    kfree(nf);
}

// The count "pty.legacy_count=" gave on the command line, else the default:
// a boot in a small memory asks for a few pairs (each pair's two devices
// start a helper program for their events at start-up).
int legacy_count_asked()
{
    const char *p = saved_cmdline ? strstr(saved_cmdline, "pty.legacy_count=") : nullptr;
    if (!p)
        return 256;
    p += strlen("pty.legacy_count=");
    char digits[12] = {};
    for (unsigned i = 0; i + 1 < sizeof(digits) && p[i] >= '0' && p[i] <= '9'; i++)
        digits[i] = p[i];
    int n = -1;
    return kstrtoint(digits, 10, &n) ? -1 : n;
}
} // namespace

KTEST(pty, a_legacy_master_opens_once_and_its_slave_only_after_it)
{
    KT_EXPECT_EQ(pty_legacy_count, legacy_count_asked());
    // Pair 5 is used below.
    KT_ASSERT(pty_legacy_count > 5);
    node_file *mf = nullptr, *sf = nullptr, *again = nullptr;
    KT_EXPECT_EQ(legacy_open(MKDEV(3u, 5u), &sf), -EIO);
    KT_EXPECT_EQ(legacy_open(MKDEV(2u, 5u), &mf), 0);
    if (!mf)
        return;
    KT_EXPECT_STREQ(tty_name(mf->f.private_data ? pts_tty(&mf->f) : nullptr), "pty5");
    KT_EXPECT_EQ(legacy_open(MKDEV(2u, 5u), &again), -EIO);
    KT_EXPECT_EQ(legacy_open(MKDEV(3u, 5u), &sf), 0);
    if (sf) {
        int n = -1;
        KT_EXPECT_EQ(pts_ioctl(&mf->f, TIOCGPTN, &n), -EINVAL);
        KT_EXPECT_EQ(pts_write(&sf->f, "ok\n", 3), 3);
        pts_settle();
        char buf[8] = {};
        KT_EXPECT_EQ(pts_read(&mf->f, buf, sizeof(buf)), 4);
        KT_EXPECT(memcmp(buf, "ok\r\n", 4) == 0);
        legacy_close(sf);
    }
    legacy_close(mf);
    pts_settle();
    // Both slots are free again: a new master opens.
    KT_EXPECT_EQ(legacy_open(MKDEV(2u, 5u), &mf), 0);
    if (mf)
        legacy_close(mf);
    pts_settle();
}

// Cost of one byte from the master to a raw slave: the master's file write
// (through N_TTY into the slave's flip buffer) and the slave's file read;
// the delivery work between them runs outside the count.
KTEST(pty, bench_one_byte_from_master_to_a_raw_slave)
{
    mount *m = pts_mount(nullptr);
    KT_EXPECT(!IS_ERR(m));
    if (IS_ERR(m))
        return;
    pty_pair pp;
    bool ok = pair_open(m, &pp);
    KT_EXPECT(ok);
    if (ok) {
        tty_struct *st = pts_tty(pp.slave);
        termios_record t = st->termios;
        t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        t.c_iflag &= ~(ICRNL | IXON);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        KT_EXPECT_EQ(tty_set_termios(st, &t), 0);
        constexpr int N = 16;
        unsigned long wsum = 0, rsum = 0;
        int got = 0;
        for (int i = 0; i < N; i++) {
            u8 c = u8('a' + i), back = 0;
            unsigned long t0 = ktest::tb();
            ssize_t w = pts_write(pp.master, &c, 1);
            unsigned long t1 = ktest::tb();
            pts_settle();
            unsigned long t2 = ktest::tb();
            ssize_t r = pts_read(pp.slave, &back, 1);
            unsigned long t3 = ktest::tb();
            wsum += t1 - t0;
            rsum += t3 - t2;
            if (w == 1 && r == 1 && back == c)
                got++;
        }
        KT_EXPECT_EQ(got, N);
        printk("bench: pty master write of one byte %lu, raw slave read of it %lu instructions\n",
               ktest::per_op(wsum, N), ktest::per_op(rsum, N));
    }
    pair_close(&pp);
    kern_unmount(m);
}
