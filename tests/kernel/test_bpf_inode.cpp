// The "bpf" file system in the image: a map whose type prints elements is
// pinned and read back as text (two warning lines, then one line per key
// in the type's order); a pinned link opens only read-write; a pinned
// program opens by path only with its own type; a pin keeps
// its object after the descriptor is closed until the instance is
// unmounted.
#include <morvu/ktest.h>
#include <morvu/bpf.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_prog.h>
#include <morvu/boot_calls.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include "ktest_assert.h"
#include "ktest_files.h"
#include "ktest_mmu.h"
#include "ktest_rcu.h"
#include "ktest_threads.h"
#include "ktest_wq.h"
#include <morvu/mount.h>
#include <morvu/sched.h>
#include "ktest_mount.h"

namespace {

// Keys 0, 1 and 2, each printed with its square.
bool dump_map_freed;
// A null key starts the walk at 0; after key 2 the candidate is 3 and -ENOENT ends it, leaving
// next unwritten.
int dump_next_key(bpf_map *, const void *key, void *next)
{
    const u32 k = key ? *static_cast<const u32 *>(key) + 1 : 0;
    if (k > 2)
        return -ENOENT;
    *static_cast<u32 *>(next) = k;
    return 0;
}
// The value is computed from the key, so the map needs no element storage.
void dump_show(bpf_map *, const void *key, seq_file *m)
{
    const u32 k = *static_cast<const u32 *>(key);
    seq_printf(m, "%u: %u\n", k, k * k);
}
// The flag is how the cases learn that the last reference has gone. kfree matches the kzalloc in
// dump_map_new, which allocates the bare bpf_map.
void dump_free(bpf_map *map)
{
    dump_map_freed = true;
    kfree(map);
}
constexpr bpf_map_operations dump_ops = {
    .map_free = dump_free,
    .map_next_key = dump_next_key,
    .map_show_elem = dump_show,
};

// Starts with one reference and one user count. Both pass to the descriptor made by
// bpf_map_install_fd, so the cases never put the map themselves.
bpf_map *dump_map_new()
{
    auto *map = static_cast<bpf_map *>(kzalloc(sizeof(bpf_map), GFP_KERNEL));
    if (!map)
        return nullptr;
    map->ops = &dump_ops;
    map->key_size = 4;
    map->value_size = 4;
    map->max_entries = 3;
    map->value_type_ref = 1;
    atomic64_set(&map->refcnt, 1);
    atomic64_set(&map->usercnt, 1);
    return map;
}

// The command takes a user pointer, so the path is written through the page's kernel view and
// passed by its user address. Every call reuses offset 0, which means a path lasts only until the
// next one.
long pin_fd(long fd, const ktest_user_page &u, const char *path)
{
    strcpy(reinterpret_cast<char *>(u.kernel(0)), path);
    return bpf_obj_pin_cmd((u32)fd, u.user(0));
}

int mount_flush_thread(void *done)
{
    mount_delayed_free_flush();
    // done points into the stack frame of settle(), which stays there until this mark is seen; the
    // thread must not touch it afterwards.
    ktest::mark_done(static_cast<int *>(done));
    do_exit(0);
}

// Detached mounts, their inodes and the map's release all finish late.
void settle()
{
    // The order follows the chain of releases: RCU callbacks, then delayed mount frees, then RCU
    // again and the work queue. The last pair repeats because work may queue further callbacks and
    // those may queue work.
    ktest::rcu_flush();
    int done = 0;
    // The wait depends on the thread having started, since otherwise nothing would ever set done.
    if (ktest::thread_start(mount_flush_thread, &done, "ktest-bpffs"))
        ktest::idle_until(&done, 1);
    ktest::rcu_flush();
    ktest::wq_flush();
    ktest::rcu_flush();
    ktest::wq_flush();
}

} // namespace

KTEST(bpf_inode, a_pinned_map_that_prints_reads_as_text)
{
    ktest::own_table t;
    ktest_user_page u;
    KT_ASSERT_EQ(boot_mkdir("/kt_bpffs", 0755), 0);
    KT_ASSERT_EQ(kt_mount_page("bpf", "/kt_bpffs", "bpf", 0, nullptr), 0);
    // Reset here because the flag is shared by the whole file, and the pinned-program case frees a
    // map of this type too.
    dump_map_freed = false;
    bpf_map *map = dump_map_new();
    KT_ASSERT(map != nullptr);
    const long fd = bpf_map_install_fd(map, 2);
    KT_ASSERT(fd >= 0);
    KT_EXPECT_EQ(pin_fd(fd, u, "/kt_bpffs/squares"), 0);
    KT_EXPECT_EQ(close_fd((unsigned)fd), 0);
    // The final release of a closed file is deferred. Without this flush the next check would hold
    // merely because the descriptor's reference had not been dropped yet.
    flush_delayed_fput();
    KT_EXPECT(!dump_map_freed);

    file *f = filp_open("/kt_bpffs/squares", 0, 0);
    KT_ASSERT(!IS_ERR(f));
    static char text[512];
    memset(text, 0, sizeof(text));
    loff_t pos = 0;
    // Reading one byte less than the zeroed buffer keeps the text terminated for the comparison.
    const ssize_t n = kernel_read(f, text, sizeof(text) - 1, &pos);
    KT_EXPECT_STREQ(text, "# WARNING!! The output is for debug purpose only\n"
                          "# WARNING!! The output format will change\n"
                          "0: 0\n1: 1\n2: 4\n");
    KT_EXPECT(n > 0);
    // pos was advanced by the first read, so this one starts at the end and must return 0 instead
    // of repeating the text.
    KT_EXPECT_EQ(kernel_read(f, text, sizeof(text) - 1, &pos), 0);
    // The open file keeps the mount busy, so it has to be fully released before the unmount.
    fput(f);
    flush_delayed_fput();

    KT_EXPECT_EQ(boot_umount("/kt_bpffs", 0), 0);
    flush_delayed_fput();
    settle();
    KT_EXPECT(dump_map_freed);
    KT_EXPECT_EQ(boot_rmdir("/kt_bpffs"), 0);
}

namespace {

bool link_freed;
void link_release(bpf_attach_link *) {}
// Stands in for the end of the link's life: it runs once the last reference is dropped and frees
// the kzalloc made in the case.
void link_dealloc(bpf_attach_link *l)
{
    link_freed = true;
    kfree(l);
}
constexpr bpf_link_operations pin_link_ops = {.release = link_release, .dealloc = link_dealloc};

// Returns a new descriptor, which the caller must close, or a negative error.
long get_pinned(const ktest_user_page &u, const char *path, u32 flags)
{
    strcpy(reinterpret_cast<char *>(u.kernel(0)), path);
    return bpf_obj_get_cmd(u.user(0), flags);
}

} // namespace

KTEST(bpf_inode, a_pinned_link_opens_only_read_write)
{
    ktest::own_table t;
    ktest_user_page u;
    KT_ASSERT_EQ(boot_mkdir("/kt_bpffs", 0755), 0);
    KT_ASSERT_EQ(kt_mount_page("bpf", "/kt_bpffs", "bpf", 0, nullptr), 0);
    link_freed = false;
    auto *link = static_cast<bpf_attach_link *>(kzalloc(sizeof(bpf_attach_link), GFP_KERNEL));
    KT_ASSERT(link != nullptr);
    bpf_link_setup(link, BPF_LINK_TYPE_XDP, &pin_link_ops, nullptr);
    const long fd = bpf_link_install_fd(link);
    KT_ASSERT(fd >= 0);
    KT_EXPECT_EQ(pin_fd(fd, u, "/kt_bpffs/link"), 0);
    KT_EXPECT_EQ(close_fd((unsigned)fd), 0);
    flush_delayed_fput();
    // 0x8 asks for read-only and 0x10 for write-only access; a link accepts neither.
    KT_EXPECT_EQ(get_pinned(u, "/kt_bpffs/link", 0x8), -EINVAL);
    KT_EXPECT_EQ(get_pinned(u, "/kt_bpffs/link", 0x10), -EINVAL);
    // Only the pin's reference is left, so both refused opens gave back whatever they took. The
    // descriptor's own went with the flush above, and the pin is what keeps link valid to read.
    KT_EXPECT_EQ(atomic64_read(&link->refcnt), 1);
    const long again = get_pinned(u, "/kt_bpffs/link", 0);
    KT_EXPECT(again >= 0);
    if (again >= 0) {
        KT_EXPECT_EQ(close_fd((unsigned)again), 0);
        flush_delayed_fput();
    }
    // Closing the second descriptor drops its reference but not the pin's; only the unmount may
    // free the link.
    KT_EXPECT(!link_freed);
    KT_EXPECT_EQ(boot_umount("/kt_bpffs", 0), 0);
    flush_delayed_fput();
    settle();
    KT_EXPECT(link_freed);
    KT_EXPECT_EQ(boot_rmdir("/kt_bpffs"), 0);
}

KTEST(bpf_inode, a_pinned_program_opens_by_path_with_its_type)
{
    ktest::own_table t;
    ktest_user_page u;
    KT_ASSERT_EQ(boot_mkdir("/kt_bpffs", 0755), 0);
    KT_ASSERT_EQ(kt_mount_page("bpf", "/kt_bpffs", "bpf", 0, nullptr), 0);
    // Built by hand and never verified or run: this case needs only an object with a type and a
    // reference count.
    bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(2), 0);
    KT_ASSERT(prog != nullptr);
    prog->len = 2;
    prog->insnsi[0] = bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
    prog->insnsi[1] = bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    prog->prog_type = 1;
    atomic64_set(&prog->aux->refcnt, 1);
    const long fd = bpf_prog_install_fd(prog);
    KT_ASSERT(fd >= 0);
    KT_EXPECT_EQ(pin_fd(fd, u, "/kt_bpffs/prog"), 0);
    // A pinned object of another kind, for the lookup below that must refuse to treat a map as a
    // program.
    bpf_map *map = dump_map_new();
    KT_ASSERT(map != nullptr);
    const long mfd = bpf_map_install_fd(map, 2);
    KT_ASSERT(mfd >= 0);
    KT_EXPECT_EQ(pin_fd(mfd, u, "/kt_bpffs/map"), 0);
    KT_EXPECT_EQ(close_fd((unsigned)mfd), 0);
    KT_EXPECT_EQ(close_fd((unsigned)fd), 0);
    flush_delayed_fput();

    // Success hands back a reference of its own, which is put at once so that the count checked
    // below is the pin's alone.
    bpf_prog *got = bpf_prog_get_type_path("/kt_bpffs/prog", 1);
    KT_EXPECT(got == prog);
    if (!IS_ERR(got))
        bpf_prog_put(got);
    // Four distinct failures: a program of another type and a map both give -EINVAL, a directory
    // gives -EACCES and a missing name -ENOENT.
    KT_EXPECT_EQ(PTR_ERR(bpf_prog_get_type_path("/kt_bpffs/prog", 8)), -EINVAL);
    KT_EXPECT_EQ(PTR_ERR(bpf_prog_get_type_path("/kt_bpffs/map", 1)), -EINVAL);
    KT_EXPECT_EQ(PTR_ERR(bpf_prog_get_type_path("/kt_bpffs", 1)), -EACCES);
    KT_EXPECT_EQ(PTR_ERR(bpf_prog_get_type_path("/kt_bpffs/none", 1)), -ENOENT);
    // Shows that none of the lookups kept a reference. It relies on the earlier flush, without
    // which the closed descriptor could still count as a second one.
    KT_EXPECT_EQ(atomic64_read(&prog->aux->refcnt), 1);
    KT_EXPECT_EQ(boot_umount("/kt_bpffs", 0), 0);
    flush_delayed_fput();
    settle();
    KT_EXPECT_EQ(boot_rmdir("/kt_bpffs"), 0);
}
