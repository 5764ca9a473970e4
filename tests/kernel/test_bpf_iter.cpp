// Iterators in the image: links over the built-in "bpf_map", "task" and
// "task_file" targets and a test target, instances read through their
// file, the leftover and end-of-walk rules, program replacement, the
// link's information, the map-element target's attach checks and the
// element walks of hash and array maps.
#include <morvu/ktest.h>
#include <morvu/bpf_iter.h>
#include <morvu/bpf_maps.h>
#include <morvu/byteorder.h>
#include <morvu/clone.h>
#include <morvu/rhashtable.h>
#include <morvu/bpf_prog.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/sched.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include "ktest_assert.h"
#include "ktest_mmu.h"
#include "ktest_threads.h"

namespace {

// This two-slot layout fits the "bpf_map", "task" and test targets. A program receives an untyped
// context pointer, so it must use the struct that matches its target: the map-element and file
// walks have further slots and their own structs below.
struct iter_ctx {
    bpf_iter_slot meta;
    bpf_iter_slot obj;
};

bpf_iter_meta_rec *meta_of(const void *ctx)
{
    return static_cast<bpf_iter_meta_rec *>(static_cast<const iter_ctx *>(ctx)->meta.ptr);
}
void *obj_of(const void *ctx) { return static_cast<const iter_ctx *>(ctx)->obj.ptr; }

// The maps this test made; the walk shows only these.
bpf_map *own_maps[3];
// Counts program runs whose object slot was null, which is how the end of a walk is reported.
// Tests set it to 0 before reading an instance and expect exactly 1 afterwards.
int null_calls;

// Returns 0 whether or not it prints, so maps that belong to others pass through the walk without
// leaving text.
u32 print_own_maps(const void *ctx, const bpf_insn *)
{
    auto *map = static_cast<bpf_map *>(obj_of(ctx));
    if (!map) {
        null_calls++;
        return 0;
    }
    // Other maps may be live in the running kernel, so filtering by pointer keeps the expected
    // text predictable. An entry already set to null cannot match, because a null map has returned
    // above.
    for (bpf_map *m : own_maps)
        if (m == map)
            seq_printf(meta_of(ctx)->seq, "map %u\n", map->id);
    return 0;
}

int seen_pid;
// Prints every task's pid so that the walk yields text, and separately notes the reader's own pid.
// The test can then look for one known task without predicting the whole list.
u32 find_current_task(const void *ctx, const bpf_insn *)
{
    auto *t = static_cast<task_struct *>(obj_of(ctx));
    if (t == get_current())
        seen_pid = t->pid;
    if (t)
        seq_printf(meta_of(ctx)->seq, "%d\n", t->pid);
    return 0;
}

// This and print_new differ in their four bytes of output alone, so the text read from an instance
// tells which program it ran.
u32 print_old(const void *ctx, const bpf_insn *)
{
    if (obj_of(ctx))
        seq_printf(meta_of(ctx)->seq, "old\n");
    return 0;
}
u32 print_new(const void *ctx, const bpf_insn *)
{
    if (obj_of(ctx))
        seq_printf(meta_of(ctx)->seq, "new\n");
    return 0;
}
u32 count_nulls(const void *ctx, const bpf_insn *)
{
    if (!obj_of(ctx))
        null_calls++;
    return 0;
}

// A verified iterator program stands here as a program object whose run
// entry is the check itself: no program type can load one from user space.
bpf_prog *iter_prog(const char *fn_name, u32 btf_id, bpf_run_fn run)
{
    bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(2), 0);
    if (!fp)
        return nullptr;
    // The two instructions form a valid body that returns 0. What the tests observe comes from the
    // run entry set further down.
    fp->len = 2;
    fp->insnsi[0] = bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0);
    fp->insnsi[1] = bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
    fp->prog_type = 26;
    fp->expected_attach = 28;
    // The target is found by name: the function name is "bpf_iter_" followed by the target's name,
    // as in "bpf_iter_ktest_objs" for "ktest_objs". The id must agree between programs that are to
    // replace each other on one link.
    fp->aux->attach_btf_id = btf_id;
    fp->aux->attach_fn_name = fn_name;
    // The caller starts with one reference. A successful attach hands it to the link; after a
    // refused attach it still belongs to the caller.
    atomic64_set(&fp->aux->refcnt, 1);
    fp->run_entry = run;
    // An unregistered target name fails here, so a test target has to be registered before its
    // programs are made. The put drops the sole reference to the half-prepared program.
    if (!bpf_iter_prog_target_check(fp)) {
        bpf_prog_put(fp);
        return nullptr;
    }
    return fp;
}

// Returns the link's descriptor or a negative error. The attach command is called directly, with
// the address of the target's parameters at offset 16 and their length at offset 24. The defaults
// describe a link without parameters.
int attach(bpf_prog *prog, const char __user *params = nullptr, u32 len = 0)
{
    bpf_cmd_attr a = {};
    bpf_attr_set_u64(&a, 16, reinterpret_cast<unsigned long>(params));
    bpf_attr_set_u32(&a, 24, len);
    return bpf_iter_link_attach(&a, prog);
}

// Returns a descriptor for a fresh walk over the link's target, or a negative error. The link
// reference taken here lasts just for the call, as an instance does not need the link to stay
// open.
int open_instance(int link_fd)
{
    bpf_attach_link *l = bpf_link_from_handle(link_fd);
    if (IS_ERR(l))
        return (int)PTR_ERR(l);
    const int fd = bpf_iter_new_fd(l);
    bpf_link_drop(l);
    return fd;
}

// Reads the instance to its end in chunks of `chunk` bytes into the user
// page; returns the text, or an error.
ssize_t read_all(int fd, ktest_user_page &u, size_t chunk, char *out, size_t room)
{
    file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    size_t got = 0;
    ssize_t n;
    // Each call starts from position 0, yet the map test expects a second call on a finished
    // instance to give nothing. The progress of a walk therefore belongs to the instance, not to
    // this variable.
    loff_t pos = 0;
    // The read stores through the user address of the page and the text is then copied out through
    // its kernel address, so a chunk must not exceed that page.
    while ((n = f->f_ops->read(f, u.user(0), chunk, &pos)) > 0) {
        // The comparison with room is "greater or equal" to leave a byte for the terminator: a
        // 64-byte buffer takes at most 63 bytes of text. Longer output becomes an error instead of
        // being cut short.
        if ((size_t)n > chunk || got + (size_t)n >= room) {
            n = -EOVERFLOW;
            break;
        }
        memcpy(out + got, u.kernel(0), (size_t)n);
        got += (size_t)n;
    }
    // The text is terminated on the error path too, so the caller may compare or print the buffer
    // whatever was returned.
    out[got] = 0;
    fput(f);
    return n < 0 ? n : (ssize_t)got;
}

bpf_map *array_map()
{
    bpf_cmd_attr a = {};
    using namespace bpf_attr_off;
    bpf_attr_set_u32(&a, map_type, 2);
    bpf_attr_set_u32(&a, key_size, 4);
    bpf_attr_set_u32(&a, value_size, 8);
    bpf_attr_set_u32(&a, max_entries, 2);
    int of = 0;
    bpf_map *m = bpf_map_new(&a, &of);
    return IS_ERR(m) ? nullptr : m;
}

// A map that was never given a descriptor has both its user reference and its plain reference held
// by the test. Once a descriptor is installed, closing that descriptor takes the place of this
// call.
void drop_map(bpf_map *m)
{
    bpf_map_put_user_ref(m);
    bpf_map_put(m);
}

// A target with no objects, or with one.
int test_objects;
// The returned address is a mere non-null marker. The programs used with this target test it
// against null and must not dereference it.
void *test_start(seq_file *, loff_t *pos)
{
    if (*pos >= test_objects)
        return nullptr;
    if (!*pos)
        ++*pos;
    return reinterpret_cast<void *>(0x100);
}
// With one object, start moves the position from 0 to 1 and returns the marker, then this moves it
// to 2 and ends the walk. A later start at 2 returns null as well. With no objects, start returns
// null at once.
void *test_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return *pos > test_objects ? nullptr : reinterpret_cast<void *>(0x100);
}
// Builds the context on the stack for one run, so a program must not keep pointers to it. When
// bpf_iter_current_prog gives no program, there is nothing to run and the step counts as success.
int test_run(seq_file *seq, void *v, bool in_stop)
{
    bpf_iter_meta_rec meta = {};
    iter_ctx ctx = {};
    ctx.meta.ptr = &meta;
    ctx.obj.ptr = v;
    meta.seq = seq;
    bpf_prog *p = bpf_iter_current_prog(&meta, in_stop);
    return p ? bpf_iter_prog_run(p, &ctx) : 0;
}
int test_show(seq_file *seq, void *v) { return test_run(seq, v, false); }
// A null element means the walk has ended, whereas a non-null one means it merely paused, for
// example on a full buffer. Just the first case leads to the final run with a null object.
void test_stop(seq_file *seq, void *v)
{
    if (!v)
        (void)test_run(seq, nullptr, true);
}
// The initialisers follow the order of the struct's members, start, stop, next, show, which is not
// the order in which a walk calls them.
constexpr seq_ops test_seq_ops = {test_start, test_stop, test_next, test_show};
constexpr bpf_iter_seq_desc test_desc = {&test_seq_ops, nullptr, nullptr, 0};
constinit bpf_iter_target_reg test_target = {
    .target_name = "ktest_objs",
    .link_attach_hook = nullptr,
    .link_detach_hook = nullptr,
    .fdinfo_hook = nullptr,
    .link_info_hook = nullptr,
    .ctx_arg_cnt = 0,
    .ctx_arg_desc = {},
    .seq_desc = &test_desc,
};

// The "bpf_map_elem" context: {meta, map, key, value}.
struct elem_ctx {
    bpf_iter_slot meta, map, key, value;
};
// The map behind the link being read. It lets print_elem check the map slot in the final run, when
// key and value are null.
bpf_map *elem_walk_map;
u32 print_elem(const void *ctx, const bpf_insn *)
{
    const auto *c = static_cast<const elem_ctx *>(ctx);
    if (!c->key.ptr) {
        // The final run counts only if the value is null too and the map slot still names the
        // walked map, so a count of 1 confirms all of this together.
        null_calls += c->value.ptr == nullptr && c->map.ptr == elem_walk_map;
        return 0;
    }
    u32 k;
    u64 v;
    // Keys of 4 bytes and values of 8 are assumed, matching what elem_map creates. For the per-CPU
    // maps this shows the first 8 bytes behind the value slot.
    memcpy(&k, c->key.ptr, 4);
    memcpy(&v, c->value.ptr, 8);
    seq_printf(static_cast<bpf_iter_meta_rec *>(c->meta.ptr)->seq, "%u=%llu\n", k, (unsigned long long)v);
    return 0;
}

// The "task_file" context: {meta, task, fd, file}.
struct task_file_ctx {
    bpf_iter_slot meta, task;
    u64 fd_slot;
    bpf_iter_slot file;
};
// Kept for comparison by address, without a reference: the map's open descriptor keeps the file
// alive during the walk.
file *wanted_file;
int wanted_fd_seen, shared_thread_seen, own_table_thread_seen, shared_pid, own_pid;
u32 note_files(const void *ctx, const bpf_insn *)
{
    const auto *c = static_cast<const task_file_ctx *>(ctx);
    auto *t = static_cast<task_struct *>(c->task.ptr);
    if (!c->file.ptr) {
        null_calls++;
        return 0;
    }
    u32 fd;
    // The descriptor number is a 32-bit value at the start of its 8-byte slot, so 4 bytes are
    // copied instead of reading the slot as one u64.
    memcpy(&fd, &c->fd_slot, 4);
    // The file alone would not be enough: a thread with a copied descriptor table has the same
    // file open in its own table. Checking the task as well ties the number to the reader's entry.
    if (t == get_current() && c->file.ptr == wanted_file)
        wanted_fd_seen = (int)fd;
    // These count files visited, not threads, so a thread whose table is walked adds one for each
    // of its open files.
    shared_thread_seen += t->pid == shared_pid;
    own_table_thread_seen += t->pid == own_pid;
    return 0;
}

int threads_release, threads_done;
// Keeps a thread alive, with its descriptor table, until the test has finished its walk.
int park_until_released(void *)
{
    while (!READ_ONCE(threads_release)) {
        // The state must be set before each schedule_timeout call; a task still marked running
        // would not sleep, and the loop would spin. The sleep is one tick, so a release is noticed
        // soon without a wakeup.
        set_current_state(TASK_UNINTERRUPTIBLE);
        (void)schedule_timeout(1);
    }
    // Reported before do_exit, because that call does not return.
    ktest::mark_done(&threads_done);
    do_exit(0);
}

constexpr u32 ID_MAP = 70001, ID_TASK = 70002, ID_TEST = 70003, ID_ELEM = 70004, ID_FILE = 70005;

} // namespace

KTEST(bpf_iter, map_walk_shows_live_maps_once_in_id_order)
{
    ktest_user_page u;
    for (bpf_map *&m : own_maps) {
        m = array_map();
        KT_ASSERT(m);
    }
    KT_EXPECT(!iter_prog("bpf_iter_bpf_nosuch", 70099, print_own_maps)); // unknown target refused
    bpf_prog *p = iter_prog("bpf_iter_bpf_map", ID_MAP, print_own_maps);
    KT_ASSERT(p);
    const int lfd = attach(p);
    KT_ASSERT(lfd >= 0);
    char want[64], got[128];
    // The maps are created one after another and are expected to have rising ids, so creation
    // order is also the order of the walk.
    snprintf(want, sizeof want, "map %u\nmap %u\nmap %u\n", own_maps[0]->id, own_maps[1]->id, own_maps[2]->id);
    null_calls = 0;
    int ifd = open_instance(lfd);
    KT_ASSERT(ifd >= 0);
    KT_EXPECT_EQ(read_all(ifd, u, 4096, got, sizeof got), (ssize_t)strlen(want));
    KT_EXPECT(!strcmp(got, want));
    KT_EXPECT_EQ(null_calls, 1);
    // Served over several reads when the reader asks for less than a line.
    null_calls = 0;
    const int ifd2 = open_instance(lfd);
    KT_ASSERT(ifd2 >= 0);
    // A line such as "map 7\n" has 6 bytes, so reads of 3 split it and the remainder has to be
    // kept for the next read.
    KT_EXPECT_EQ(read_all(ifd2, u, 3, got, sizeof got), (ssize_t)strlen(want));
    KT_EXPECT(!strcmp(got, want));
    KT_EXPECT_EQ(null_calls, 1);
    // A read after the end calls nothing.
    KT_EXPECT_EQ(read_all(ifd2, u, 3, got, sizeof got), 0);
    KT_EXPECT_EQ(null_calls, 1);

    drop_map(own_maps[1]);
    // Clearing the entry matters because a later map could be allocated at the freed address and
    // would then pass the filter.
    own_maps[1] = nullptr;
    snprintf(want, sizeof want, "map %u\nmap %u\n", own_maps[0]->id, own_maps[2]->id);
    const int ifd3 = open_instance(lfd);
    KT_ASSERT(ifd3 >= 0);
    KT_EXPECT_EQ(read_all(ifd3, u, 4096, got, sizeof got), (ssize_t)strlen(want));
    KT_EXPECT(!strcmp(got, want));
    const int fds[] = {ifd, ifd2, ifd3, lfd};
    for (int fd : fds)
        KT_EXPECT_EQ(close_fd((unsigned)fd), 0);
    drop_map(own_maps[0]);
    drop_map(own_maps[2]);
}

KTEST(bpf_iter, task_walk_sees_the_reader)
{
    ktest_user_page u;
    bpf_prog *p = iter_prog("bpf_iter_task", ID_TASK, find_current_task);
    KT_ASSERT(p);
    const int lfd = attach(p);
    KT_ASSERT(lfd >= 0);
    const int ifd = open_instance(lfd);
    KT_ASSERT(ifd >= 0);
    // Static because 2048 bytes are a lot for a kernel stack. A task list that does not fit turns
    // into -EOVERFLOW and fails the check below.
    static char got[2048];
    seen_pid = -1;
    KT_EXPECT(read_all(ifd, u, 4096, got, sizeof got) > 0);
    KT_EXPECT_EQ(seen_pid, get_current()->pid);
    KT_EXPECT_EQ(close_fd((unsigned)ifd), 0);
    KT_EXPECT_EQ(close_fd((unsigned)lfd), 0);
}

KTEST(bpf_iter, empty_target_calls_the_program_once_with_null)
{
    ktest_user_page u;
    KT_ASSERT(bpf_iter_target_register(&test_target) == 0);
    test_objects = 0;
    bpf_prog *p = iter_prog("bpf_iter_ktest_objs", ID_TEST, count_nulls);
    // The target is unregistered before the assertion can end the test, so that it does not stay
    // registered after a failure.
    if (!p)
        bpf_iter_target_unregister(&test_target);
    KT_ASSERT(p);
    const int lfd = attach(p);
    KT_ASSERT(lfd >= 0);
    const int ifd = open_instance(lfd);
    KT_ASSERT(ifd >= 0);
    file *f = fget((unsigned)ifd);
    KT_ASSERT(f);
    loff_t pos = 0;
    null_calls = 0;
    // The file is read directly here so that the count can be checked between the first read and
    // the second.
    KT_EXPECT_EQ(f->f_ops->read(f, u.user(0), 64, &pos), 0);
    KT_EXPECT_EQ(null_calls, 1);
    KT_EXPECT_EQ(f->f_ops->read(f, u.user(0), 64, &pos), 0);
    KT_EXPECT_EQ(null_calls, 1); // the final call happens once
    fput(f);

    // The link's information: a 1-byte name buffer gets only the NUL.
    bpf_attach_link *l = bpf_link_from_handle(lfd);
    KT_ASSERT(!IS_ERR(l));
    bpf_cmd_attr info = {};
    // The marker shows that the NUL is really written even though the call reports -ENOSPC.
    u.kernel(0)[0] = 'x';
    bpf_attr_set_u64(&info, 16, reinterpret_cast<unsigned long>(u.user(0)));
    bpf_attr_set_u32(&info, 24, 1);
    KT_EXPECT_EQ(l->kind_ops->fill_info(l, &info), -ENOSPC);
    KT_EXPECT_EQ(u.kernel(0)[0], 0);
    // The length field comes back as the size needed: 10 characters and the NUL, 11 bytes. It must
    // be set again before the next call.
    KT_EXPECT_EQ(bpf_attr_u32(&info, 24), (u32)sizeof("ktest_objs"));
    bpf_attr_set_u32(&info, 24, 0);
    KT_EXPECT_EQ(l->kind_ops->fill_info(l, &info), -EINVAL); // an address without a size
    // This reference has to go before the descriptors are closed, or the link would outlive them
    // and still use the target when it is unregistered.
    bpf_link_drop(l);
    KT_EXPECT_EQ(close_fd((unsigned)ifd), 0);
    KT_EXPECT_EQ(close_fd((unsigned)lfd), 0);
    // The link's release reads the target: it goes first.
    flush_delayed_fput();
    bpf_iter_target_unregister(&test_target);
}

KTEST(bpf_iter, replaced_program_runs_only_in_new_instances)
{
    ktest_user_page u;
    KT_ASSERT(bpf_iter_target_register(&test_target) == 0);
    test_objects = 1;
    bpf_prog *oldp = iter_prog("bpf_iter_ktest_objs", ID_TEST, print_old);
    bpf_prog *newp = iter_prog("bpf_iter_ktest_objs", ID_TEST, print_new);
    bpf_prog *other = iter_prog("bpf_iter_ktest_objs", ID_TEST, print_new);
    KT_ASSERT(oldp && newp && other);
    // Changed after creation, so the program passed the target check but now carries 70103 against
    // the link's 70003. The replacement is refused for that difference.
    other->aux->attach_btf_id = ID_TEST + 100;
    const int lfd = attach(oldp);
    KT_ASSERT(lfd >= 0);
    const int before = open_instance(lfd);
    KT_ASSERT(before >= 0);
    bpf_attach_link *l = bpf_link_from_handle(lfd);
    KT_ASSERT(!IS_ERR(l));
    KT_EXPECT_EQ(l->kind_ops->replace_prog(l, other, nullptr), -EINVAL);
    KT_EXPECT_EQ(l->kind_ops->replace_prog(l, newp, other), -EPERM); // not the link's program
    // On success the link takes over the reference to newp, so the test does not put it. The
    // earlier instance can still run oldp although the link has let go of it.
    KT_EXPECT_EQ(l->kind_ops->replace_prog(l, newp, oldp), 0);
    bpf_link_drop(l);
    const int after = open_instance(lfd);
    KT_ASSERT(after >= 0);
    char got[64];
    KT_EXPECT_EQ(read_all(before, u, 64, got, sizeof got), 4);
    KT_EXPECT(!strcmp(got, "old\n"));
    KT_EXPECT_EQ(read_all(after, u, 64, got, sizeof got), 4);
    KT_EXPECT(!strcmp(got, "new\n"));
    bpf_prog_put(other);
    const int fds[] = {before, after, lfd};
    for (int fd : fds)
        KT_EXPECT_EQ(close_fd((unsigned)fd), 0);
    // The link's release reads the target: it goes first.
    flush_delayed_fput();
    bpf_iter_target_unregister(&test_target);
}

KTEST(bpf_iter, map_element_links_check_the_map_and_the_program)
{
    ktest_user_page u;
    bpf_prog *p = iter_prog("bpf_iter_bpf_map_elem", ID_ELEM, count_nulls);
    KT_ASSERT(p);
    // Descriptor 0 means "no map": keep it taken.
    const int reserved = get_unused_fd_flags(0);
    KT_ASSERT(reserved >= 0);
    char __user *params = u.user(0);
    // Writes the number most significant byte first, the layout the parameter is read in: 258 is
    // stored as 0, 1, 2, 0 shifted to its places, that is 0, 0, 1, 2.
    auto set_fd = [&](u32 fd) {
        u8 *k = u.kernel(0);
        k[0] = (u8)(fd >> 24);
        k[1] = (u8)(fd >> 16);
        k[2] = (u8)(fd >> 8);
        k[3] = (u8)fd;
    };
    set_fd(0);
    KT_EXPECT_EQ(attach(p, params, 4), -EBADF);
    KT_EXPECT_EQ(attach(p, nullptr, 4), -EINVAL); // a length without an address

    bpf_cmd_attr a = {};
    using namespace bpf_attr_off;
    // The key size stays 0 for this map, so it has no keyed elements to walk and the link must be
    // refused.
    bpf_attr_set_u32(&a, map_type, 22);
    bpf_attr_set_u32(&a, value_size, 4);
    bpf_attr_set_u32(&a, max_entries, 4);
    int of = 0;
    bpf_map *queue = bpf_map_new(&a, &of);
    KT_ASSERT(!IS_ERR(queue));
    const int qfd = bpf_map_install_fd(queue, 0);
    KT_ASSERT(qfd >= 0);
    set_fd((u32)qfd);
    KT_EXPECT_EQ(attach(p, params, 4), -EINVAL);
    KT_EXPECT_EQ(atomic64_read(&queue->usercnt), 1); // the refused link keeps no user reference

    bpf_map *arr = array_map();
    KT_ASSERT(arr);
    const int afd = bpf_map_install_fd(arr, 0);
    KT_ASSERT(afd >= 0);
    set_fd((u32)afd);
    p->aux->max_ro_access = 5;
    KT_EXPECT_EQ(attach(p, params, 4), -EACCES); // a key read past 4 bytes
    // Exactly the key size and the value size: the largest accesses that array_map's 4-byte keys
    // and 8-byte values allow.
    p->aux->max_ro_access = 4;
    p->aux->max_rw_access = 8;
    const int lfd = attach(p, params, 4);
    KT_EXPECT(lfd >= 0);
    // One user reference belongs to the map's descriptor and the other to the link.
    KT_EXPECT_EQ(atomic64_read(&arr->usercnt), 2);
    // Ownership depends on the outcome: closing the link also releases the program, while after a
    // failed attach the test still has to put it.
    if (lfd >= 0)
        KT_EXPECT_EQ(close_fd((unsigned)lfd), 0);
    else
        bpf_prog_put(p);
    // Closing a descriptor may leave the file's release queued. Without the flush the count below
    // could still include the link's reference.
    flush_delayed_fput();
    KT_EXPECT_EQ(atomic64_read(&arr->usercnt), 1); // the link's release gave it back
    KT_EXPECT_EQ(close_fd((unsigned)qfd), 0);
    KT_EXPECT_EQ(close_fd((unsigned)afd), 0);
    put_unused_fd((unsigned)reserved);
}

namespace {

// The walk of a map's elements in the order next-key gives them, which is
// the element walk's own order.
void next_key_text(bpf_map *m, char *out, size_t room)
{
    size_t len = 0;
    out[0] = 0;
    u32 key, next;
    // A null previous key asks for the first element.
    const void *prev = nullptr;
    // The lookup returns a pointer into the map, which must stay valid until the value has been
    // copied.
    rcu_read_lock();
    while (!m->ops->map_next_key(m, prev, &next)) {
        const u8 *v = static_cast<const u8 *>(m->ops->map_lookup(m, &next));
        u64 val;
        memcpy(&val, v, 8);
        len += (size_t)snprintf(out + len, room - len, "%u=%llu\n", next, (unsigned long long)val);
        // The next call reads the previous key while it writes the following one, so the two need
        // separate storage.
        key = next;
        prev = &key;
    }
    rcu_read_unlock();
}

bpf_map *elem_map(u32 type, u32 max, u32 flags)
{
    bpf_cmd_attr a = {};
    using namespace bpf_attr_off;
    bpf_attr_set_u32(&a, map_type, type);
    bpf_attr_set_u32(&a, key_size, 4);
    bpf_attr_set_u32(&a, value_size, 8);
    bpf_attr_set_u32(&a, max_entries, max);
    bpf_attr_set_u32(&a, map_flags, flags);
    int of = 0;
    bpf_map *m = bpf_map_new(&a, &of);
    return IS_ERR(m) ? nullptr : m;
}

} // namespace

KTEST(bpf_iter, map_element_walks_show_each_element_once_across_short_reads)
{
    ktest_user_page u;
    bpf_prog *p = iter_prog("bpf_iter_bpf_map_elem", ID_ELEM, print_elem);
    KT_ASSERT(p);
    p->aux->max_ro_access = 4;
    p->aux->max_rw_access = 8;

    // A hash of 4 buckets with two keys in one bucket, so a read can stop
    // inside a chain; a per-CPU hash; an array and a per-CPU array.
    bpf_map *maps[] = {elem_map(1, 4, BPF_F_NO_PREALLOC), elem_map(5, 4, 0), elem_map(2, 3, 0), elem_map(6, 2, 0)};
    for (bpf_map *m : maps)
        KT_ASSERT(m);
    auto *h = reinterpret_cast<bpf_htab *>(maps[0]);
    u32 keys[3] = {}, n = 0, first_bucket = 0;
    for (u32 k = 1; n < 3 && k < 1000; k++) {
        // The bucket is found as the map itself finds it, from its own hash seed; the mask relies
        // on the bucket count being a power of two. With 4 buckets, it keeps the low two bits.
        const u32 b = rht_default_hash(&k, 4, h->hashrnd) & (h->n_buckets - 1);
        if (n == 0)
            first_bucket = b;
        // The first key fixes the bucket, so it is accepted at once. The second is accepted only
        // if it falls into the same bucket, and the third only if it falls into a different one.
        if ((n < 2) == (b == first_bucket))
            keys[n++] = k;
    }
    KT_ASSERT(n == 3);
    for (u32 i = 0; i < 3; i++) {
        const u64 v = 100 + i;
        KT_EXPECT_EQ(maps[0]->ops->map_update(maps[0], &keys[i], &v, 0), 0);
        KT_EXPECT_EQ(maps[1]->ops->map_update(maps[1], &keys[i], &v, 0), 0);
        KT_EXPECT_EQ(maps[2]->ops->map_update(maps[2], &i, &v, 0), 0);
    }
    const u32 one = 1;
    const u64 seven = 7;
    KT_EXPECT_EQ(maps[3]->ops->map_update(maps[3], &one, &seven, 0), 0);

    // Descriptor 0 means "no map": keep it taken.
    const int reserved = get_unused_fd_flags(0);
    KT_ASSERT(reserved >= 0);
    char __user *params = u.user(0);
    static char want[256], got[256];
    for (bpf_map *m : maps) {
        const int mfd = bpf_map_install_fd(m, 0);
        KT_ASSERT(mfd >= 0);
        // Big-endian, the same form that set_fd writes in the test above.
        const u32 be = cpu_to_be32((u32)mfd);
        memcpy(u.kernel(0), &be, 4);
        // Each of the four links consumes a reference to the shared program. The test keeps its
        // own until the last put.
        bpf_prog_inc(p);
        const int lfd = attach(p, params, 4);
        KT_ASSERT(lfd >= 0);
        elem_walk_map = m;
        // The expected text is taken from the map at run time, because the order in a hash depends
        // on its seed.
        next_key_text(m, want, sizeof want);
        KT_EXPECT(strlen(want) > 0);
        // Even the shortest line, such as "0=0\n", has 4 bytes, so reads of 3 make the walk stop
        // and resume within elements.
        const size_t chunks[] = {4096, 3};
        for (size_t chunk : chunks) {
            null_calls = 0;
            const int ifd = open_instance(lfd);
            KT_ASSERT(ifd >= 0);
            KT_EXPECT_EQ(read_all(ifd, u, chunk, got, sizeof got), (ssize_t)strlen(want));
            KT_EXPECT_STREQ(got, want);
            KT_EXPECT_EQ(null_calls, 1);
            KT_EXPECT_EQ(close_fd((unsigned)ifd), 0);
        }
        // An open instance holds the map for users: closing the map's
        // descriptor and the link leaves its walk readable.
        const int ifd = open_instance(lfd);
        KT_ASSERT(ifd >= 0);
        KT_EXPECT_EQ(close_fd((unsigned)lfd), 0);
        KT_EXPECT_EQ(close_fd((unsigned)mfd), 0);
        flush_delayed_fput();
        // With the map's descriptor and the link released, the one remaining user reference is the
        // open instance's.
        KT_EXPECT_EQ(atomic64_read(&m->usercnt), 1);
        KT_EXPECT_EQ(read_all(ifd, u, 4096, got, sizeof got), (ssize_t)strlen(want));
        KT_EXPECT_EQ(close_fd((unsigned)ifd), 0);
        flush_delayed_fput();
    }
    bpf_prog_put(p);
    put_unused_fd((unsigned)reserved);
}

KTEST(bpf_iter, task_file_walk_skips_threads_that_share_the_leaders_table)
{
    ktest_user_page u;
    bpf_map *m = array_map();
    KT_ASSERT(m);
    const int mfd = bpf_map_install_fd(m, 0);
    KT_ASSERT(mfd >= 0);
    wanted_file = fget((unsigned)mfd);
    KT_ASSERT(wanted_file);
    fput(wanted_file);

    threads_release = 0;
    threads_done = 0;
    constexpr unsigned long THREAD = CLONE_THREAD | CLONE_SIGHAND | CLONE_VM;
    // With CLONE_FILES the thread uses the leader's table, so walking it would show the same files
    // twice. The other thread receives a copy of the table, which has to be walked separately.
    shared_pid = start_kernel_thread_fn(park_until_released, nullptr, THREAD | CLONE_FILES);
    own_pid = start_kernel_thread_fn(park_until_released, nullptr, THREAD);
    KT_ASSERT(shared_pid > 0 && own_pid > 0);

    bpf_prog *p = iter_prog("bpf_iter_task_file", ID_FILE, note_files);
    KT_ASSERT(p);
    const int lfd = attach(p);
    KT_ASSERT(lfd >= 0);
    const int ifd = open_instance(lfd);
    KT_ASSERT(ifd >= 0);
    static char got[64];
    wanted_fd_seen = -1;
    shared_thread_seen = own_table_thread_seen = null_calls = 0;
    // Zero bytes, since note_files prints nothing; the results are in its counters.
    KT_EXPECT_EQ(read_all(ifd, u, 4096, got, sizeof got), 0);
    KT_EXPECT_EQ(wanted_fd_seen, mfd);
    KT_EXPECT_EQ(shared_thread_seen, 0);
    KT_EXPECT(own_table_thread_seen > 0);
    KT_EXPECT_EQ(null_calls, 1);
    KT_EXPECT_EQ(close_fd((unsigned)ifd), 0);
    KT_EXPECT_EQ(close_fd((unsigned)lfd), 0);

    WRITE_ONCE(threads_release, 1);
    // Both threads must report before the test returns, as they use the shared flags that a later
    // run resets.
    ktest::idle_until(&threads_done, 2);
    KT_EXPECT_EQ(close_fd((unsigned)mfd), 0);
}
