// User name spaces: the id maps every id crossing the user boundary goes
// through, their one-time writes from /proc, and the tree of name spaces.
#include <morvu/user_namespace.h>
#include <morvu/bug.h>
#include <morvu/ctype.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fs_struct.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/key.h>
#include <morvu/kstrtox.h>
#include <morvu/mm_util.h>
#include <morvu/mount.h>
#include <morvu/mutex.h>
#include <morvu/nsproxy.h>
#include <morvu/proc_fs.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/sort.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/workqueue.h>

// Translates user, group and project ids between a name space and the kernel, and manages the life
// of name spaces. The lower side of a map holds kernel ids, so a lookup takes one step however
// deep the nesting. A write from /proc is copied, parsed into a local map, checked, translated
// through the parent's map and published by storing nr_extents last. user_ns_create turns the
// credentials' reference on the old name space into the new one's parent reference, and the last
// put queues work that frees upwards through the tree.
static void user_ns_free_work(work_item *work);

// One extent maps ids 0 to 4294967294 to themselves; the last 32-bit value, 4294967295, stays
// unmapped.
constexpr userns_id_map IDENTITY_MAP = {1, {{{0, 0, 4294967295u}, {}, {}, {}, {}}}};

// The list heads and the semaphore point at fields of the record itself,
// which clang takes for a read of it during its own initialisation.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wuninitialized"
#endif
// The root of the tree. It is static and has no parent, so idmap_opener_check refuses writes to
// its maps and __put_user_ns refuses to free it.
constinit user_namespace init_user_ns = {
    .uid_map = IDENTITY_MAP,
    .gid_map = IDENTITY_MAP,
    .projid_map = IDENTITY_MAP,
    .count = {3},
    .parent = nullptr,
    .level = 0,
    .owner = GLOBAL_ROOT_UID,
    .group = GLOBAL_ROOT_GID,
    .ns = {0, &user_ns_proc_ops, 0xeffffffd},
    .flags = USERNS_SETGROUPS_ALLOWED,
    .parent_could_setfcap = false,
    .free_work = {},
    .ucounts = nullptr,
    .sysctls = nullptr,
    .sysctl_table = nullptr,
    .ucount_max = {},
    .keyring_name_list = LIST_HEAD_INIT(init_user_ns.keyring_name_list),
    .user_keyring_register = nullptr,
    .keyring_sem = RW_SEM_INITIALIZER(init_user_ns.keyring_sem),
};
#ifdef __clang__
#pragma clang diagnostic pop
#endif

// Reported by the munged conversions in place of an id that has no mapping.
constinit int overflowuid = 65534;
constinit int overflowgid = 65534;
constinit int fs_overflowuid = 65534;
constinit int fs_overflowgid = 65534;

// One lock for all name spaces. It serialises map writes with changes of USERNS_SETGROUPS_ALLOWED,
// so a gid map and a "deny" cannot be accepted at the same moment. Id lookups do not take it.
static constinit DEFINE_MUTEX(userns_map_lock);
static constinit kmem_cache *user_ns_cachep = nullptr;

user_namespace *get_user_ns(user_namespace *ns)
{
    if (ns)
        atomic_inc(&ns->count);
    return ns;
}

void put_user_ns(user_namespace *ns)
{
    if (ns && atomic_dec_and_test(&ns->count))
        __put_user_ns(ns);
}

// The free runs from a work item: the last put may come from a path that
// cannot sleep.
void __put_user_ns(user_namespace *ns)
{
    if (WARN_ON_ONCE(ns == &init_user_ns))
        return;
    queue_work(system_wq, &ns->free_work);
}

// Searches.

int idmap_extent_cmp(const void *k, const void *e)
{
    // Returns 0 only when the whole key range lies inside the extent. With an extent of 100 to
    // 109, a key of id 105 and count 10 ends at 114 and compares as 1, so a range that sticks out
    // is not found.
    const auto *key = static_cast<const idmap_key *>(k);
    const auto *el = static_cast<const userns_id_extent *>(e);
    const u32 start = key->lower ? el->lower_first : el->first;
    const u32 last = start + el->count - 1;
    const u32 key_last = key->id + key->count - 1;
    if (key->id < start)
        return -1;
    // start can exceed key_last here only if the key range wrapped past 32 bits.
    if (key->id > last)
        return start > key_last ? -1 : 1;
    if (start > key_last)
        return -1;
    return key_last > last ? 1 : 0;
}

// Readers take no lock: the count is read first and published last.
// One processor: the writer's stores reach this processor in order, so
// keeping the compiler from hoisting the extent loads is enough.
static u32 idmap_count(const userns_id_map *map)
{
    const u32 n = __atomic_load_n(&map->nr_extents, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_ACQUIRE);
    return n;
}

// The binary search of the sorted arrays, with the comparison above
// inlined: the generic search's call per probe costs more than the probe.
// One id: the extents are disjoint and sorted by their first id, so the
// last one starting at or below the id is the only one that can hold it.
template <bool lower>
static inline const userns_id_extent *idmap_search_one(const userns_id_extent *base, u32 n, u32 id)
{
    // n must be at least 1. With first ids 0, 10, 20, 30, 40, 50 and id 35, the first probe moves
    // base to 30, the next two see 40 and stay, and 30 is left as the only candidate.
    while (n > 1) {
        const u32 half = n / 2;
        if (id >= (lower ? base[half].lower_first : base[half].first))
            base += half;
        n -= half;
    }
    const u32 start = lower ? base->lower_first : base->first;
    // The unsigned difference checks both ends at once: for an extent starting at 100, id 99 gives
    // 4294967295, which is not below the count.
    return id - start < base->count ? base : nullptr;
}

// Looks for one extent that holds all count ids, ordering the range against each probe as
// idmap_extent_cmp does. The array must be sorted by the field that lower selects.
template <bool lower>
static const userns_id_extent *idmap_search(const userns_id_extent *arr, u32 n, u32 id, u32 count)
{
    const u32 key_last = id + count - 1;
    u32 lo = 0, hi = n;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        const userns_id_extent &e = arr[mid];
        const u32 start = lower ? e.lower_first : e.first;
        const u32 last = start + e.count - 1;
        int c;
        if (id < start)
            c = -1;
        else if (id > last)
            c = start > key_last ? -1 : 1;
        else if (start > key_last)
            c = -1;
        else
            c = key_last > last ? 1 : 0;
        if (c == 0)
            return &e;
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

// Translates a range as a whole. With 0 mapped to 100000 for 65536 ids, id 1000 and count 10 give
// 101000. A range across two extents gives INVALID_ID even if each of its ids is mapped, because
// the caller takes the result as one contiguous block.
u32 idmap_ns_range_to_kernel(const userns_id_map *map, u32 id, u32 count)
{
    const u32 n = idmap_count(map);
    const u32 last = id + count - 1;
    const userns_id_extent *hit = nullptr;
    if (n <= USERNS_INLINE_EXTENTS) {
        // Both ends inside the extent: offsets from its first id below its count.
        for (u32 i = 0; i < n; i++) {
            const userns_id_extent &e = map->extent[i];
            if (id - e.first < e.count && last - e.first < e.count) {
                hit = &e;
                break;
            }
        }
    } else {
        hit = idmap_search<false>(map->forward, n, id, count);
    }
    return hit ? hit->lower_first + (id - hit->first) : INVALID_ID;
}

// The opposite direction: larger maps are searched in the reverse array, which is sorted by
// lower_first. With 0 mapped to 100000, kernel id 101000 gives 1000.
u32 idmap_kernel_to_ns(const userns_id_map *map, u32 id)
{
    const u32 n = idmap_count(map);
    const userns_id_extent *hit = nullptr;
    if (n <= USERNS_INLINE_EXTENTS) {
        for (u32 i = 0; i < n; i++) {
            const userns_id_extent &e = map->extent[i];
            if (id - e.lower_first < e.count) {
                hit = &e;
                break;
            }
        }
    } else {
        hit = idmap_search_one<true>(map->reverse, n, id);
    }
    return hit ? hit->first + (id - hit->lower_first) : INVALID_ID;
}

// Returns null past the last extent, which also ends the /proc listing. In a published large map
// the order is by first id; in a map still being parsed it is the order of the input lines.
const userns_id_extent *idmap_extent_at(const userns_id_map *map, u32 i)
{
    const u32 n = idmap_count(map);
    if (i >= n)
        return nullptr;
    return n <= USERNS_INLINE_EXTENTS ? &map->extent[i] : &map->forward[i];
}

// A single id: one test per inline extent.
static inline u32 idmap_ns_to_kernel(const userns_id_map *map, u32 id)
{
    const u32 n = idmap_count(map);
    if (likely(n <= USERNS_INLINE_EXTENTS)) {
        // Without this test n - 1 would wrap below and the loop would run far past the inline
        // array.
        if (unlikely(!n))
            return INVALID_ID;
        const userns_id_extent *e = map->extent;
        // The first extent straight away (most maps have one); at most
        // four more in a plain counted loop, no unrolled copy.
        if (id - e->first < e->count)
            return e->lower_first + (id - e->first);
#pragma GCC unroll 1
        for (u32 left = n - 1; left; left--) {
            e++;
            if (id - e->first < e->count)
                return e->lower_first + (id - e->first);
        }
        return INVALID_ID;
    }
    const userns_id_extent *hit = idmap_search_one<false>(map->forward, n, id);
    return hit ? hit->lower_first + (id - hit->first) : INVALID_ID;
}

// An id without a mapping becomes INVALID_ID, so callers must test the result before using it as
// an owner or credential.
__unguarded kuid_t make_kuid(const user_namespace *ns, u32 uid) { return idmap_ns_to_kernel(&ns->uid_map, uid); }
__unguarded kgid_t make_kgid(const user_namespace *ns, u32 gid) { return idmap_ns_to_kernel(&ns->gid_map, gid); }
__unguarded u32 make_kprojid(const user_namespace *ns, u32 projid)
{
    return idmap_ns_to_kernel(&ns->projid_map, projid);
}
__unguarded u32 from_kuid(const user_namespace *ns, kuid_t uid) { return idmap_kernel_to_ns(&ns->uid_map, uid); }
__unguarded u32 from_kgid(const user_namespace *ns, kgid_t gid) { return idmap_kernel_to_ns(&ns->gid_map, gid); }
__unguarded u32 from_kprojid(const user_namespace *ns, u32 kprojid)
{
    return idmap_kernel_to_ns(&ns->projid_map, kprojid);
}

// For reporting ids, not for deciding access: the overflow id looks like an ordinary one, so the
// caller cannot tell that the mapping was absent. kuid_has_mapping uses the plain conversion for
// that reason.
u32 from_kuid_munged(const user_namespace *ns, kuid_t kuid)
{
    u32 uid = from_kuid(ns, kuid);
    return uid == INVALID_ID ? (u32)overflowuid : uid;
}

u32 from_kgid_munged(const user_namespace *ns, kgid_t kgid)
{
    u32 gid = from_kgid(ns, kgid);
    return gid == INVALID_ID ? (u32)overflowgid : gid;
}

// Project ids have no adjustable overflow value here, so the fallback is fixed.
u32 from_kprojid_munged(const user_namespace *ns, u32 kprojid)
{
    u32 projid = from_kprojid(ns, kprojid);
    return projid == INVALID_ID ? 65534u : projid;
}

bool kuid_has_mapping(const user_namespace *ns, kuid_t uid) { return from_kuid(ns, uid) != INVALID_ID; }
bool kgid_has_mapping(const user_namespace *ns, kgid_t gid) { return from_kgid(ns, gid) != INVALID_ID; }

// Needs both a written gid map and the flag. The lock makes the two reads see one state, not the
// middle of a map or setgroups write.
bool user_ns_setgroups_allowed(const user_namespace *ns)
{
    mutex_lock(&userns_map_lock);
    bool allowed = idmap_count(&ns->gid_map) && (ns->flags & USERNS_SETGROUPS_ALLOWED);
    mutex_unlock(&userns_map_lock);
    return allowed;
}

// A name space counts as its own ancestor. The level drops by one with each step up, so the walk
// can stop at the ancestor's level: from level 3 towards an ancestor at level 1, two steps decide
// the answer.
bool in_userns(const user_namespace *ancestor, const user_namespace *child)
{
    for (const user_namespace *ns = child; ns; ns = ns->parent) {
        if (ns == ancestor)
            return true;
        if (ns->level <= ancestor->level)
            return false;
    }
    return false;
}

bool user_ns_is_ancestor(const user_namespace *ancestor, const user_namespace *child)
{
    return in_userns(ancestor, child);
}

bool current_in_userns(const user_namespace *target) { return in_userns(target, current_user_ns()); }

// Parsing a map write.

void idmap_free_arrays(userns_id_map *map)
{
    // nr_extents tells which form the map has: forward and reverse are in use only above
    // USERNS_INLINE_EXTENTS. A null reverse is fine for kfree, so a map that fails before its
    // reverse copy exists can be freed here too.
    if (map->nr_extents > USERNS_INLINE_EXTENTS) {
        kfree(map->forward);
        kfree(map->reverse);
    }
    map->nr_extents = 0;
    map->forward = nullptr;
    map->reverse = nullptr;
}

// Reads a decimal id; a number past 32 bits is refused, not wrapped.
static bool idmap_read_number(char **pos, u32 *out)
{
    char *start = skip_spaces(*pos);
    char *end;
    unsigned long long v = simple_strtoull(start, &end, 10);
    if (end == start || v > 0xffffffffull)
        return false;
    *out = (u32)v;
    *pos = end;
    return true;
}

// Compares inclusive ends, so 0 to 9 and 10 to 19 do not overlap. Counts must be nonzero and
// ranges must not wrap, which idmap_parse checks before it gets here.
static bool idmap_ranges_overlap(u32 a, u32 b, u32 count_a, u32 count_b)
{
    const u32 a_last = a + count_a - 1;
    const u32 b_last = b + count_b - 1;
    return a <= b_last && b <= a_last;
}

// Both sides must stay disjoint: a shared first id would give one id two kernel ids, and a shared
// lower id would make the way back ambiguous.
static bool idmap_overlaps(const userns_id_map *map, const userns_id_extent &e)
{
    for (u32 i = 0; i < map->nr_extents; i++) {
        const userns_id_extent &o =
            map->nr_extents <= USERNS_INLINE_EXTENTS ? map->extent[i] : map->forward[i];
        if (idmap_ranges_overlap(o.first, e.first, o.count, e.count) ||
            idmap_ranges_overlap(o.lower_first, e.lower_first, o.count, e.count))
            return true;
    }
    return false;
}

static int idmap_store(userns_id_map *map, const userns_id_extent &e)
{
    if (map->nr_extents < USERNS_INLINE_EXTENTS) {
        map->extent[map->nr_extents++] = e;
        return 0;
    }
    // The first extent that no longer fits inline moves them all to an array of full size, so
    // later lines need no further allocation.
    if (map->nr_extents == USERNS_INLINE_EXTENTS) {
        auto *fwd = static_cast<userns_id_extent *>(
            kmalloc(USERNS_MAX_EXTENTS * sizeof(userns_id_extent), GFP_KERNEL));
        if (!fwd)
            return -ENOMEM;
        memcpy(fwd, map->extent, sizeof(map->extent));
        map->forward = fwd;
        map->reverse = nullptr;
    }
    map->forward[map->nr_extents++] = e;
    return 0;
}

// Expects three decimal numbers separated by white space: "0 100000 65536" gives first 0,
// lower_first 100000 and count 65536. Trailing blanks pass, other trailing text does not.
static int idmap_parse_line(char *line, userns_id_extent *e)
{
    char *pos = line;
    if (!idmap_read_number(&pos, &e->first) || !isspace(*pos))
        return -EINVAL;
    if (!idmap_read_number(&pos, &e->lower_first) || !isspace(*pos))
        return -EINVAL;
    if (!idmap_read_number(&pos, &e->count) || (*pos && !isspace(*pos)))
        return -EINVAL;
    if (*skip_spaces(pos))
        return -EINVAL;
    return 0;
}

// Cuts text into lines in place, so the caller must pass a writable, terminated copy. The map must
// start out empty; on an error it is emptied again, arrays included.
int idmap_parse(char *text, userns_id_map *map)
{
    int err = 0;
    char *next;
    for (char *line = text; line; line = next) {
        next = strchr(line, '\n');
        if (next) {
            *next++ = '\0';
            // A newline at the very end does not start another, empty line.
            if (!*next)
                next = nullptr;
        }
        userns_id_extent e;
        err = idmap_parse_line(line, &e);
        if (err)
            break;
        err = -EINVAL;
        if (e.first == INVALID_ID || e.lower_first == INVALID_ID)
            break;
        // Refuses a zero count and a range that wraps: 4294967290 with count 10 sums to 4, which
        // is not above the start.
        if (e.first + e.count <= e.first || e.lower_first + e.count <= e.lower_first)
            break;
        if (idmap_overlaps(map, e))
            break;
        // This line would take the last slot while another one follows, so the write is refused
        // before idmap_store could pass the end of the array.
        if (map->nr_extents == USERNS_MAX_EXTENTS - 1 && next)
            break;
        err = idmap_store(map, e);
        if (err)
            break;
    }
    if (!err && !map->nr_extents)
        err = -EINVAL;
    if (err)
        idmap_free_arrays(map);
    return err;
}

static int idmap_sort_by_first(const void *a, const void *b)
{
    const u32 x = static_cast<const userns_id_extent *>(a)->first;
    const u32 y = static_cast<const userns_id_extent *>(b)->first;
    // Compared rather than subtracted, because the difference of two 32-bit ids does not fit an
    // int.
    return x < y ? -1 : x > y;
}

static int idmap_sort_by_lower(const void *a, const void *b)
{
    const u32 x = static_cast<const userns_id_extent *>(a)->lower_first;
    const u32 y = static_cast<const userns_id_extent *>(b)->lower_first;
    return x < y ? -1 : x > y;
}

// The writer.

static userns_id_map *idmap_of(user_namespace *ns, idmap_kind kind)
{
    return kind == IDMAP_UID ? &ns->uid_map : kind == IDMAP_GID ? &ns->gid_map : &ns->projid_map;
}

// Project ids yield -1, which fails cap_valid and so skips the capability tests in the writer.
static int idmap_cap_of(idmap_kind kind) { return kind == IDMAP_UID ? CAP_SETUID : kind == IDMAP_GID ? CAP_SETGID : -1; }

// Judges the credentials the file was opened with, not those of the task now writing: the opener
// must belong to the name space or to its direct parent.
static int idmap_opener_check(const file *f, const user_namespace *ns)
{
    if (!ns->parent)
        return -EPERM;
    const user_namespace *opener = f->f_creds->user_ns;
    if (opener != ns && opener != ns->parent)
        return -EPERM;
    return 0;
}

// Runs before the lower ids are translated, so lower_first is still an id of the parent name space
// here.
static bool idmap_write_allowed(file *f, user_namespace *ns, idmap_kind kind, const userns_id_map *map, int cap)
{
    user_namespace *parent = ns->parent;
    const credentials *c = f->f_creds;
    if (kind == IDMAP_UID) {
        for (u32 i = 0; i < map->nr_extents; i++) {
            // Mapping the parent's id 0 needs CAP_SETFCAP there. An opener already inside ns holds
            // a full capability set of its own, so what counts is whether the creator had that
            // capability, as recorded in parent_could_setfcap.
            if (idmap_extent_at(map, i)->lower_first != 0)
                continue;
            bool may = c->user_ns == ns ? ns->parent_could_setfcap : file_ns_capable(f, parent, CAP_SETFCAP);
            if (!may)
                return false;
            break;
        }
    }
    // The owner may map exactly one id, its own, without privilege in the parent. For a gid,
    // setgroups must have been denied first, since dropping a group could otherwise gain access to
    // files that shut that group out.
    if (map->nr_extents == 1 && map->extent[0].count == 1 && ns->owner == c->euid) {
        const u32 lower = map->extent[0].lower_first;
        if (kind == IDMAP_UID && make_kuid(parent, lower) == c->euid)
            return true;
        if (kind == IDMAP_GID && !(ns->flags & USERNS_SETGROUPS_ALLOWED) && make_kgid(parent, lower) == c->egid)
            return true;
    }
    if (!cap_valid(cap))
        return true;
    // Both the writing task and the opener need the capability, so receiving an open descriptor
    // from elsewhere is not enough.
    return ns_capable(parent, cap) && file_ns_capable(f, parent, cap);
}

static ssize_t idmap_write_locked(file *f, user_namespace *ns, idmap_kind kind, char *text, size_t len, loff_t *pos)
{
    userns_id_map *target = idmap_of(ns, kind);
    const userns_id_map *parent_map = idmap_of(ns->parent, kind);
    const int cap = idmap_cap_of(kind);
    // A map is written once. Changing it later would alter the meaning of ids already in use, and
    // lookups without a lock rely on published extents staying put.
    if (target->nr_extents)
        return -EPERM;
    if (cap_valid(cap) && !file_ns_capable(f, ns, CAP_SYS_ADMIN))
        return -EPERM;
    userns_id_map map = {};
    int err = idmap_parse(text, &map);
    if (err)
        return err;
    err = -EPERM;
    if (!idmap_write_allowed(f, ns, kind, &map, cap))
        goto fail;
    for (u32 i = 0; i < map.nr_extents; i++) {
        userns_id_extent *e = const_cast<userns_id_extent *>(idmap_extent_at(&map, i));
        // Turns parent ids into kernel ids. If the parent maps 0 to 100000 for 65536 ids, the line
        // "0 1000 10" gets lower_first 101000. Each extent has to fit inside a single extent of
        // the parent, or the whole write fails with -EPERM.
        u32 lower = idmap_ns_range_to_kernel(parent_map, e->lower_first, e->count);
        if (lower == INVALID_ID)
            goto fail;
        e->lower_first = lower;
    }
    if (map.nr_extents <= USERNS_INLINE_EXTENTS) {
        memcpy(target->extent, map.extent, sizeof(map.extent));
    } else {
        // Sorting waits until after the translation, which can change the order of the lower ids.
        // One copy is ordered for each lookup direction.
        sort(map.forward, map.nr_extents, sizeof(userns_id_extent), idmap_sort_by_first, nullptr);
        map.reverse = static_cast<userns_id_extent *>(
            kmemdup(map.forward, map.nr_extents * sizeof(userns_id_extent), GFP_KERNEL));
        err = -ENOMEM;
        if (!map.reverse)
            goto fail;
        sort(map.reverse, map.nr_extents, sizeof(userns_id_extent), idmap_sort_by_lower, nullptr);
        // Nothing can fail from here on, so the arrays now belong to target and the fail path will
        // not free them.
        target->forward = map.forward;
        target->reverse = map.reverse;
    }
    // Stored last, with release order, to match idmap_count: until then lookups see 0 extents and
    // treat every id as unmapped.
    __atomic_store_n(&target->nr_extents, map.nr_extents, __ATOMIC_RELEASE);
    *pos = (loff_t)len;
    return (ssize_t)len;
fail:
    idmap_free_arrays(&map);
    return err;
}

static int idmap_precheck(const file *f, const user_namespace *ns, size_t len, loff_t pos)
{
    int err = idmap_opener_check(f, ns);
    if (err)
        return err;
    // A map has to arrive in a single write from offset 0, because a second write would meet a map
    // that is already set. The limit also bounds the allocations that follow.
    if (pos != 0 || len >= 4096)
        return -EINVAL;
    return 0;
}

ssize_t idmap_file_write(file *f, user_namespace *ns, idmap_kind kind, const char *text, size_t len, loff_t *pos)
{
    int err = idmap_precheck(f, ns, len, *pos);
    if (err)
        return err;
    // The parser writes terminators into the text, so it works on a private copy with one extra
    // byte for the final one.
    char *copy = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!copy)
        return -ENOMEM;
    memcpy(copy, text, len);
    copy[len] = '\0';
    mutex_lock(&userns_map_lock);
    ssize_t ret = idmap_write_locked(f, ns, kind, copy, len, pos);
    mutex_unlock(&userns_map_lock);
    kfree(copy);
    return ret;
}

// Accepts "allow" or "deny" with trailing blanks. The change goes one way: after "deny", a later
// "allow" gets -EPERM, while "allow" on a name space that still permits it succeeds without
// changing anything.
ssize_t setgroups_file_write(user_namespace *ns, const char *text, size_t len, loff_t *pos)
{
    // At most 7 bytes, which leaves room in buf for the terminator.
    if (*pos != 0 || len >= 8)
        return -EINVAL;
    char buf[8];
    memcpy(buf, text, len);
    buf[len] = '\0';
    bool allow;
    const char *rest;
    if (!strncmp(buf, "allow", 5)) {
        allow = true;
        rest = buf + 5;
    } else if (!strncmp(buf, "deny", 4)) {
        allow = false;
        rest = buf + 4;
    } else {
        return -EINVAL;
    }
    // strncmp matched only a prefix, so "allowed" is refused here.
    if (*skip_spaces(rest))
        return -EINVAL;
    ssize_t ret = (ssize_t)len;
    mutex_lock(&userns_map_lock);
    if (allow) {
        if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
            ret = -EPERM;
    } else if (ns->gid_map.nr_extents) {
        // Once a gid map exists, setgroups may already have been used, so it is too late to deny
        // it.
        ret = -EPERM;
    } else {
        ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
    }
    mutex_unlock(&userns_map_lock);
    if (ret > 0)
        *pos = (loff_t)len;
    return ret;
}

// The /proc files.

namespace {

user_namespace *seq_user_ns(seq_file *m) { return static_cast<user_namespace *>(m->private_data); }

// The file position is the index of an extent, and null ends the listing.
void *idmap_seq_start_of(seq_file *m, loff_t *ppos, idmap_kind kind)
{
    if (*ppos < 0)
        return nullptr;
    return const_cast<userns_id_extent *>(idmap_extent_at(idmap_of(seq_user_ns(m), kind), (u32)*ppos));
}
void *uid_map_seq_start(seq_file *m, loff_t *ppos) { return idmap_seq_start_of(m, ppos, IDMAP_UID); }
void *gid_map_seq_start(seq_file *m, loff_t *ppos) { return idmap_seq_start_of(m, ppos, IDMAP_GID); }
void *projid_map_seq_start(seq_file *m, loff_t *ppos) { return idmap_seq_start_of(m, ppos, IDMAP_PROJID); }

void *idmap_seq_next(seq_file *m, void *, loff_t *ppos, idmap_kind kind)
{
    // The position moves on even at the end, so that a following read starts past the last extent
    // instead of repeating it.
    ++*ppos;
    return idmap_seq_start_of(m, ppos, kind);
}
void *uid_map_seq_next(seq_file *m, void *v, loff_t *ppos) { return idmap_seq_next(m, v, ppos, IDMAP_UID); }
void *gid_map_seq_next(seq_file *m, void *v, loff_t *ppos) { return idmap_seq_next(m, v, ppos, IDMAP_GID); }
void *projid_map_seq_next(seq_file *m, void *v, loff_t *ppos) { return idmap_seq_next(m, v, ppos, IDMAP_PROJID); }
void idmap_seq_stop(seq_file *, void *) {}

int idmap_seq_show(seq_file *m, void *v, idmap_kind kind)
{
    const auto *e = static_cast<const userns_id_extent *>(v);
    user_namespace *ns = seq_user_ns(m);
    // Lower ids are shown as the opener's name space sees them. An opener inside ns gets the
    // parent's view, since there the lower side is what was written: kernel id 101000 reads as
    // 1000 if the parent maps 0 to 100000.
    const user_namespace *view = m->file ? m->file->f_creds->user_ns : current_user_ns();
    if (view == ns && ns->parent)
        view = ns->parent;
    const u32 lower = idmap_kernel_to_ns(idmap_of(const_cast<user_namespace *>(view), kind), e->lower_first);
    seq_printf(m, "%10u %10u %10u\n", e->first, lower, e->count);
    return 0;
}
int uid_map_seq_show(seq_file *m, void *v) { return idmap_seq_show(m, v, IDMAP_UID); }
int gid_map_seq_show(seq_file *m, void *v) { return idmap_seq_show(m, v, IDMAP_GID); }
int projid_map_seq_show(seq_file *m, void *v) { return idmap_seq_show(m, v, IDMAP_PROJID); }

ssize_t proc_map_write(kiocb *iocb, iov_iter *from, idmap_kind kind)
{
    file *f = iocb->ki_filp;
    auto *m = static_cast<seq_file *>(f->private_data);
    user_namespace *ns = seq_user_ns(m);
    const size_t len = iov_iter_count(from);
    // Checked before the allocation so that len is bounded; idmap_file_write repeats the check for
    // callers that come to it directly.
    int err = idmap_precheck(f, ns, len, iocb->ki_pos);
    if (err)
        return err;
    char *text = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    ssize_t ret = -EFAULT;
    if (_copy_from_iter_full(text, len, from))
        ret = idmap_file_write(f, ns, kind, text, len, &iocb->ki_pos);
    kfree(text);
    return ret;
}

} // namespace

// Filled by position, in the order start, stop, next, show.
const seq_operations user_ns_uid_map_seq_ops = {uid_map_seq_start, idmap_seq_stop, uid_map_seq_next,
                                                uid_map_seq_show};
const seq_operations user_ns_gid_map_seq_ops = {gid_map_seq_start, idmap_seq_stop, gid_map_seq_next,
                                                gid_map_seq_show};
const seq_operations user_ns_projid_map_seq_ops = {projid_map_seq_start, idmap_seq_stop, projid_map_seq_next,
                                                   projid_map_seq_show};

ssize_t user_ns_uid_map_write(kiocb *iocb, iov_iter *from) { return proc_map_write(iocb, from, IDMAP_UID); }
ssize_t user_ns_gid_map_write(kiocb *iocb, iov_iter *from) { return proc_map_write(iocb, from, IDMAP_GID); }
ssize_t user_ns_projid_map_write(kiocb *iocb, iov_iter *from) { return proc_map_write(iocb, from, IDMAP_PROJID); }

int user_ns_setgroups_show(seq_file *m, void *)
{
    const user_namespace *ns = seq_user_ns(m);
    seq_printf(m, "%s\n", (READ_ONCE(ns->flags) & USERNS_SETGROUPS_ALLOWED) ? "allow" : "deny");
    return 0;
}

ssize_t user_ns_setgroups_write(kiocb *iocb, iov_iter *from)
{
    auto *m = static_cast<seq_file *>(iocb->ki_filp->private_data);
    const size_t len = iov_iter_count(from);
    // The length has to be checked before the copy into the 8-byte buffer.
    if (iocb->ki_pos != 0 || len >= 8)
        return -EINVAL;
    char buf[8];
    if (!_copy_from_iter_full(buf, len, from))
        return -EFAULT;
    return setgroups_file_write(seq_user_ns(m), buf, len, &iocb->ki_pos);
}

// Creation and release.

void cred_set_user_ns(credentials *c, user_namespace *ns)
{
    // The full sets apply within ns, because user_ns changes along with them. No reference is
    // counted here: the caller supplies the one for ns and must already have dealt with the one
    // for the old name space.
    c->securebits = 0;
    c->cap_inheritable = CAP_EMPTY_SET;
    c->cap_ambient = CAP_EMPTY_SET;
    c->cap_permitted = CAP_FULL_SET;
    c->cap_effective = CAP_FULL_SET;
    c->cap_bset = CAP_FULL_SET;
    key_put(c->request_key_auth);
    c->request_key_auth = nullptr;
    c->user_ns = ns;
}

// On success c points at the new name space, whose single reference it owns. On failure c keeps
// its old name space, and each label undoes one step in reverse order.
int user_ns_create(credentials *c)
{
    user_namespace *parent = c->user_ns;
    // A parent at level 32 is still accepted, so the deepest name space has level 33. This bounds
    // the walks up the tree.
    if (parent->level > 32)
        return -ENOSPC;
    ucount_entry *uc = ucount_charge(parent, c->euid, UCOUNT_USER_NAMESPACES);
    if (!uc)
        return -ENOSPC;
    int err = -EPERM;
    user_namespace *ns = nullptr;
    if (caller_root_changed())
        goto uncharge;
    // The creator becomes owner and group of the new name space, so both ids must have a mapping
    // in the parent.
    if (from_kuid(parent, c->euid) == INVALID_ID || from_kgid(parent, c->egid) == INVALID_ID)
        goto uncharge;
    err = -ENOMEM;
    ns = static_cast<user_namespace *>(kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL));
    if (!ns)
        goto uncharge;
    // Has to be read before cred_set_user_ns raises the effective set to full, or it would be true
    // for everyone.
    ns->parent_could_setfcap = cap_raised(c->cap_effective, CAP_SETFCAP);
    err = proc_inum_alloc(&ns->ns.inum);
    if (err)
        goto free;
    ns->ns.ops = &user_ns_proc_ops;
    atomic_set(&ns->count, 1);
    // No get_user_ns here: the reference that c held on the parent passes to the new name space.
    ns->parent = parent;
    ns->level = parent->level + 1;
    ns->owner = c->euid;
    ns->group = c->egid;
    INIT_WORK(&ns->free_work, user_ns_free_work);
    INIT_LIST_HEAD(&ns->keyring_name_list);
    init_rwsem(&ns->keyring_sem);
    for (int &limit : ns->ucount_max)
        limit = 0x7fffffff;
    ns->ucounts = uc;
    mutex_lock(&userns_map_lock);
    // Inherited under the lock, so that a "deny" in the parent carries over to name spaces created
    // after it.
    ns->flags = parent->flags;
    mutex_unlock(&userns_map_lock);
    err = -ENOMEM;
    if (!userns_sysctls_setup(ns))
        goto inum;
    cred_set_user_ns(c, ns);
    return 0;
inum:
    proc_inum_free(ns->ns.inum);
free:
    kmem_cache_free(user_ns_cachep, ns);
uncharge:
    ucount_uncharge(uc, UCOUNT_USER_NAMESPACES);
    return err;
}

// Writes *new_cred only when a name space was created, so the caller should set it to null
// beforehand.
int user_ns_unshare(unsigned long flags, credentials **new_cred)
{
    if (!(flags & CLONE_NEWUSER))
        return 0;
    credentials *c = prepare_creds();
    if (!c)
        return -ENOMEM;
    int err = user_ns_create(c);
    if (err) {
        put_cred(c);
        return err;
    }
    *new_cred = c;
    return 0;
}

static void user_ns_free_work(work_item *work)
{
    user_namespace *ns = container_of(work, user_namespace, free_work);
    do {
        // The parent and the charge are read first, because ns is gone by the time they are
        // needed.
        user_namespace *parent = ns->parent;
        ucount_entry *uc = ns->ucounts;
        key_user_ns_release(ns);
        idmap_free_arrays(&ns->uid_map);
        idmap_free_arrays(&ns->gid_map);
        idmap_free_arrays(&ns->projid_map);
        userns_sysctls_teardown(ns);
        proc_inum_free(ns->ns.inum);
        kmem_cache_free(user_ns_cachep, ns);
        ucount_uncharge(uc, UCOUNT_USER_NAMESPACES);
        ns = parent;
    } while (atomic_dec_and_test(&ns->count) && !WARN_ON_ONCE(ns == &init_user_ns));
}

int user_ns_install(nsset_stage *set, user_namespace *ns)
{
    task_struct *curr = get_current();
    if (ns == current_user_ns())
        return -EINVAL;
    // Threads sharing one process must not end up in different user name spaces, so only a
    // single-threaded caller may move.
    if (curr->signal->nr_threads > 1)
        return -EINVAL;
    // A shared fs record would let a task outside the name space change the root or working
    // directory of one that has full capabilities inside it.
    if (curr->fs && curr->fs->users > 1)
        return -EINVAL;
    if (!ns_capable(ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (!(set->flags & CLONE_NEWUSER) || !set->cred)
        return -EINVAL;
    // Only the staged credentials change: their old reference is dropped and a new one on ns takes
    // its place.
    put_user_ns(set->cred->user_ns);
    cred_set_user_ns(set->cred, get_user_ns(ns));
    return 0;
}

// The kind record for the name-space files.

namespace {

user_namespace *to_user_ns(ns_identity *ns) { return container_of(ns, user_namespace, ns); }

// The RCU section keeps the credentials in place until the name space has its own reference.
// Returns null for a task without credentials; otherwise the caller must release the result
// through the put operation.
ns_identity *user_ns_of_task_get(task_struct *t)
{
    rcu_read_lock();
    user_namespace *ns = t->real_cred ? get_user_ns(task_cred(t)->user_ns) : nullptr;
    rcu_read_unlock();
    return ns ? &ns->ns : nullptr;
}

void user_ns_put_common(ns_identity *ns) { put_user_ns(to_user_ns(ns)); }

int user_ns_install_common(void *set, ns_identity *ns)
{
    return user_ns_install(static_cast<nsset_stage *>(set), to_user_ns(ns));
}

user_namespace *user_ns_owner_of(ns_identity *ns) { return to_user_ns(ns)->parent; }

// The owner, when the caller's name space lies at or below it.
ns_identity *user_ns_owner_visible(ns_identity *ns)
{
    user_namespace *owner = user_ns_owner_of(ns);
    const user_namespace *mine = current_user_ns();
    // Climbs from the owner towards the root, so it succeeds when the caller's name space is the
    // owner or one of its ancestors. The result carries a reference. The initial name space has no
    // owner and gives -EPERM.
    for (user_namespace *p = owner; p; p = p->parent) {
        if (p == mine)
            return &get_user_ns(owner)->ns;
    }
    return ERR_PTR<ns_identity>(-EPERM);
}

} // namespace

// The owner entry returns a bare pointer without a reference, while the parent entry returns a
// counted one or an error pointer.
constinit const ns_operations user_ns_proc_ops = {
    .name = "user",
    .type = 0x10000000,
    .get = user_ns_of_task_get,
    .put = user_ns_put_common,
    .install = user_ns_install_common,
    .owner = user_ns_owner_of,
    .parent = user_ns_owner_visible,
};

// SLAB_PANIC stops the system if the cache cannot be created, so the result needs no check.
int user_ns_cache_init()
{
    user_ns_cachep = kmem_cache_create("user_namespace", sizeof(user_namespace), 0, SLAB_PANIC, nullptr);
    return 0;
}
subsys_startup_call(user_ns_cache_init);
