// Map objects: creation from the create record, kernel and user
// references, the map-id table, release through the system work queue,
// locked-memory charging, storage areas, the element commands and freeze,
// and the map file's operations.
#include <morvu/bpf_map.h>
#include <morvu/bpf_offload.h>
#include <morvu/bpf_maps.h>
#include <morvu/bpf_struct_ops.h>
#include <morvu/btf.h>
#include <morvu/btf_services.h>
#include <morvu/anon_inodes.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/fs.h>
#include <morvu/idr.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/vmalloc.h>
#include <morvu/workqueue.h>

// Creates maps from a command record, hands them out as file descriptors and runs element commands
// through each type's operations. Two counts rule a map's life: refcnt keeps the object, usercnt
// tracks the references held for users, and the last refcnt drop leaves the freeing to a work
// item. Element commands hold the descriptor, check the file's mode, pass keys and values through
// kernel buffers and dispatch by map type. Commands that change elements and writable mappings
// share the writers count, which freeze tests before it sets frozen. Pages are charged to the
// creating user and given back after the map is freed.
constinit int bpf_run_guard = 0;

static constexpr int BPF_O_CLOEXEC = 0x80000;
static constexpr int BPF_O_RDONLY = 0, BPF_O_WRONLY = 1, BPF_O_RDWR = 2;

// ---- references ----

void bpf_map_inc(bpf_map *map) { atomic64_inc(&map->refcnt); }

// A user reference is also an object reference, so the object outlives its last user reference.
// bpf_map_put_user_ref drops the pair.
void bpf_map_inc_with_uref(bpf_map *map)
{
    atomic64_inc(&map->refcnt);
    atomic64_inc(&map->usercnt);
}

// The charge is moved to the stack because map_free releases the memory it sits in;
// lpm_trie_destroy, for one, ends by freeing the map itself. The pages go back only once that
// memory is really gone.
static void bpf_map_free_work(work_item *work)
{
    bpf_map *map = container_of(work, bpf_map, free_work);
    bpf_map_charge charge;
    bpf_map_charge_transfer(&charge, &map->charge);
    map->ops->map_free(map);
    bpf_map_charge_release(&charge);
}

// An RCU callback must not sleep, while a map_free may, as the trie's does in rcu_barrier. So the
// callback only queues the work.
static void bpf_map_free_after_gp(rcu_callback_node *head)
{
    bpf_map *map = container_of(head, bpf_map, rcu);
    INIT_WORK(&map->free_work, bpf_map_free_work);
    queue_work(system_wq, &map->free_work);
}

void bpf_map_put(bpf_map *map)
{
    if (atomic64_dec_return(&map->refcnt) != 0)
        return;
    // The id goes first, so that no new lookup by id can find a map whose count has reached zero.
    bpf_map_free_id(map);
    btf_ref_put(map->type_info);
    map->type_info = nullptr;
    // Maps marked this way can still be seen by RCU readers after the last put, so their freeing
    // waits for a grace period before it is queued.
    if (map->free_after_gp) {
        call_rcu(&map->rcu, bpf_map_free_after_gp);
    } else {
        INIT_WORK(&map->free_work, bpf_map_free_work);
        queue_work(system_wq, &map->free_work);
    }
}

// The hook for the last user reference runs before bpf_map_put, since the object reference dropped
// there may be the one that keeps the map alive.
void bpf_map_put_user_ref(bpf_map *map)
{
    if (atomic64_dec_return(&map->usercnt) == 0 && map->ops->map_release_uref)
        map->ops->map_release_uref(map);
    bpf_map_put(map);
}

// Comparing the operations table is what shows that private_data is a map; any other kind of file
// gives -EINVAL. No reference is taken, so the pointer lasts only as long as the caller holds the
// file.
bpf_map *bpf_map_file_check(file *f)
{
    if (!f)
        return ERR_PTR<bpf_map>(-EBADF);
    if (f->f_ops != &bpf_map_fops)
        return ERR_PTR<bpf_map>(-EINVAL);
    return static_cast<bpf_map *>(f->private_data);
}

bpf_map *bpf_map_get_by_fd(int fd)
{
    unsigned long w = __fdget((unsigned)fd);
    bpf_map *map = bpf_map_file_check(fdword_file(w));
    // The reference is taken before fdput, because until then only the held file keeps the map
    // alive.
    if (!IS_ERR(map))
        bpf_map_inc(map);
    fdput(w);
    return map;
}

bpf_map *bpf_map_get_by_fd_with_uref(int fd)
{
    unsigned long w = __fdget((unsigned)fd);
    bpf_map *map = bpf_map_file_check(fdword_file(w));
    if (!IS_ERR(map))
        bpf_map_inc_with_uref(map);
    fdput(w);
    return map;
}

// The caller borrows the map and must pass *word to fdput when done. On failure the descriptor is
// already put and *word is 0.
bpf_map *bpf_map_from_fd_noref(int fd, unsigned long *word)
{
    *word = __fdget((unsigned)fd);
    bpf_map *map = bpf_map_file_check(fdword_file(*word));
    if (IS_ERR(map)) {
        fdput(*word);
        *word = 0;
    }
    return map;
}

// On success the caller's user reference belongs to the file, and bpf_map_file_release drops it.
// On failure the caller still owns it.
int bpf_map_install_fd(bpf_map *map, int open_flags)
{
    return anon_inode_getfd("bpf-map", &bpf_map_fops, map, open_flags | BPF_O_CLOEXEC);
}

// Asking for both restrictions is an error, and asking for neither gives read and write.
int bpf_open_flags_from_attr(u32 flags)
{
    if ((flags & BPF_F_RDONLY) && (flags & BPF_F_WRONLY))
        return -EINVAL;
    if (flags & BPF_F_RDONLY)
        return BPF_O_RDONLY;
    if (flags & BPF_F_WRONLY)
        return BPF_O_WRONLY;
    return BPF_O_RDWR;
}

static bool name_char_ok(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Returns the name's length, so an empty name gives 0 and is valid. The terminator must lie within
// size bytes: with size 16, 15 characters fit and 16 give -EINVAL. Zeroing dst first leaves the
// tail after the name clean.
int bpf_object_name_copy(char *dst, const char *src, unsigned size)
{
    memset(dst, 0, size);
    for (unsigned i = 0; i < size; i++) {
        if (!src[i])
            return (int)i;
        if (!name_char_ok(src[i]))
            return -EINVAL;
        dst[i] = src[i];
    }
    return -EINVAL;
}

void bpf_map_init_from_create_attr(bpf_map *map, const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    map->map_type = bpf_attr_u32(attr, map_type);
    map->key_size = bpf_attr_u32(attr, key_size);
    map->value_size = bpf_attr_u32(attr, value_size);
    map->max_entries = bpf_attr_u32(attr, max_entries);
    const u32 flags = bpf_attr_u32(attr, map_flags);
    // These two flags restrict the descriptor being created, not the map, so they are kept out of
    // the map's own flags; bpf_open_flags_from_attr turns them into the open mode.
    map->map_flags = flags & ~(BPF_F_RDONLY | BPF_F_WRONLY);
    map->numa_node = (flags & BPF_F_NUMA_NODE) ? (s32)bpf_attr_u32(attr, numa_node) : -1;
}

bool bpf_map_writers_active(const bpf_map *map) { return atomic64_read(&map->writers) != 0; }

// The number of bytes a lookup gives to user space, which can differ from value_size. A per-CPU
// map returns one slot per CPU, each rounded up to 8: a value of 12 takes 16 * BPF_NR_CPUS.
u32 bpf_map_user_value_len(const bpf_map *map)
{
    if (bpf_map_is_percpu(map->map_type))
        return bpf_round_up8(map->value_size) * BPF_NR_CPUS;
    if (bpf_map_is_fd_map(map->map_type))
        return 4;
    return map->value_size;
}

// ---- storage areas ----

static constexpr u64 BPF_MAP_KMALLOC_MAX = 32768;

// Gives zeroed memory from either allocator. Small areas try kmalloc without hard retries, and
// fall through to vmalloc if that fails, so fragmented memory alone does not fail the request.
void *bpf_map_mem_alloc(u64 size, int)
{
    if (size >= 0xffffffffull)
        return nullptr;
    if (size <= BPF_MAP_KMALLOC_MAX) {
        void *p = kmalloc((size_t)size, GFP_USER | __GFP_NORETRY | __GFP_NOWARN | __GFP_ZERO);
        if (p)
            return p;
    }
    return __vmalloc((unsigned long)size, GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN | __GFP_ZERO);
}

void *bpf_map_mem_alloc_mmapable(u64 size, int)
{
    if (size >= 0xffffffffull)
        return nullptr;
    // Rounding up to whole pages is the caller's duty, and breaking it stops the kernel.
    BUG_ON(size & (PAGE_SIZE - 1));
    // vmalloc_user gives zeroed, page-aligned memory marked for mapping.
    return vmalloc_user((unsigned long)size);
}

void bpf_map_mem_free(void *area)
{
    // The address itself tells which allocator served the area, so callers need not remember it.
    if (is_vmalloc_addr(area))
        vfree(area);
    else
        kfree(area);
}

// ---- locked-memory charging ----

int bpf_user_memlock_charge(uid_accounting *user, u32 pages)
{
    if (!user)
        return 0;
    const u32 limit = task_rlimit(get_current(), RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    // Adding before testing makes concurrent charges see each other's pages. With a limit of 16
    // pages and 14 held, a charge of 3 gives 17, is taken back and fails with -EPERM.
    const u32 now = (u32)atomic_add_return((int)pages, &user->locked_vm);
    if (now > limit) {
        atomic_sub((int)pages, &user->locked_vm);
        return -EPERM;
    }
    return 0;
}

void bpf_user_memlock_uncharge(uid_accounting *user, u32 pages)
{
    if (user)
        atomic_sub((int)pages, &user->locked_vm);
}

int bpf_map_charge_setup(bpf_map_charge *charge, u64 size)
{
    // Keeps the rounded size within 32 bits, and so the page count as well.
    if (size > 0xffffeffeull)
        return -E2BIG;
    // Rounds up to whole pages: with 4096-byte pages, 4097 bytes cost 2.
    const u32 pages = (u32)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // The charge keeps this user reference until bpf_map_charge_release, so the pages return to
    // the same user even if another task drops the map last. A failed charge puts it at once.
    uid_accounting *user = uid_struct_get(current_cred()->user);
    const int r = bpf_user_memlock_charge(user, pages);
    if (r) {
        uid_struct_put(user);
        return r;
    }
    charge->pages = pages;
    charge->user = user;
    return 0;
}

void bpf_map_charge_release(bpf_map_charge *charge)
{
    // A null user marks a charge that is empty, moved away or already released, so releasing it
    // again does nothing.
    if (!charge->user)
        return;
    bpf_user_memlock_uncharge(charge->user, charge->pages);
    uid_struct_put(charge->user);
    charge->user = nullptr;
    charge->pages = 0;
}

// Emptying the source keeps the same pages and user reference from being given back twice.
void bpf_map_charge_transfer(bpf_map_charge *dst, bpf_map_charge *src)
{
    *dst = *src;
    src->pages = 0;
    src->user = nullptr;
}

int bpf_map_charge_more(bpf_map *map, u32 pages)
{
    const int r = bpf_user_memlock_charge(map->charge.user, pages);
    if (r)
        return r;
    // Recorded only after the user was charged, so the final release returns exactly what was
    // taken.
    map->charge.pages += pages;
    return 0;
}

void bpf_map_charge_less(bpf_map *map, u32 pages)
{
    bpf_user_memlock_uncharge(map->charge.user, pages);
    map->charge.pages -= pages;
}

// ---- value copies ----

void bpf_map_value_copy(const bpf_map *map, void *dst, const void *src)
{
    u8 *d = static_cast<u8 *>(dst);
    const u8 *s = static_cast<const u8 *>(src);
    if (!bpf_map_has_lock(map)) {
        memcpy(d, s, map->value_size);
        return;
    }
    // Copies around the 4-byte lock word and leaves the one in dst as it was. With value_size 16
    // and lock_offset 4, bytes 0 to 3 and 8 to 15 are copied.
    const u32 off = (u32)map->lock_offset;
    memcpy(d, s, off);
    memcpy(d + off + 4, s + off + 4, map->value_size - off - 4);
}

// One processor: masking interrupts keeps programs off the value while
// the lock word is held.
void bpf_map_value_copy_locked(const bpf_map *map, void *dst, const void *src, bool lock_in_source)
{
    // The word to hold is the one inside the map's element: the source when reading, the
    // destination when writing. The const cast is needed because even a read has to take the lock.
    u32 *lock = reinterpret_cast<u32 *>(static_cast<u8 *>(lock_in_source ? const_cast<void *>(src) : dst) +
                                        map->lock_offset);
    irq_save_guard irq;
    WRITE_ONCE(*lock, 1u);
    bpf_map_value_copy(map, dst, src);
    WRITE_ONCE(*lock, 0u);
}

// ---- creation ----

static void bpf_map_free_failed(bpf_map *map)
{
    // For a map that never got an id or a descriptor: nobody else can hold it, so it is freed
    // directly, without reference counts, a work item or a grace period.
    bpf_map_charge charge;
    btf_ref_put(map->type_info);
    map->type_info = nullptr;
    bpf_map_charge_transfer(&charge, &map->charge);
    map->ops->map_free(map);
    bpf_map_charge_release(&charge);
}

// Key and value types must have the map's sizes; a spin lock in the
// value is only for the map types that take it.
static int bpf_map_check_btf(bpf_map *map, const btf *b, u32 key_id, u32 value_id)
{
    const btf_type_record *key_type;
    u32 size = 0;
    if (key_id) {
        key_type = btf_sized_type_of(b, &key_id, &size);
        if (!key_type || size != map->key_size)
            return -EINVAL;
    } else {
        // A missing key type is accepted only if the map type has its own check, which then judges
        // type 0 in its place.
        key_type = btf_type_lookup(b, 0);
        if (!map->ops->map_check_btf)
            return -EINVAL;
    }
    const btf_type_record *value_type = btf_sized_type_of(b, &value_id, &size);
    if (!value_type || size != map->value_size)
        return -EINVAL;
    // A negative offset means the value has no lock; the tests below apply to locked values alone.
    map->lock_offset = btf_spin_lock_offset(b, value_type);
    if (map->lock_offset >= 0) {
        if (map->map_flags & 0x80)
            return -EACCES;
        const u32 t = map->map_type;
        if (t != 1 && t != 2 && t != 19 && t != 24)
            return -ENOTSUPP;
        if (WARN_ONCE((u32)map->lock_offset + 4 > map->value_size, "verifier bug spin_lock_off %d value_size %d\n",
                      map->lock_offset, map->value_size))
            return -EFAULT;
    }
    return map->ops->map_check_btf ? map->ops->map_check_btf(map, b, key_type, value_type) : 0;
}

// Returns a map holding one object and one user reference, both owned by the caller. Checks on the
// record come before anything is allocated; after map_create, every failure goes through
// bpf_map_free_failed.
bpf_map *bpf_map_new(const bpf_cmd_attr *attr, int *open_flags)
{
    using namespace bpf_attr_off;
    const u32 key_ref = bpf_attr_u32(attr, btf_key_type_id);
    const u32 value_ref = bpf_attr_u32(attr, btf_value_type_id);
    const u32 kernel_ref = bpf_attr_u32(attr, btf_kernel_value_type_id);
    const u32 type = bpf_attr_u32(attr, map_type);
    const u32 flags = bpf_attr_u32(attr, map_flags);
    // A kernel value type goes with map type 26 alone and rules out ids for the user's own types.
    // Otherwise a key type without a value type is refused.
    if (kernel_ref) {
        if (type != 26 || key_ref || value_ref)
            return ERR_PTR<bpf_map>(-EINVAL);
    } else if (key_ref && !value_ref) {
        return ERR_PTR<bpf_map>(-EINVAL);
    }
    const int of = bpf_open_flags_from_attr(flags);
    if (of < 0)
        return ERR_PTR<bpf_map>(of);
    if ((flags & BPF_F_NUMA_NODE) && bpf_attr_u32(attr, numa_node) != 0)
        return ERR_PTR<bpf_map>(-EINVAL);
    // The range test comes first because the type, taken from the request, indexes the table.
    if (type >= BPF_MAP_TYPE_SLOTS || !bpf_map_types[type])
        return ERR_PTR<bpf_map>(-EINVAL);
    const bpf_map_operations *ops = bpf_map_types[type];
    if (ops->map_check_attr) {
        const int r = ops->map_check_attr(attr);
        if (r)
            return ERR_PTR<bpf_map>(r);
    }
    // A device-bound map lives on its device; the offload layer makes it.
    if (bpf_attr_u32(attr, map_ifindex))
        ops = &bpf_map_offload_ops;
    bpf_map *map = ops->map_create(attr);
    if (IS_ERR(map))
        return map;
    // Set before the first step that can fail, since bpf_map_free_failed calls map_free through
    // ops.
    map->ops = ops;
    map->map_type = type;
    int r = bpf_object_name_copy(map->object_name, reinterpret_cast<const char *>(attr->bytes + map_name), 16);
    if (r < 0) {
        bpf_map_free_failed(map);
        return ERR_PTR<bpf_map>(r);
    }
    atomic64_set(&map->refcnt, 1);
    atomic64_set(&map->usercnt, 1);
    atomic64_set(&map->writers, 0);
    mutex_init(&map->freeze_mutex);
    // Negative stands for no lock until bpf_map_check_btf finds one.
    map->lock_offset = -EINVAL;
    if (key_ref || value_ref || kernel_ref) {
        btf *b = btf_from_fd((int)bpf_attr_u32(attr, btf_fd));
        if (IS_ERR(b)) {
            bpf_map_free_failed(map);
            return ERR_PTR<bpf_map>(PTR_ERR(b));
        }
        // From here the map owns the type-information reference, and freeing the map puts it.
        map->type_info = b;
        if (value_ref) {
            r = bpf_map_check_btf(map, b, key_ref, value_ref);
            if (r) {
                bpf_map_free_failed(map);
                return ERR_PTR<bpf_map>(r);
            }
            // bpf_map_check_btf gets copies of the ids, so whatever it does to them, the ids from
            // the request are recorded.
            map->key_type_ref = key_ref;
            map->value_type_ref = value_ref;
        }
        map->kernel_value_type_ref = kernel_ref;
    }
    // Comes last because the id makes the map findable by others, so every field must be set by
    // now.
    r = bpf_map_alloc_id(map);
    if (r) {
        bpf_map_free_failed(map);
        return ERR_PTR<bpf_map>(r);
    }
    *open_flags = of;
    return map;
}

long bpf_map_create_cmd(const bpf_cmd_attr *attr, unsigned)
{
    int of = 0;
    bpf_map *map = bpf_map_new(attr, &of);
    if (IS_ERR(map))
        return PTR_ERR(map);
    const int fd = bpf_map_install_fd(map, of);
    // The id is already in place and others may have taken references, so this drops the caller's
    // references instead of freeing the map outright.
    if (fd < 0)
        bpf_map_put_user_ref(map);
    return fd;
}

// ---- element commands ----

namespace {

// A map from a descriptor held for the command, with its file's mode.
struct [[nodiscard]] map_fd_ref {
    // The descriptor word is kept for the whole command, so the map stays alive without a
    // reference of its own, even if another thread closes the descriptor meanwhile.
    unsigned long word = 0;
    bpf_map *map = nullptr;
    explicit map_fd_ref(u32 fd)
    {
        word = __fdget(fd);
        map = bpf_map_file_check(fdword_file(word));
    }
    ~map_fd_ref() { fdput(word); }
    map_fd_ref(const map_fd_ref &) = delete;
    map_fd_ref &operator=(const map_fd_ref &) = delete;
    file *f() const { return fdword_file(word); }
    // Reads the file directly, so it may be called only after map has passed its IS_ERR test.
    u32 mode() const { return fdword_file(word)->f_modebits; }
};

// Counts a command as a writer for its whole scope, so that early returns also lower the count.
struct [[nodiscard]] writer_guard {
    bpf_map *map;
    explicit writer_guard(bpf_map *m) : map(m) { atomic64_inc(&map->writers); }
    ~writer_guard() { atomic64_dec(&map->writers); }
    writer_guard(const writer_guard &) = delete;
    writer_guard &operator=(const writer_guard &) = delete;
};

// Marks that an element operation is in progress. It is a count and not a flag, so guards can
// nest.
struct [[nodiscard]] run_guard {
    run_guard() { bpf_run_guard++; }
    ~run_guard() { bpf_run_guard--; }
    run_guard(const run_guard &) = delete;
    run_guard &operator=(const run_guard &) = delete;
};

// A kernel buffer freed on every path.
struct [[nodiscard]] kbuf {
    void *p = nullptr;
    kbuf() = default;
    ~kbuf() { kfree(p); }
    kbuf(const kbuf &) = delete;
    kbuf &operator=(const kbuf &) = delete;
};

// Key of an element command: none for key_size 0 without an address.
int copy_key(const bpf_map *map, const void __user *ukey, kbuf &key)
{
    // A failed copy leaves the buffer to kbuf, which frees it when the caller returns.
    if (map->key_size) {
        key.p = kmalloc(map->key_size, GFP_USER | __GFP_NOWARN);
        if (!key.p)
            return -ENOMEM;
        if (_copy_from_user(key.p, ukey, map->key_size))
            return -EFAULT;
        return 0;
    }
    // A map without keys takes no key address; key.p then stays null.
    return ukey ? -EINVAL : 0;
}

bool is_maps_of_maps(u32 type) { return type == 12 || type == 13; }

} // namespace

// The value buffer must hold bpf_map_user_value_len bytes. Types with their own system lookup are
// sent to it; the rest go through the default case, which copies from the element itself.
int bpf_map_lookup_copy(bpf_map *map, const void *key, void *value, u64 flags)
{
    if (bpf_map_is_offloaded(map))
        return offload_map_lookup(map, const_cast<void *>(key), value);
    int r = 0;
    {
        run_guard guard;
        switch (map->map_type) {
        case 3:
        case 4:
        case 8:
        case 12:
            r = fd_array_sys_lookup(map, key, value);
            break;
        case 5:
        case 10:
            r = percpu_hash_sys_lookup(map, key, value);
            break;
        case 6:
            r = percpu_array_sys_lookup(map, key, value);
            break;
        case 21:
            r = percpu_cgroup_storage_sys_lookup(map, key, value);
            break;
        case 13:
            r = hash_of_maps_sys_lookup(map, key, value);
            break;
        case 20:
            r = reuseport_array_sys_lookup(map, key, value);
            break;
        case 26:
            r = bpf_struct_ops_map_sys_lookup(map, key, value);
            break;
        case 22:
        case 23:
            // These types have no key to look up, so a lookup peeks at an element instead.
            r = map->ops->map_peek ? map->ops->map_peek(map, value) : -ENOTSUPP;
            break;
        default: {
            // The read section covers the copy as well as the lookup, because ptr points into the
            // live element, which could otherwise be freed halfway through.
            rcu_read_lock();
            void *ptr = map->ops->map_lookup_sys ? map->ops->map_lookup_sys(map, key)
                                                 : map->ops->map_lookup ? map->ops->map_lookup(map, key)
                                                                        : ERR_PTR(-ENOTSUPP);
            // The lookup has three outcomes: an error pointer passes its code on, null means no
            // such key, and anything else is the element.
            if (IS_ERR(ptr)) {
                r = (int)PTR_ERR(ptr);
            } else if (!ptr) {
                r = -ENOENT;
            } else {
                if (flags & BPF_F_LOCK)
                    bpf_map_value_copy_locked(map, value, ptr, true);
                else
                    bpf_map_value_copy(map, value, ptr);
                // The copy skipped the lock word, so those 4 bytes of the buffer still hold old
                // heap contents; clearing them keeps these from reaching user space.
                if (bpf_map_has_lock(map))
                    memset(static_cast<u8 *>(value) + map->lock_offset, 0, 4);
            }
            rcu_read_unlock();
        }
        }
    }
    // Waits until running RCU readers are done. It stands after the guard's scope, so the run
    // count is not held up while waiting.
    if (is_maps_of_maps(map->map_type))
        synchronize_rcu();
    return r;
}

int bpf_map_update_dispatch(bpf_map *map, file *f, const void *key, const void *value, u64 flags)
{
    // The device's operations may sleep: no read-side section around them.
    if (bpf_map_is_offloaded(map))
        return offload_map_update(map, const_cast<void *>(key), const_cast<void *>(value), flags);
    int r;
    switch (map->map_type) {
    // The types that return straight from the switch run with neither the run count nor a read
    // section taken here.
    case 16:
    case 26:
        return map->ops->map_update(map, key, value, flags);
    case 20:
        return reuseport_array_sys_update(map, key, value, flags);
    case 3:
        return fd_array_sys_update(map, f, key, value, flags);
    case 4:
    case 8:
    case 12: {
        run_guard guard;
        // For these types the read section spans the whole update, and the guard's scope ends with
        // the case.
        rcu_read_lock();
        r = fd_array_sys_update(map, f, key, value, flags);
        rcu_read_unlock();
        break;
    }
    case 5:
    case 10: {
        run_guard guard;
        r = percpu_hash_sys_update(map, key, value, flags);
        break;
    }
    case 6: {
        run_guard guard;
        r = percpu_array_sys_update(map, key, value, flags);
        break;
    }
    case 21: {
        run_guard guard;
        r = percpu_cgroup_storage_sys_update(map, key, value, flags);
        break;
    }
    case 13: {
        run_guard guard;
        rcu_read_lock();
        r = hash_of_maps_sys_update(map, f, key, value, flags);
        rcu_read_unlock();
        break;
    }
    case 22:
    case 23: {
        run_guard guard;
        r = map->ops->map_push ? map->ops->map_push(map, value, flags) : -ENOTSUPP;
        break;
    }
    default: {
        run_guard guard;
        rcu_read_lock();
        r = map->ops->map_update ? map->ops->map_update(map, key, value, flags) : -ENOTSUPP;
        rcu_read_unlock();
    }
    }
    // On return, readers that could still be using the inner map this update replaced have
    // finished, so the caller may rely on the new one being in use.
    if (is_maps_of_maps(map->map_type))
        synchronize_rcu();
    return r;
}

long bpf_map_lookup_on(bpf_map *map, u32 fmode, const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    const u64 flags = bpf_attr_u64(attr, elem_flags);
    // Lookup knows one flag; any other bit is refused rather than ignored.
    if (flags & ~BPF_F_LOCK)
        return -EINVAL;
    if (!(fmode & fm_read))
        return -EPERM;
    // Holding the lock makes sense only if the value has one; without this test the locked copy
    // would use a negative offset.
    if ((flags & BPF_F_LOCK) && !bpf_map_has_lock(map))
        return -EINVAL;
    kbuf key, value;
    int r = copy_key(map, bpf_attr_uptr(attr, elem_key), key);
    if (r)
        return r;
    // Sizes both the kernel buffer and the copy to user space, so the user's buffer must have room
    // for all CPUs' slots on a per-CPU map.
    const u32 len = bpf_map_user_value_len(map);
    value.p = kmalloc(len, GFP_USER | __GFP_NOWARN);
    if (!value.p)
        return -ENOMEM;
    r = bpf_map_lookup_copy(map, key.p, value.p, flags);
    if (r)
        return r;
    if (_copy_to_user(bpf_attr_uptr(attr, elem_value), value.p, len))
        return -EFAULT;
    return 0;
}

long bpf_map_update_on(bpf_map *map, file *f, u32 fmode, const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    const u64 flags = bpf_attr_u64(attr, elem_flags);
    // Counted in before frozen is tested, so whoever sees frozen set and then writers at zero
    // knows that no update is still under way.
    writer_guard w(map);
    if (map->frozen || !(fmode & fm_write))
        return -EPERM;
    if ((flags & BPF_F_LOCK) && !bpf_map_has_lock(map))
        return -EINVAL;
    kbuf key, value;
    int r = copy_key(map, bpf_attr_uptr(attr, elem_key), key);
    if (r)
        return r;
    // A per-CPU update carries one rounded slot for each CPU, the same layout that lookup returns.
    const u32 len = bpf_map_is_percpu(map->map_type) ? bpf_round_up8(map->value_size) * BPF_NR_CPUS
                                                     : map->value_size;
    value.p = kmalloc(len, GFP_USER | __GFP_NOWARN);
    if (!value.p)
        return -ENOMEM;
    if (_copy_from_user(value.p, bpf_attr_uptr(attr, elem_value), len))
        return -EFAULT;
    return bpf_map_update_dispatch(map, f, key.p, value.p, flags);
}

long bpf_map_delete_on(bpf_map *map, u32 fmode, const bpf_cmd_attr *attr)
{
    // Same order as in update: count in first, then test frozen.
    writer_guard w(map);
    if (map->frozen || !(fmode & fm_write))
        return -EPERM;
    kbuf key;
    int r = copy_key(map, bpf_attr_uptr(attr, bpf_attr_off::elem_key), key);
    if (r)
        return r;
    if (!map->ops->map_delete)
        return -ENOTSUPP;
    // These deletes run outside the read section and the run count, as their updates do.
    if (map->map_type == 3 || map->map_type == 26 || bpf_map_is_offloaded(map))
        return map->ops->map_delete(map, key.p);
    {
        run_guard guard;
        rcu_read_lock();
        r = map->ops->map_delete(map, key.p);
        rcu_read_unlock();
    }
    if (is_maps_of_maps(map->map_type))
        synchronize_rcu();
    return r;
}

long bpf_map_next_key_on(bpf_map *map, u32 fmode, const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    if (!(fmode & fm_read))
        return -EPERM;
    kbuf key, next;
    const void __user *ukey = bpf_attr_uptr(attr, elem_key);
    // No address means no previous key: key.p stays null, and the map type starts at its first
    // key, as lpm_trie_next_key does. A key for a map without keys is an error.
    if (ukey) {
        if (!map->key_size)
            return -EINVAL;
        int r = copy_key(map, ukey, key);
        if (r)
            return r;
    }
    // The length is kept above zero so that a map without keys still gets a real buffer.
    next.p = kmalloc(map->key_size ? map->key_size : 1, GFP_USER | __GFP_NOWARN);
    if (!next.p)
        return -ENOMEM;
    if (!map->ops->map_next_key)
        return -ENOTSUPP;
    int r;
    if (bpf_map_is_offloaded(map)) {
        r = map->ops->map_next_key(map, key.p, next.p);
    } else {
        rcu_read_lock();
        r = map->ops->map_next_key(map, key.p, next.p);
        rcu_read_unlock();
    }
    if (r)
        return r;
    // For this command the value address in the record is where the next key goes.
    if (_copy_to_user(bpf_attr_uptr(attr, elem_value), next.p, map->key_size))
        return -EFAULT;
    return 0;
}

long bpf_map_lookup_and_delete_on(bpf_map *map, u32 fmode, const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    writer_guard w(map);
    // The element is both returned and removed, so the file must allow reading and writing.
    if (!(fmode & fm_read) || !(fmode & fm_write) || map->frozen)
        return -EPERM;
    kbuf key, value;
    int r = copy_key(map, bpf_attr_uptr(attr, elem_key), key);
    if (r)
        return r;
    value.p = kmalloc(map->value_size ? map->value_size : 1, GFP_USER | __GFP_NOWARN);
    if (!value.p)
        return -ENOMEM;
    // Limited to the two types that pop without a key, and then only if the type provides the
    // operation.
    if ((map->map_type != 22 && map->map_type != 23) || !map->ops->map_pop)
        return -ENOTSUPP;
    r = map->ops->map_pop(map, value.p);
    if (r)
        return r;
    if (_copy_to_user(bpf_attr_uptr(attr, elem_value), value.p, map->value_size))
        return -EFAULT;
    return 0;
}

long bpf_map_freeze_on(bpf_map *map)
{
    if (map->map_type == 26)
        return -ENOTSUPP;
    // bpf_map_file_mmap holds the same mutex, so no writable mapping can appear between the test
    // of writers and the setting of frozen.
    mutex_lock(&map->freeze_mutex);
    long r = 0;
    // Commands still changing elements and writable mappings both count as writers. Freezing a map
    // twice also gives -EBUSY, and nothing here ever clears frozen.
    if (bpf_map_writers_active(map))
        r = -EBUSY;
    else if (READ_ONCE(map->frozen))
        r = -EBUSY;
    else if (!bpf_capable())
        r = -EPERM;
    else
        WRITE_ONCE(map->frozen, true);
    mutex_unlock(&map->freeze_mutex);
    return r;
}

// Each command reads its descriptor from the start of the record and holds it in ref until the
// call expression has been evaluated. A bad descriptor returns the error from bpf_map_file_check.
#define MAP_CMD(name, call)                                                                 \
    long name(const bpf_cmd_attr *attr, unsigned)                                            \
    {                                                                                        \
        map_fd_ref ref(bpf_attr_u32(attr, 0));                                               \
        if (IS_ERR(ref.map))                                                                 \
            return PTR_ERR(ref.map);                                                         \
        return call;                                                                         \
    }

MAP_CMD(bpf_map_lookup_cmd, bpf_map_lookup_on(ref.map, ref.mode(), attr))
MAP_CMD(bpf_map_update_cmd, bpf_map_update_on(ref.map, ref.f(), ref.mode(), attr))
MAP_CMD(bpf_map_delete_cmd, bpf_map_delete_on(ref.map, ref.mode(), attr))
MAP_CMD(bpf_map_next_key_cmd, bpf_map_next_key_on(ref.map, ref.mode(), attr))
MAP_CMD(bpf_map_lookup_and_delete_cmd, bpf_map_lookup_and_delete_on(ref.map, ref.mode(), attr))
MAP_CMD(bpf_map_freeze_cmd, bpf_map_freeze_on(ref.map))

long bpf_map_batch_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr, int cmd)
{
    // The batch record keeps its descriptor at a different offset, so the macro does not fit here.
    map_fd_ref ref(bpf_attr_u32(attr, bpf_attr_off::batch_fd));
    if (IS_ERR(ref.map))
        return PTR_ERR(ref.map);
    return bpf_map_batch_on(ref.map, ref.f(), ref.mode(), attr, uattr, cmd);
}

long bpf_map_batch_on(bpf_map *map, file *f, u32 fmode, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr, int cmd)
{
    // Command 24 is the one that changes nothing, so it is not counted as a writer and works on a
    // frozen map.
    const bool writes = cmd != 24;
    if (writes)
        atomic64_inc(&map->writers);
    long r;
    // Command 25 reads and removes, so it has to pass both this test and the next.
    if ((cmd == 24 || cmd == 25) && !(fmode & fm_read)) {
        r = -EPERM;
    } else if (writes && (!(fmode & fm_write) || map->frozen)) {
        r = -EPERM;
    } else {
        const bpf_map_operations *o = map->ops;
        // A type without the chosen batch operation gives -ENOTSUPP.
        auto op = cmd == 24 ? o->map_lookup_batch
                : cmd == 25 ? o->map_lookup_and_delete_batch
                : cmd == 26 ? o->map_update_batch
                            : o->map_delete_batch;
        r = op ? op(map, f, attr, uattr) : -ENOTSUPP;
    }
    if (writes)
        atomic64_dec(&map->writers);
    return r;
}

// ---- the map file ----

static void bpf_map_vma_open(vm_area_struct *vma)
{
    // Runs when a mapping is duplicated or split, so that each copy that can be writable counts as
    // a writer of its own.
    bpf_map *map = static_cast<bpf_map *>(vma->vm_private_data);
    if (vma->vm_flags & VM_MAYWRITE)
        atomic64_inc(&map->writers);
}

static void bpf_map_vma_close(vm_area_struct *vma)
{
    // Tests the same flag as the open hook and the first mapping, so each count taken is given
    // back once.
    bpf_map *map = static_cast<bpf_map *>(vma->vm_private_data);
    if (vma->vm_flags & VM_MAYWRITE)
        atomic64_dec(&map->writers);
}

static constexpr vm_operations_struct bpf_map_vm_ops = {
    .open = bpf_map_vma_open,
    .close = bpf_map_vma_close,
};

static int bpf_map_file_mmap(file *f, vm_area_struct *vma)
{
    bpf_map *map = static_cast<bpf_map *>(f->private_data);
    // A mapping would show the lock word to user space and let it be overwritten, so values with a
    // lock cannot be mapped.
    if (!map->ops->map_mmap || bpf_map_has_lock(map))
        return -ENOTSUPP;
    // A private mapping would copy pages on write and lose sight of the map's contents.
    if (!(vma->vm_flags & VM_SHARED))
        return -EINVAL;
    // Held until the mapping is counted, so freeze cannot slip in between the frozen test and the
    // count.
    mutex_lock(&map->freeze_mutex);
    int r = 0;
    if (vma->vm_flags & VM_WRITE) {
        if (map->frozen)
            r = -EPERM;
        else if (map->map_flags & BPF_F_RDONLY_PROG)
            r = -EACCES;
    }
    if (!r) {
        vma->vm_ops = &bpf_map_vm_ops;
        vma->vm_private_data = map;
        vma->vm_flags &= ~VM_MAYEXEC;
        // Without this, a mapping made read-only could later be made writable through mprotect,
        // past the frozen test above and without being counted.
        if (!(vma->vm_flags & VM_WRITE))
            vma->vm_flags &= ~VM_MAYWRITE;
        r = map->ops->map_mmap(map, vma);
        // The first mapping is counted here, and only after map_mmap has succeeded, because a
        // failed one gets no close to undo it. Later copies are counted in the open hook.
        if (!r && (vma->vm_flags & VM_MAYWRITE))
            atomic64_inc(&map->writers);
    }
    mutex_unlock(&map->freeze_mutex);
    return r;
}

static unsigned int bpf_map_file_poll(file *f, poll_request *req)
{
    bpf_map *map = static_cast<bpf_map *>(f->private_data);
    if (map->ops->map_poll)
        return map->ops->map_poll(map, f, req);
    return 8;
}

static int bpf_map_file_release(inode *, file *f)
{
    bpf_map *map = static_cast<bpf_map *>(f->private_data);
    // The type's hook runs while the file's reference still holds the map; the put below may be
    // the last.
    if (map->ops->map_release)
        map->ops->map_release(map, f);
    bpf_map_put_user_ref(map);
    return 0;
}

static ssize_t bpf_map_file_read(file *, char *, size_t, loff_t *) { return -EINVAL; }
static ssize_t bpf_map_file_write(file *, const char *, size_t, loff_t *) { return -EINVAL; }

// Prints one "name: value" line per field. memlock is the charged pages in bytes, widened before
// the multiply, so 3 pages of 4096 show 12288.
void bpf_map_print_fdinfo(seq_file *m, file *f)
{
    const bpf_map *map = static_cast<const bpf_map *>(f->private_data);
    seq_printf(m,
               "map_type:\t%u\nkey_size:\t%u\nvalue_size:\t%u\nmax_entries:\t%u\nmap_flags:\t%#x\n"
               "memlock:\t%llu\nmap_id:\t%u\nfrozen:\t%u\n",
               map->map_type, map->key_size, map->value_size, map->max_entries, map->map_flags,
               (unsigned long long)map->charge.pages * PAGE_SIZE, map->id, (unsigned)READ_ONCE(map->frozen));
    if (map->map_type == 3) {
        const bpf_prog_array_owner &o = bpf_prog_array_aux(map)->owner;
        // A zero program type means no owner is recorded yet, so both owner lines are left out.
        if (o.owner_prog_type) {
            seq_printf(m, "owner_prog_type:\t%u\n", o.owner_prog_type);
            seq_printf(m, "owner_jited:\t%u\n", (unsigned)o.owner_jited);
        }
    }
}

// Besides serving the map file, the address of this table is what bpf_map_file_check uses to
// recognise one, so map descriptors must be created with this very object.
constexpr file_operations bpf_map_fops = {
    .read = bpf_map_file_read,
    .write = bpf_map_file_write,
    .poll = bpf_map_file_poll,
    .mmap = bpf_map_file_mmap,
    .release = bpf_map_file_release,
    .fdinfo_show = bpf_map_print_fdinfo,
};
