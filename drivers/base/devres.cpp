// Managed device resources. Every list change and search holds the
// device's devres lock with interrupts masked, so any context may call in;
// releases, copies and frees run after the lock is dropped.
#include <morvu/devres.h>
#include <morvu/device.h>
#include <morvu/slab.h>
#include <morvu/percpu.h>
#include <morvu/page_alloc.h>
#include <morvu/mm_util.h>
#include <morvu/task_mm.h>
#include <morvu/extable.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>

namespace {
// Header shared by records and group markers. The release pointer doubles as the type: searches
// compare it, and two reserved functions mark the ends of groups.
struct devres_node {
    list_head entry;
    dr_release_t release;
};

// Header and payload in one allocation. Users of the devres calls hold the payload pointer;
// node_of and payload_of convert between the two, which needs node to stay the first member.
struct devres {
    devres_node node;
    // Payloads may hold 64-bit values.
    alignas(8) u8 data[];
};
static_assert(offsetof(devres, data) % 8 == 0, "devres payloads start at an 8-byte boundary");
// Three 4-byte pointers make 12 bytes, which the payload's alignment pads to 16.
static_assert(sizeof(void *) != 4 || offsetof(devres, data) == 16, "devres header is 16 bytes");

// The two markers bracket the group's records in the device's list. An empty node[1].entry means
// the group is still open.
struct devres_group {
    devres_node node[2]; // opening and closing markers
    void *id;
    // Scratch count for remove_nodes, meaningful only within one call.
    int color;
};

// Empty because the address alone matters: release_nodes frees a marker's group without calling
// release.
void devres_group_open_marker(device *, void *) {}
void devres_group_close_marker(device *, void *) {}

// Needs a payload pointer; ZERO_SIZE_PTR or a constant string has no header in front of it.
devres_node *node_of(void *res)
{
    return reinterpret_cast<devres_node *>(static_cast<u8 *>(res) - offsetof(devres, data));
}

void *payload_of(devres_node *node) { return reinterpret_cast<devres *>(node)->data; }

// Fails if header plus size wraps around, which would otherwise give a block far too small.
bool check_dr_size(size_t size, size_t *tot)
{
    return !__builtin_add_overflow(sizeof(devres), size, tot);
}

// The new record is on no list, and its entry points to itself; add_dr and devres_free test for
// that.
__always_inline devres *alloc_dr(dr_release_t release, size_t size, gfp_t gfp)
{
    size_t tot;
    if (!check_dr_size(size, &tot))
        return nullptr;
    auto *dr = static_cast<devres *>(kmalloc(tot, gfp));
    if (!dr)
        return nullptr;
    // The caller decides whether the payload is zeroed; the header's fields
    // are all set here.
    INIT_LIST_HEAD(&dr->node.entry);
    dr->node.release = release;
    return dr;
}

void add_dr(device *dev, devres_node *node)
{
    BUG_ON(!list_empty(&node->entry));
    list_add_tail(&node->entry, &dev->devres_head);
}

// The new record takes over the old one's position, so the release order does not change.
void replace_dr(devres_node *old, devres_node *node)
{
    BUG_ON(!list_empty(&node->entry));
    list_replace_init(&old->entry, &node->entry);
}

bool is_group_marker(const devres_node *node)
{
    return node->release == devres_group_open_marker || node->release == devres_group_close_marker;
}

devres_group *node_to_group(devres_node *node)
{
    if (node->release == devres_group_open_marker)
        return container_of(node, devres_group, node[0]);
    if (node->release == devres_group_close_marker)
        return container_of(node, devres_group, node[1]);
    return nullptr;
}

// Newest first.
devres *find_dr(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    for (list_head *pos = dev->devres_head.prev; pos != &dev->devres_head; pos = pos->prev) {
        devres_node *node = container_of(pos, devres_node, entry);
        if (node->release != release)
            continue;
        // match runs with the lock held and must not sleep. Without a match, the newest record
        // with this release is taken.
        if (match && !match(dev, payload_of(node), match_data))
            continue;
        return reinterpret_cast<devres *>(node);
    }
    return nullptr;
}

devres_group *find_group(device *dev, void *id)
{
    for (list_head *pos = dev->devres_head.prev; pos != &dev->devres_head; pos = pos->prev) {
        devres_node *node = container_of(pos, devres_node, entry);
        if (node->release != devres_group_open_marker)
            continue;
        devres_group *grp = container_of(node, devres_group, node[0]);
        // Without an id, the newest open group is meant; with one, closed groups are found as
        // well.
        if (id ? grp->id == id : list_empty(&grp->node[1].entry))
            return grp;
    }
    return nullptr;
}

// Moves the records of [first, end) and the groups wholly inside it to
// todo; lock held. Returns the count of ordinary records.
int remove_nodes(list_head *first, list_head *end, list_head *todo)
{
    int cnt = 0, nr_groups = 0;
    list_head *cur = first;
    while (cur != end) {
        devres_node *node = container_of(cur, devres_node, entry);
        cur = cur->next;
        if (devres_group *grp = node_to_group(node)) {
            grp->color = 0;
            nr_groups++;
        } else {
            // The second pass starts from first, so it must not stay on an entry that has left the
            // list.
            if (first == &node->entry)
                first = cur;
            list_move_tail(&node->entry, todo);
            cnt++;
        }
    }
    if (!nr_groups)
        return cnt;
    // Only markers are left now, and a group goes when its color reaches 2. In A( x B( y A) z B),
    // releasing A covers the stretch up to A): x and y are taken, A counts 2 and goes, B counts 1
    // and stays around z.
    cur = first;
    while (cur != end) {
        devres_node *node = container_of(cur, devres_node, entry);
        cur = cur->next;
        devres_group *grp = node_to_group(node);
        BUG_ON(!grp || list_empty(&grp->node[0].entry));
        grp->color++;
        // An open group has no closing marker to meet, so its opening marker counts for both.
        if (list_empty(&grp->node[1].entry))
            grp->color++;
        BUG_ON(grp->color <= 0 || grp->color > 2);
        if (grp->color == 2) {
            // Both markers inside the stretch: the whole group goes.
            list_move_tail(&grp->node[0].entry, todo);
            list_del_init(&grp->node[1].entry);
        }
    }
    return cnt;
}

// Newest first: the to-do list is walked from its end.
void release_nodes(device *dev, list_head *todo)
{
    while (!list_empty(todo)) {
        devres_node *node = container_of(todo->prev, devres_node, entry);
        list_del(&node->entry);
        if (is_group_marker(node)) {
            kfree(node_to_group(node));
            continue;
        }
        node->release(dev, payload_of(node));
        kfree(node);
    }
}

// The memory lies inside the record, which release_nodes frees itself; this function serves as the
// tag of such records.
void devm_kmalloc_noop_release(device *, void *) {}

int devm_kmalloc_match(device *, void *res, void *data) { return res == data; }

struct action_devres {
    void *data;
    void (*action)(void *);
};

void devm_action_run(device *, void *res)
{
    auto *dr = static_cast<action_devres *>(res);
    dr->action(dr->data);
}

int devm_action_match(device *, void *res, void *p)
{
    auto *dr = static_cast<action_devres *>(res), *match = static_cast<action_devres *>(p);
    return dr->action == match->action && dr->data == match->data;
}

// The order is stored because devm_free_pages is given the address alone.
struct pages_devres {
    unsigned long addr;
    unsigned int order;
};

void devm_pages_free(device *, void *res)
{
    auto *dr = static_cast<pages_devres *>(res);
    free_pages(dr->addr, dr->order);
}

int devm_pages_match(device *, void *res, void *p)
{
    return static_cast<pages_devres *>(res)->addr == static_cast<pages_devres *>(p)->addr;
}

void devm_percpu_free(device *, void *res) { free_percpu(*static_cast<void **>(res)); }

int devm_percpu_match(device *, void *res, void *p) { return *static_cast<void **>(res) == p; }

bool in_rodata(const void *p) { return is_kernel_rodata(reinterpret_cast<unsigned long>(p)); }
} // namespace

// Returns a zeroed payload that belongs to the caller until devres_add, or until devres_free if it
// is never added.
void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int)
{
    devres *dr = alloc_dr(release, size, gfp | __GFP_ZERO);
    return dr ? dr->data : nullptr;
}

void devres_free(void *res)
{
    if (!res)
        return;
    devres *dr = reinterpret_cast<devres *>(node_of(res));
    BUG_ON(!list_empty(&dr->node.entry));
    kfree(dr);
}

void devres_add(device *dev, void *res)
{
    spin_lock_irqsave_guard guard(&dev->devres_lock);
    add_dr(dev, node_of(res));
}

void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    spin_lock_irqsave_guard guard(&dev->devres_lock);
    devres *dr = find_dr(dev, release, match, match_data);
    return dr ? dr->data : nullptr;
}

// Search and add share one locked step, so two callers cannot both add. new_res is used up either
// way: added and returned, or freed in favour of the record found.
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data)
{
    devres *new_dr = reinterpret_cast<devres *>(node_of(new_res));
    spin_lock_irqsave_guard guard(&dev->devres_lock);
    devres *dr = find_dr(dev, new_dr->node.release, match, match_data);
    if (!dr) {
        add_dr(dev, &new_dr->node);
        dr = new_dr;
        new_res = nullptr;
    }
    guard.unlock();
    devres_free(new_res);
    return dr->data;
}

// Hands the record to the caller without releasing it. list_del_init leaves the entry empty, as
// devres_free demands.
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    spin_lock_irqsave_guard guard(&dev->devres_lock);
    devres *dr = find_dr(dev, release, match, match_data);
    if (!dr)
        return nullptr;
    list_del_init(&dr->node.entry);
    return dr->data;
}

// Frees the record without calling release, so the resource itself is left to the caller.
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    devres_free(res);
    return 0;
}

int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    release(dev, res);
    devres_free(res);
    return 0;
}

void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *, void *, void *), void *data)
{
    if (!fn)
        return;
    // fn runs with the lock held: it must not sleep or call devres methods that take the lock.
    spin_lock_irqsave_guard guard(&dev->devres_lock);
    for (list_head *pos = dev->devres_head.prev; pos != &dev->devres_head;) {
        devres_node *node = container_of(pos, devres_node, entry);
        pos = pos->prev;
        if (node->release != release || (match && !match(dev, payload_of(node), match_data)))
            continue;
        fn(dev, payload_of(node), data);
    }
}

int devres_release_every(device *dev)
{
    // A null next means the list head was never initialised.
    if (WARN_ON(!dev->devres_head.next))
        return -ENODEV;
    if (list_empty(&dev->devres_head))
        return 0;
    LIST_HEAD(todo);
    spin_lock_irqsave_guard guard(&dev->devres_lock);
    int cnt = remove_nodes(dev->devres_head.next, &dev->devres_head, &todo);
    guard.unlock();
    release_nodes(dev, &todo);
    return cnt;
}

void *devres_open_group(device *dev, void *id, gfp_t gfp)
{
    auto *grp = static_cast<devres_group *>(kmalloc(sizeof(devres_group), gfp));
    if (!grp)
        return nullptr;
    grp->node[0].release = devres_group_open_marker;
    grp->node[1].release = devres_group_close_marker;
    INIT_LIST_HEAD(&grp->node[0].entry);
    INIT_LIST_HEAD(&grp->node[1].entry);
    // The group's own address serves as the key if the caller gave none.
    grp->id = id ? id : grp;
    grp->color = 0;
    spin_lock_irqsave_guard guard(&dev->devres_lock);
    add_dr(dev, &grp->node[0]);
    return grp->id;
}

// A null id closes the newest open group. Naming a group that is already closed hits the BUG_ON in
// add_dr.
void devres_close_group(device *dev, void *id)
{
    spin_lock_irqsave_guard guard(&dev->devres_lock);
    devres_group *grp = find_group(dev, id);
    if (grp)
        add_dr(dev, &grp->node[1]);
    else
        WARN_ON(1);
}

// Dissolves the group only; its records stay on the device's list.
void devres_remove_group(device *dev, void *id)
{
    spin_lock_irqsave_guard guard(&dev->devres_lock);
    devres_group *grp = find_group(dev, id);
    if (grp) {
        list_del_init(&grp->node[0].entry);
        list_del_init(&grp->node[1].entry);
    } else {
        WARN_ON(1);
    }
    guard.unlock();
    kfree(grp);
}

int devres_release_group(device *dev, void *id)
{
    LIST_HEAD(todo);
    int cnt = 0;
    spin_lock_irqsave_guard guard(&dev->devres_lock);
    devres_group *grp = find_group(dev, id);
    if (!grp) {
        guard.unlock();
        WARN_ON(1);
        return 0;
    }
    list_head *first = &grp->node[0].entry;
    list_head *end = &dev->devres_head;
    // A closed group ends just past its closing marker; an open one takes in what was added since,
    // up to the end of the list.
    if (!list_empty(&grp->node[1].entry))
        end = grp->node[1].entry.next;
    cnt = remove_nodes(first, end, &todo);
    guard.unlock();
    release_nodes(dev, &todo);
    return cnt;
}

// The payload is not zeroed unless gfp asks for it. Size 0 gives ZERO_SIZE_PTR, which has no
// record and which devm_kfree ignores.
void *devm_kmalloc(device *dev, size_t size, gfp_t gfp)
{
    if (!size)
        return ZERO_SIZE_PTR;
    devres *dr = alloc_dr(devm_kmalloc_noop_release, size, gfp);
    if (!dr)
        return nullptr;
    spin_lock_irqsave_guard guard(&dev->devres_lock);
    list_add_tail(&dr->node.entry, &dev->devres_head);
    return dr->data;
}

void devm_kfree(device *dev, const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    devres *dr = nullptr;
    {
        // Newest first, matched by address without the match callback.
        spin_lock_irqsave_guard guard(&dev->devres_lock);
        for (list_head *pos = dev->devres_head.prev; pos != &dev->devres_head; pos = pos->prev) {
            devres_node *node = container_of(pos, devres_node, entry);
            if (node->release == devm_kmalloc_noop_release && payload_of(node) == p) {
                list_del(&node->entry);
                dr = reinterpret_cast<devres *>(node);
                break;
            }
        }
    }
    if (dr) {
        // Not devres_free, whose BUG_ON wants an empty entry; list_del does not leave one.
        kfree(dr);
        return;
    }
    // Strings of devm_kstrdup_const may be constants of the image, which
    // are never on the list; anything else was not managed here.
    WARN_ON(!in_rodata(p));
}

// May move the block, so only the returned pointer counts. On a null return the old block stays
// managed and unchanged.
void *devm_krealloc(device *dev, void *ptr, size_t new_size, gfp_t gfp)
{
    if (!new_size) {
        devm_kfree(dev, ptr);
        return ZERO_SIZE_PTR;
    }
    if (ZERO_OR_NULL_PTR(ptr))
        return devm_kmalloc(dev, new_size, gfp);
    if (WARN_ON(in_rodata(ptr)))
        return nullptr;
    size_t total;
    if (!check_dr_size(new_size, &total))
        return nullptr;
    devres *old_dr = reinterpret_cast<devres *>(node_of(ptr));
    size_t old_capacity = ksize(old_dr);
    if (WARN(!old_capacity, "Pointer doesn't point to dynamically allocated memory."))
        return nullptr;
    // The slab block may have room to spare. With a 16-byte header in a 128-byte block, 112
    // payload bytes stay in place, while 113 make a total of 129 and move.
    if (total <= old_capacity)
        return ptr;
    // Allocated before the lock is taken, since gfp may allow sleeping.
    devres *new_dr = alloc_dr(devm_kmalloc_noop_release, new_size, gfp);
    if (!new_dr)
        return nullptr;
    spin_lock_irqsave_guard guard(&dev->devres_lock);
    // Confirms under the lock that this device manages ptr before its record is replaced.
    old_dr = find_dr(dev, devm_kmalloc_noop_release, devm_kmalloc_match, ptr);
    if (!old_dr) {
        guard.unlock();
        kfree(new_dr);
        WARN(1, "Memory chunk not managed or managed by a different device.");
        return nullptr;
    }
    replace_dr(&old_dr->node, &new_dr->node);
    guard.unlock();
    // The requested size is not stored, so the old block's whole payload room is copied. It fits,
    // as total is larger than old_capacity.
    memcpy(new_dr->data, old_dr->data, old_capacity - offsetof(devres, data));
    kfree(old_dr);
    return new_dr->data;
}

char *devm_kstrdup(device *dev, const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t size = strlen(s) + 1;
    auto *buf = static_cast<char *>(devm_kmalloc(dev, size, gfp));
    if (buf)
        memcpy(buf, s, size);
    return buf;
}

// The result may be the constant itself, so it must not be written to or passed to devm_krealloc.
const char *devm_kstrdup_const(device *dev, const char *s, gfp_t gfp)
{
    if (in_rodata(s))
        return s;
    return devm_kstrdup(dev, s, gfp);
}

void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp)
{
    void *p = devm_kmalloc(dev, len, gfp);
    // For len 0, p is ZERO_SIZE_PTR, which is not null but must not be written to.
    if (p && len)
        memcpy(p, src, len);
    return p;
}

char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
    // Measuring and writing each use up a va_list, hence the copy. Printing 42 with "%d" measures
    // 2 and allocates 3, for the ending zero.
    va_list aq;
    va_copy(aq, ap);
    int len = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);
    auto *p = static_cast<char *>(devm_kmalloc(dev, (size_t)len + 1, gfp));
    if (p)
        vsnprintf(p, (size_t)len + 1, fmt, ap);
    return p;
}

char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = devm_kvasprintf(dev, gfp, fmt, ap);
    va_end(ap);
    return p;
}

unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order)
{
    unsigned long addr = __get_free_pages(gfp, order);
    if (!addr)
        return 0;
    auto *dr = static_cast<pages_devres *>(devres_alloc(devm_pages_free, sizeof(pages_devres), GFP_KERNEL));
    if (!dr) {
        // Without a record nothing would free the pages later.
        free_pages(addr, order);
        return 0;
    }
    dr->addr = addr;
    dr->order = order;
    devres_add(dev, dr);
    return addr;
}

void devm_free_pages(device *dev, unsigned long addr)
{
    // The match compares addr alone; the free uses the order saved in the record, not this 0.
    pages_devres devres = {addr, 0};
    WARN_ON(devres_release(dev, devm_pages_free, devm_pages_match, &devres));
}

void *__devm_alloc_percpu(device *dev, size_t size, size_t align)
{
    void *pcpu = __alloc_percpu(size, align);
    if (!pcpu)
        return nullptr;
    // The record holds just the pointer to the per-CPU area, which devm_percpu_free reads back.
    auto **p = static_cast<void **>(devres_alloc(devm_percpu_free, sizeof(void *), GFP_KERNEL));
    if (!p) {
        free_percpu(pcpu);
        return nullptr;
    }
    *p = pcpu;
    devres_add(dev, p);
    return pcpu;
}

void devm_free_percpu(device *dev, void *pdata)
{
    WARN_ON(devres_release(dev, devm_percpu_free, devm_percpu_match, pdata));
}

// On -ENOMEM the action is neither registered nor run, so the caller must undo its own work.
int devm_add_action(device *dev, void (*action)(void *), void *data)
{
    auto *dr = static_cast<action_devres *>(devres_alloc(devm_action_run, sizeof(action_devres), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    dr->data = data;
    dr->action = action;
    devres_add(dev, dr);
    return 0;
}

// Drops the newest registration with the same action and data without running it; warns if there
// is none.
void devm_remove_action(device *dev, void (*action)(void *), void *data)
{
    action_devres match = {data, action};
    WARN_ON(devres_destroy(dev, devm_action_run, devm_action_match, &match));
}

// Runs the action now and drops its record. If the same pair was added twice, the older one stays.
void devm_release_action(device *dev, void (*action)(void *), void *data)
{
    action_devres match = {data, action};
    WARN_ON(devres_release(dev, devm_action_run, devm_action_match, &match));
}
