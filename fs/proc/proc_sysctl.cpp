// The sysctl registry: checked tables inserted into per-set directory trees,
// headers counted by use (handlers running), reference (inodes) and
// registration (tables and directories below), links from the global tree
// into per-name-space sets, and the handler-call path of /proc/sys files.
// Registration and unregistration run in process context and may sleep.
#include <morvu/cgroup_bpf.h>
#include <morvu/sysctl.h>
#include <morvu/bug.h>
#include <morvu/completion.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include "sysctl_registry.h"
#include "internal.h"

namespace {

// Registers tables of settings in directory trees and serves them as files. A registration checks
// its table, walks or creates the directories of its path and inserts one tree node per entry;
// sets other than the global one also get link entries in the global tree. File operations enter a
// header before using its table and leave it afterwards, and unregistration refuses new entries
// and waits for the old ones. One spin lock guards the trees and all counts, and helpers that must
// sleep drop it and take it again, so tree state has to be looked up anew after such calls.
constexpr unsigned int MODE_TYPE = 0170000, MODE_DIR = 0040000, MODE_LINK = 0120000;
constexpr size_t PATH_MAX_BYTES = 4096;
constexpr size_t HANDLER_IO_MAX = 0x400000;

// The empty but non-null name makes this a one-entry table. It gives the top directory a mode and
// a name that prints as nothing.
constexpr sysctl_entry sysctl_top_table[] = {{"", nullptr, 0, MODE_DIR | 0555, nullptr, nullptr, nullptr,
                                              nullptr, nullptr},
                                             {}};

// Stored in unregistering once a header is out of its tree; never used.
constinit completion_event unregistered_marker = {};

constinit DEFINE_SPINLOCK(sysctl_tree_lock);

bool entry_is_dir(const sysctl_entry *e) { return (e->mode & MODE_TYPE) == MODE_DIR; }
bool entry_is_link(const sysctl_entry *e) { return (e->mode & MODE_TYPE) == MODE_LINK; }

// Nodes and table entries are parallel arrays: node 2 of a header describes table[2], so the index
// alone leads back to the entry.
const sysctl_entry *node_entry(const sysctl_node *n) { return &n->header->table[n - n->header->nodes]; }

// Valid only for a header embedded in a sysctl_dir, which callers establish by checking that the
// entry found is a directory.
sysctl_dir *dir_of_header(sysctl_table_header *h) { return container_of(h, sysctl_dir, header); }

sysctl_set *global_set() { return &sysctl_global_root.default_set; }

size_t table_count(const sysctl_entry *table)
{
    size_t n = 0;
    if (table)
        for (; table[n].name; n++) {
        }
    return n;
}

// Orders by the common bytes and then by length: "net" and "netfilter" agree on 3 bytes, so the
// shorter one sorts first. Insertion and search must both use this order, or entries become
// unreachable.
int name_compare(const char *a, size_t alen, const char *b, size_t blen)
{
    int c = memcmp(a, b, alen < blen ? alen : blen);
    if (c)
        return c;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// A new header starts with one reference and one registration, both owned by its creator. Each
// node points back at the header, which node_entry needs. The top directory passes no nodes, as it
// is never inserted into a parent.
void init_header(sysctl_table_header *h, sysctl_root *root, sysctl_set *set, sysctl_node *nodes,
                 const sysctl_entry *table)
{
    h->table = table;
    h->caller_table = table;
    h->use_count = 0;
    h->ref_count = 1;
    h->reg_count = 1;
    h->unregistering = nullptr;
    h->root = root;
    h->set = set;
    h->parent = nullptr;
    h->nodes = nodes;
    INIT_LIST_HEAD(&h->inodes);
    if (nodes)
        for (size_t i = 0; table[i].name; i++)
            nodes[i].header = h;
}

// Recurses to the top first, whose empty name prints as the leading slash, so a directory kernel
// comes out as "/kernel/".
void print_dir_path(sysctl_dir *dir)
{
    if (dir->header.parent)
        print_dir_path(dir->header.parent);
    pr_cont("%s/", dir->header.table[0].name);
}

// Links one entry into the parent directory's tree. h->parent must already be set and the lock
// held; a name already present is logged with its full path and refused.
int insert_entry(sysctl_table_header *h, const sysctl_entry *e)
{
    sysctl_dir *dir = h->parent;
    sysctl_node *node = &h->nodes[e - h->table];
    const size_t len = strlen(e->name);
    rb_node **link = &dir->entries.rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        const sysctl_entry *other = node_entry(container_of(parent, sysctl_node, node));
        int c = name_compare(e->name, len, other->name, strlen(other->name));
        if (c < 0) {
            link = &parent->rb_left;
        } else if (c > 0) {
            link = &parent->rb_right;
        } else {
            pr_err("sysctl duplicate entry: ");
            print_dir_path(dir);
            pr_cont("%s\n", e->name);
            return -EEXIST;
        }
    }
    rb_link_node(&node->node, parent, link);
    rb_insert_color(&node->node, &dir->entries);
    return 0;
}

void erase_entry(sysctl_table_header *h, const sysctl_entry *e)
{
    sysctl_node *node = &h->nodes[e - h->table];
    rb_erase(&node->node, &h->parent->entries);
    RB_CLEAR_NODE(&node->node);
}

// Freeing waits for a grace period because sysctl_dentry_compare reads headers without the lock.
void free_header_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, sysctl_table_header, rcu));
}

// Under the lock.
void put_header(sysctl_table_header *h)
{
    if (--h->ref_count == 0)
        call_rcu(&h->rcu, free_header_rcu);
}

sysctl_dir *dir_translate(sysctl_set *set, sysctl_dir *dir);
bool links_take(sysctl_dir *dir, const sysctl_entry *table, sysctl_root *root);
void links_release(sysctl_table_header *h);
void header_drop(sysctl_table_header *h);

int links_insert(sysctl_table_header *h, sysctl_dir *dir);

// Puts a header and all its entries into a directory, or leaves no trace. The directory gains one
// registration for as long as the header stays in it, so it cannot vanish below its contents.
// Called under the lock, which links_insert may drop for a while.
int dir_insert_header(sysctl_dir *dir, sysctl_table_header *h)
{
    dir->header.reg_count++;
    h->parent = dir;
    int err = 0;
    if (h->set != global_set()) {
        err = links_insert(h, dir);
        if (err)
            goto fail;
    }
    for (size_t i = 0; h->table[i].name; i++) {
        err = insert_entry(h, &h->table[i]);
        if (err) {
            // Only the entries before the failing one are in the tree: a clash at index 3 removes
            // 2, 1 and 0. The links go while h->parent is still set, since links_release finds
            // them through it.
            while (i--)
                erase_entry(h, &h->table[i]);
            links_release(h);
            goto fail;
        }
    }
    return 0;
fail:
    h->parent = nullptr;
    header_drop(&dir->header);
    return err;
}

// The caller holds the lock; it is dropped around the sleep for users.
void start_unregistering(sysctl_table_header *h)
{
    // Calls already inside a handler must finish first. Setting the pointer makes
    // sysctl_header_use refuse new ones, and the last sysctl_header_unuse completes the wait,
    // which lives on this stack.
    if (h->use_count > 0) {
        completion_event wait;
        init_completion(&wait);
        h->unregistering = &wait;
        spin_unlock(&sysctl_tree_lock);
        wait_for_completion(&wait);
        spin_lock(&sysctl_tree_lock);
    }
    // From here on the field stays non-null for good, so later uses are refused without a
    // completion that could be signalled.
    h->unregistering = &unregistered_marker;
    spin_unlock(&sysctl_tree_lock);
    // The lock is released because sysctl_inode_evict takes it when an inode goes away. No inode
    // can join the list meanwhile, as sysctl_make_inode checks the mark under the same lock.
    proc_invalidate_siblings(&h->inodes);
    spin_lock(&sysctl_tree_lock);
    for (size_t i = 0; h->table[i].name; i++)
        erase_entry(h, &h->table[i]);
}

// Under the lock; may sleep.
void header_drop(sysctl_table_header *h)
{
    // Climbs while counts reach zero: removing the last table of a directory also removes the
    // directory, then perhaps the one above it. The top directory has no parent and ends the
    // climb.
    while (h) {
        if (--h->reg_count > 0)
            return;
        // The parent is read before put_header gives up the reference, and links are released
        // while the header's entries are still in place.
        sysctl_dir *parent = h->parent;
        if (parent) {
            links_release(h);
            start_unregistering(h);
        }
        put_header(h);
        h = parent ? &parent->header : nullptr;
    }
}

const sysctl_entry *find_entry(sysctl_table_header **head, sysctl_dir *dir, const char *name, size_t len)
{
    rb_node *n = dir->entries.rb_node;
    while (n) {
        sysctl_node *node = container_of(n, sysctl_node, node);
        const sysctl_entry *e = node_entry(node);
        int c = name_compare(name, len, e->name, strlen(e->name));
        if (c < 0) {
            n = n->rb_left;
        } else if (c > 0) {
            n = n->rb_right;
        } else {
            *head = node->header;
            return e;
        }
    }
    return nullptr;
}

sysctl_dir *find_subdir(sysctl_dir *dir, const char *name, size_t len, int *err)
{
    sysctl_table_header *h;
    const sysctl_entry *e = find_entry(&h, dir, name, len);
    if (!e) {
        *err = -ENOENT;
        return nullptr;
    }
    // The cast below is right only for headers inside a sysctl_dir, so a file or link found by
    // this name is refused.
    if (!entry_is_dir(e)) {
        *err = -ENOTDIR;
        return nullptr;
    }
    *err = 0;
    return dir_of_header(h);
}

sysctl_dir *new_dir(sysctl_set *set, const char *name, size_t len)
{
    // Directory, node, table and name share one allocation, so freeing the header frees them all.
    // The second table entry stays zeroed as the end mark, and the extra byte terminates the name.
    const size_t size = sizeof(sysctl_dir) + sizeof(sysctl_node) + 2 * sizeof(sysctl_entry) + len + 1;
    auto *dir = static_cast<sysctl_dir *>(kzalloc(size, GFP_KERNEL));
    if (!dir)
        return nullptr;
    auto *node = reinterpret_cast<sysctl_node *>(dir + 1);
    auto *table = reinterpret_cast<sysctl_entry *>(node + 1);
    auto *copy = reinterpret_cast<char *>(table + 2);
    memcpy(copy, name, len);
    table[0].name = copy;
    table[0].mode = MODE_DIR | 0555;
    init_header(&dir->header, set->top_dir.header.root, set, node, table);
    return dir;
}

// The caller holds dir; the result comes held and dir's hold is dropped.
sysctl_dir *get_subdir(sysctl_dir *dir, const char *name, size_t len, int *errp)
{
    sysctl_set *set = dir->header.set;
    sysctl_dir *subdir, *fresh = nullptr;
    int err;
    spin_lock(&sysctl_tree_lock);
    subdir = find_subdir(dir, name, len, &err);
    if (subdir || err != -ENOENT)
        goto found;
    spin_unlock(&sysctl_tree_lock);
    // Allocation may sleep, so it happens without the lock. Someone else may create the same
    // directory meanwhile, hence the second search before inserting.
    fresh = new_dir(set, name, len);
    spin_lock(&sysctl_tree_lock);
    err = -ENOMEM;
    if (!fresh)
        goto failure;
    subdir = find_subdir(dir, name, len, &err);
    if (subdir || err != -ENOENT)
        goto found;
    err = dir_insert_header(dir, &fresh->header);
    subdir = err ? nullptr : fresh;
    if (err)
        goto failure;
found:
    if (subdir) {
        // Counts for a new directory: 1 from init_header, 2 with the caller's hold, 1 again once
        // the creator's share is dropped below. What remains is that hold, and inserted contents
        // add their own, so the directory goes away with its last user.
        subdir->header.reg_count++;
        err = 0;
    }
failure:
    if (err) {
        pr_err("sysctl could not get directory: ");
        print_dir_path(dir);
        pr_cont("%*.*s %ld\n", (int)len, (int)len, name, (long)err);
    }
    header_drop(&dir->header);
    // If another directory won the race, this was the only registration of the unused one, and
    // dropping it frees it.
    if (fresh)
        header_drop(&fresh->header);
    spin_unlock(&sysctl_tree_lock);
    *errp = err;
    return subdir;
}

// Finds the directory of the same path in another set by translating the parent first. Nothing is
// created and no hold is taken, so the result is good only while the lock is held; a missing step
// comes back as an error pointer.
sysctl_dir *dir_translate(sysctl_set *set, sysctl_dir *dir)
{
    if (!dir->header.parent)
        return &set->top_dir;
    sysctl_dir *parent = dir_translate(set, dir->header.parent);
    if (IS_ERR(parent))
        return parent;
    const char *name = dir->header.table[0].name;
    int err;
    sysctl_dir *found = find_subdir(parent, name, strlen(name), &err);
    return found ? found : ERR_PTR<sysctl_dir>(err);
}

// Reuses what the directory already has for a whole table, or nothing. Each name must exist either
// as a directory on both sides or as a link to the same root; one mismatch returns false before a
// count has changed.
bool links_take(sysctl_dir *dir, const sysctl_entry *table, sysctl_root *root)
{
    for (const sysctl_entry *e = table; e->name; e++) {
        sysctl_table_header *h;
        const sysctl_entry *link = find_entry(&h, dir, e->name, strlen(e->name));
        if (!link)
            return false;
        if (entry_is_dir(link) && entry_is_dir(e))
            continue;
        if (entry_is_link(link) && link->data == root)
            continue;
        return false;
    }
    // One registration is taken per entry, so three names served by one link header raise its
    // count by 3, matching the drop per entry in links_release.
    for (const sysctl_entry *e = table; e->name; e++) {
        sysctl_table_header *h;
        if (find_entry(&h, dir, e->name, strlen(e->name)))
            h->reg_count++;
    }
    return true;
}

// Builds a header whose entries are links named like the table's, with the root as their data. The
// names are copied behind the entries, so the links do not depend on the caller's table staying
// around.
sysctl_table_header *links_new(sysctl_dir *dir, const sysctl_entry *table, sysctl_root *root)
{
    const size_t n = table_count(table);
    size_t name_bytes = 0;
    for (size_t i = 0; i < n; i++)
        name_bytes += strlen(table[i].name) + 1;
    const size_t size = sizeof(sysctl_table_header) + n * sizeof(sysctl_node) + (n + 1) * sizeof(sysctl_entry) +
                        name_bytes;
    auto *h = static_cast<sysctl_table_header *>(kzalloc(size, GFP_KERNEL));
    if (!h)
        return nullptr;
    auto *nodes = reinterpret_cast<sysctl_node *>(h + 1);
    auto *links = reinterpret_cast<sysctl_entry *>(nodes + n);
    auto *names = reinterpret_cast<char *>(links + n + 1);
    for (size_t i = 0; i < n; i++) {
        const size_t len = strlen(table[i].name) + 1;
        memcpy(names, table[i].name, len);
        links[i].name = names;
        links[i].mode = MODE_LINK | 0777;
        links[i].data = root;
        names += len;
    }
    init_header(h, dir->header.root, dir->header.set, nodes, links);
    // Each entry counts as one registration, because links_release drops the header once per name.
    h->reg_count = static_cast<int>(n);
    return h;
}

// Links in the global tree for a header of another set.
int links_insert(sysctl_table_header *h, sysctl_dir *dir)
{
    sysctl_dir *core = dir_translate(global_set(), dir);
    if (IS_ERR(core))
        return 0;
    if (links_take(core, h->table, h->root))
        return 0;
    // Holds the directory while the lock is dropped for the allocation; the matching drop is at
    // the end.
    core->header.reg_count++;
    spin_unlock(&sysctl_tree_lock);
    sysctl_table_header *links = links_new(core, h->table, h->root);
    spin_lock(&sysctl_tree_lock);
    int err = -ENOMEM;
    if (links) {
        // Another registration may have added the same links while the lock was free. Then those
        // are counted instead and the new header, never inserted, is freed directly.
        if (links_take(core, h->table, h->root)) {
            kfree(links);
            err = 0;
        } else {
            err = dir_insert_header(core, links);
            if (err)
                kfree(links);
        }
    }
    header_drop(&core->header);
    return err;
}

// Undoes links_insert entry by entry. Dropping the last registration of a link header removes it
// from the global tree. It needs h->parent, so it runs before a header is detached; for the global
// set there is nothing to do.
void links_release(sysctl_table_header *h)
{
    if (h->set == global_set() || !h->parent)
        return;
    sysctl_dir *core = dir_translate(global_set(), h->parent);
    if (IS_ERR(core))
        return;
    for (const sysctl_entry *e = h->table; e->name; e++) {
        sysctl_table_header *lh;
        const sysctl_entry *link = find_entry(&lh, core, e->name, strlen(e->name));
        if (link && ((entry_is_dir(link) && entry_is_dir(e)) || (entry_is_link(link) && link->data == h->root))) {
            header_drop(lh);
        } else {
            pr_err("sysctl link missing during unregister: ");
            print_dir_path(h->parent);
            pr_cont("%s\n", e->name);
        }
    }
}

__attribute__((format(printf, 3, 4))) int check_fail(const char *path, const sysctl_entry *e, const char *fmt, ...)
{
    va_format vaf;
    va_list args;
    va_start(args, fmt);
    vaf.fmt = fmt;
    vaf.va = &args;
    // %pV prints the caller's own format and arguments inside this message, so the line is logged
    // in one piece.
    pr_err("sysctl table check failed: %s/%s %pV\n", path, e->name, &vaf);
    va_end(args);
    return -EINVAL;
}

// Reports each fault found rather than stopping at the first. Failures share the single value
// -EINVAL, so combining them with |= keeps that value intact.
int check_table(const char *path, const sysctl_entry *table)
{
    int err = 0;
    for (const sysctl_entry *e = table; e->name; e++) {
        if (e->child_table)
            err |= check_fail(path, e, "Not a file");
        if (sysctl_is_standard_handler(e->proc_handler)) {
            if (!e->data)
                err |= check_fail(path, e, "No data");
            if (!e->maxlen)
                err |= check_fail(path, e, "No maxlen");
            else if ((e->proc_handler == proc_douintvec || e->proc_handler == proc_douintvec_minmax) &&
                     e->maxlen != sizeof(unsigned int))
                err |= check_fail(path, e, "array not allowed");
            else if (e->proc_handler == proc_dou8vec_minmax && e->maxlen != 1)
                err |= check_fail(path, e, "array not allowed");
        }
        if (!e->proc_handler)
            err |= check_fail(path, e, "No proc_handler");
        // Only read and write bits are allowed: 0644 passes, while 0755 masks to 0644 and is
        // refused, as is a mode with a file type in it.
        if ((e->mode & 0666) != e->mode)
            err |= check_fail(path, e, "bogus .mode 0%o", e->mode);
    }
    return err;
}

} // namespace

constinit sysctl_root sysctl_global_root = {};

namespace {
// The global set's top directory, set up on first use.
void global_root_ready()
{
    sysctl_set *set = global_set();
    if (!set->top_dir.header.table)
        sysctl_set_init(set, &sysctl_global_root, nullptr);
}
} // namespace

void sysctl_set_init(sysctl_set *set, sysctl_root *root, int (*is_seen)(sysctl_set *))
{
    memset(set, 0, sizeof(*set));
    set->is_seen = is_seen;
    // The set's own registration from init_header is not dropped here, so the count of its top
    // directory stays above zero while tables come and go.
    init_header(&set->top_dir.header, root, set, nullptr, sysctl_top_table);
}

void sysctl_set_retire(sysctl_set *set)
{
    // Tables have to be unregistered before their set is retired; entries left in the tree would
    // point into a set about to disappear.
    WARN_ON(!RB_EMPTY_ROOT(&set->top_dir.entries));
}

// Needs the lock. A use keeps the header's table valid, and it is refused as soon as
// unregistration has begun, so the number of users can then only fall.
bool sysctl_header_use(sysctl_table_header *h)
{
    if (unlikely(h->unregistering))
        return false;
    h->use_count++;
    return true;
}

void sysctl_header_unuse(sysctl_table_header *h)
{
    // Only the last user wakes the waiter, and the marker is excluded because nobody waits on it.
    if (!--h->use_count && unlikely(h->unregistering) && h->unregistering != &unregistered_marker)
        complete(h->unregistering);
}

sysctl_table_header *sysctl_header_enter(sysctl_table_header *h)
{
    spin_lock(&sysctl_tree_lock);
    bool ok = sysctl_header_use(h);
    spin_unlock(&sysctl_tree_lock);
    return ok ? h : ERR_PTR<sysctl_table_header>(-ENOENT);
}

void sysctl_header_leave(sysctl_table_header *h)
{
    spin_lock(&sysctl_tree_lock);
    sysctl_header_unuse(h);
    spin_unlock(&sysctl_tree_lock);
}

void sysctl_inode_evict(inode *in, sysctl_table_header *h)
{
    spin_lock(&sysctl_tree_lock);
    // Undoes sysctl_make_inode: the inode leaves the header's list and gives back its reference,
    // which may be the last one keeping the header in memory.
    list_del_init(&PROC_I(in)->sibling_link);
    put_header(h);
    spin_unlock(&sysctl_tree_lock);
}

void sysctl_header_put(sysctl_table_header *h)
{
    spin_lock(&sysctl_tree_lock);
    put_header(h);
    spin_unlock(&sysctl_tree_lock);
}

const sysctl_entry *sysctl_dir_find_entry(sysctl_dir *dir, const char *name, size_t len,
                                          sysctl_table_header **head)
{
    return find_entry(head, dir, name, len);
}

// Trades a link for the entry it stands for. The link's data names a root, whose lookup picks the
// set for the caller, and the same path and name are searched there. On success the use moves from
// the link's header to the target's; on failure the caller still holds the link's and must leave
// it.
int sysctl_link_follow(sysctl_table_header **head, const sysctl_entry **entry)
{
    auto *root = static_cast<sysctl_root *>((*entry)->data);
    sysctl_set *set = root->lookup ? root->lookup(root) : nullptr;
    if (!set)
        set = &root->default_set;
    int ret = -ENOENT;
    spin_lock(&sysctl_tree_lock);
    sysctl_dir *dir = dir_translate(set, (*head)->parent);
    if (IS_ERR(dir)) {
        ret = PTR_ERR(dir);
    } else {
        sysctl_table_header *h;
        const sysctl_entry *e = find_entry(&h, dir, (*entry)->name, strlen((*entry)->name));
        if (e && sysctl_header_use(h)) {
            sysctl_header_unuse(*head);
            *head = h;
            *entry = e;
            ret = 0;
        }
    }
    spin_unlock(&sysctl_tree_lock);
    return ret;
}

int sysctl_access_check(sysctl_table_header *h, const sysctl_entry *e, int requested)
{
    // One permission triple is chosen and shifted to the low bits. With mode 0644 and a write
    // request of 2, user 0 has 6 and passes, while others have 4 and get -EACCES.
    int mode = h->root && h->root->permissions ? h->root->permissions(h, e) : e->mode;
    if (current_euid() == 0)
        mode >>= 6;
    else if (in_group_p(0))
        mode >>= 3;
    return (mode & requested & 7) == (requested & 7) ? 0 : -EACCES;
}

// Registers a table below path and returns its header, or null after undoing its own work. The
// nodes follow the header in the same allocation. The table itself is not copied, so it must
// outlive the registration.
sysctl_table_header *sysctl_table_register_in_set(sysctl_set *set, const char *path, const sysctl_entry *table)
{
    global_root_ready();
    const size_t n = table_count(table);
    auto *h = static_cast<sysctl_table_header *>(
        kzalloc(sizeof(sysctl_table_header) + n * sizeof(sysctl_node), GFP_KERNEL));
    if (!h)
        return nullptr;
    init_header(h, set->top_dir.header.root, set, reinterpret_cast<sysctl_node *>(h + 1), table);
    if (check_table(path, table))
        goto fail;

    {
        spin_lock(&sysctl_tree_lock);
        sysctl_dir *dir = &set->top_dir;
        // The walk always holds the directory it stands on. get_subdir trades this hold for one on
        // the next directory and drops it on failure too, so the error path has no directory to
        // release.
        dir->header.reg_count++;
        spin_unlock(&sysctl_tree_lock);

        const char *p = path;
        while (*p) {
            while (*p == '/')
                p++;
            const char *end = p;
            while (*end && *end != '/')
                end++;
            if (end == p)
                break;
            int err;
            dir = get_subdir(dir, p, static_cast<size_t>(end - p), &err);
            if (!dir)
                goto fail;
            p = end;
        }

        spin_lock(&sysctl_tree_lock);
        int err = dir_insert_header(dir, h);
        // The inserted header keeps its own registration on the directory, so the walk's hold can
        // go. If the insertion failed, this drop may remove directories created just for this
        // path.
        header_drop(&dir->header);
        spin_unlock(&sysctl_tree_lock);
        if (err)
            goto fail;
    }
    return h;
fail:
    kfree(h);
    dump_stack();
    return nullptr;
}

sysctl_table_header *register_sysctl(const char *path, const sysctl_entry *table)
{
    global_root_ready();
    return sysctl_table_register_in_set(global_set(), path, table);
}

void sysctl_register_at_boot(const char *path, const sysctl_entry *table, const char *table_name)
{
    if (unlikely(!register_sysctl(path, table)))
        pr_err("failed when register_sysctl %s to %s\n", table_name, path);
}

namespace {

// Counts the headers a nested table needs: one for each level with files of its own and one for
// each empty level. Two files beside a directory that holds only files give 2. An empty or null
// table counts as 1, which must agree with register_leaves because the result sizes its array.
int count_subtables(const sysctl_entry *table)
{
    if (!table || !table->name)
        return 1;
    int n = 0;
    bool files = false;
    for (const sysctl_entry *e = table; e->name; e++) {
        if (e->child_table)
            n += count_subtables(e->child_table);
        else
            files = true;
    }
    return n + (files ? 1 : 0);
}

// Appends "name/"; false when the path would reach the buffer's size.
bool path_append(char *buf, size_t *pos, const char *name)
{
    const size_t len = strlen(name);
    // Keeps room for the slash and the terminator: "net" at position 0 writes "net/" and moves the
    // position to 4.
    if (*pos + len + 2 >= PATH_MAX_BYTES)
        return false;
    memcpy(buf + *pos, name, len);
    buf[*pos + len] = '/';
    *pos += len + 1;
    buf[*pos] = 0;
    return true;
}

// Stands for several registrations behind one returned header. Its own header is never inserted
// and has no nodes, which is how unregister_sysctl_table recognises it.
struct group_header {
    sysctl_table_header header;
    size_t count;
    sysctl_table_header *subs[];
};

// Registers the files of one level, then descends into its directories. On failure it leaves
// earlier registrations in the group for the caller to undo.
int register_leaves(char *path, size_t pos, const sysctl_entry *table, group_header *group)
{
    size_t files = 0, dirs = 0;
    for (const sysctl_entry *e = table; e->name; e++)
        (e->child_table ? dirs : files)++;
    sysctl_entry *copy = nullptr;
    const sysctl_entry *leaves = table;
    // A level mixing files and directories cannot be registered as it stands, since check_table
    // refuses entries with a child table; the files are copied to a table of their own, with a
    // zeroed end entry.
    if (files && dirs) {
        copy = static_cast<sysctl_entry *>(kzalloc((files + 1) * sizeof(sysctl_entry), GFP_KERNEL));
        if (!copy)
            return -ENOMEM;
        size_t i = 0;
        for (const sysctl_entry *e = table; e->name; e++)
            if (!e->child_table)
                copy[i++] = *e;
        leaves = copy;
    }
    if (files || !dirs) {
        sysctl_table_header *h = sysctl_table_register_in_set(global_set(), path, leaves);
        if (!h) {
            kfree(copy);
            return -ENOMEM;
        }
        // Records the copy, or null when the caller's table was used directly, so that
        // unregister_group knows what to free.
        h->caller_table = copy;
        group->subs[group->count++] = h;
    }
    for (const sysctl_entry *e = table; e->name; e++) {
        if (!e->child_table)
            continue;
        size_t sub = pos;
        if (!path_append(path, &sub, e->name))
            return -ENAMETOOLONG;
        int err = register_leaves(path, sub, e->child_table, group);
        // Cuts the shared buffer back to this level's path, so the next sibling is appended at the
        // right place.
        path[pos] = 0;
        if (err)
            return err;
    }
    return 0;
}

void unregister_group(group_header *group)
{
    while (group->count) {
        sysctl_table_header *h = group->subs[--group->count];
        // Read before unregistering, because the header may be freed by then; the copy is freed
        // afterwards, since removing the entries still reads their names.
        const sysctl_entry *copy = h->caller_table;
        unregister_sysctl_table(h);
        kfree(copy);
    }
    kfree(group);
}

} // namespace

sysctl_table_header *register_sysctl_paths(const sysctl_path_part *path, const sysctl_entry *table)
{
    global_root_ready();
    const sysctl_entry *const caller_table = table;
    const int subtables = count_subtables(table);
    auto *buf = static_cast<char *>(kmalloc(PATH_MAX_BYTES, GFP_KERNEL));
    if (!buf)
        return nullptr;
    buf[0] = 0;
    size_t pos = 0;
    sysctl_table_header *result = nullptr;
    for (const sysctl_path_part *part = path; part && part->name; part++)
        if (!path_append(buf, &pos, part->name))
            goto out;
    // Levels with a single directory move into the path: a table holding only "kernel", with files
    // below it, registers those files under "kernel/". The original table is kept aside for the
    // header's record.
    while (table && table->name && !table[1].name && table->child_table) {
        if (!path_append(buf, &pos, table->name))
            goto out;
        table = table->child_table;
    }
    // A single sub-table needs no group, so the ordinary header is returned and can be
    // unregistered directly.
    if (subtables == 1) {
        result = sysctl_table_register_in_set(global_set(), buf, table);
        if (result)
            result->caller_table = caller_table;
    } else {
        auto *group = static_cast<group_header *>(
            kzalloc(sizeof(group_header) + static_cast<size_t>(subtables) * sizeof(sysctl_table_header *),
                    GFP_KERNEL));
        if (!group)
            goto out;
        group->header.caller_table = caller_table;
        if (register_leaves(buf, pos, table, group)) {
            unregister_group(group);
            goto out;
        }
        result = &group->header;
    }
out:
    kfree(buf);
    return result;
}

sysctl_table_header *register_sysctl_table(const sysctl_entry *table)
{
    static constexpr sysctl_path_part null_path[] = {{nullptr}};
    return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(sysctl_table_header *h)
{
    if (!h)
        return;
    // Only a group header registers several sub-tables; its caller table
    // is the nested table it was given.
    if (h->caller_table && count_subtables(h->caller_table) > 1 && !h->nodes) {
        unregister_group(container_of(h, group_header, header));
        return;
    }
    spin_lock(&sysctl_tree_lock);
    header_drop(h);
    spin_unlock(&sysctl_tree_lock);
}

void sysctl_poll_notify(sysctl_poll *poll)
{
    if (!poll)
        return;
    // The count changes before the wake-up, so a woken poller already sees a value different from
    // the one it stored.
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}

// Runs an entry's handler on a kernel copy of the caller's data. The use taken at the start keeps
// the table registered until the handler has returned, and each exit after that passes through out
// to drop it.
ssize_t sysctl_call_handler(sysctl_table_header *head, const sysctl_entry *entry, iov_iter *iter, loff_t *ppos,
                            int write)
{
    sysctl_table_header *h = sysctl_header_enter(head);
    if (IS_ERR(h))
        return PTR_ERR(h);
    size_t count = iov_iter_count(iter);
    ssize_t ret;
    char *kbuf = nullptr;
    if (sysctl_access_check(h, entry, write ? 2 : 4)) {
        ret = -EPERM;
        goto out;
    }
    ret = -EINVAL;
    if (!entry->proc_handler)
        goto out;
    ret = -ENOMEM;
    if (count >= HANDLER_IO_MAX)
        goto out;
    // The extra zeroed byte ends the text even when the whole count is filled.
    kbuf = static_cast<char *>(kzalloc(count + 1, GFP_KERNEL));
    if (!kbuf)
        goto out;
    if (write) {
        ret = -EFAULT;
        if (!_copy_from_iter_full(kbuf, count, iter))
            goto out;
        kbuf[count] = 0;
    }
    if (cgroup_bpf_enabled()) {
        // The filter gets the addresses of the buffer and the count, so both must be read again
        // after it rather than kept in copies.
        ret = cgroup_bpf_run_sysctl_filter(h, entry, write, &kbuf, &count, ppos, BPF_CGROUP_SYSCTL);
        if (ret)
            goto out;
    }
    ret = entry->proc_handler(entry, write, kbuf, &count, ppos);
    if (ret)
        goto out;
    if (!write) {
        ret = -EFAULT;
        if (_copy_to_iter(kbuf, count, iter) != count)
            goto out;
    }
    // The handler has updated count to what it consumed or produced, and that is the result of the
    // call.
    ret = static_cast<ssize_t>(count);
out:
    kfree(kbuf);
    sysctl_header_leave(h);
    return ret;
}

// Resolves a path in the global tree to a file entry and returns its header with a use held, which
// the caller must drop with sysctl_header_leave. Directories, missing names and headers being
// unregistered give null. A link is followed only as the last component.
sysctl_table_header *sysctl_path_lookup(const char *path, const sysctl_entry **entry)
{
    global_root_ready();
    sysctl_dir *dir = &global_set()->top_dir;
    const char *p = path;
    spin_lock(&sysctl_tree_lock);
    for (;;) {
        while (*p == '/')
            p++;
        const char *end = p;
        while (*end && *end != '/')
            end++;
        if (end == p)
            break;
        sysctl_table_header *h;
        const sysctl_entry *e = find_entry(&h, dir, p, static_cast<size_t>(end - p));
        // Trailing slashes are skipped before the test for the last component, so "a/b/" is
        // treated like "a/b".
        while (*end == '/')
            end++;
        if (!e)
            break;
        if (!*end) {
            if (entry_is_dir(e) || !sysctl_header_use(h))
                break;
            // sysctl_link_follow takes the lock itself; the use just taken keeps the header valid
            // in between.
            spin_unlock(&sysctl_tree_lock);
            if (entry_is_link(e) && sysctl_link_follow(&h, &e)) {
                sysctl_header_leave(h);
                return nullptr;
            }
            *entry = e;
            return h;
        }
        if (!entry_is_dir(e))
            break;
        dir = dir_of_header(h);
        p = end;
    }
    spin_unlock(&sysctl_tree_lock);
    return nullptr;
}


// /proc/sys: inodes, lookup and listing over the trees, and entry files
// whose reads and writes go through the handler call. Every operation takes
// a use of the header it works on, so a table being unregistered answers
// -ENOENT and its unregistration waits for calls already inside.

namespace {

constexpr unsigned int POLL_DEFAULT = 0x145; // readable and writable
constexpr unsigned int POLL_CHANGED = 0x4b;  // input, normal input, error, priority
constexpr unsigned int POLL_GONE = 0x18;     // error and hang-up
constexpr int MAY_EXEC = 1, MAY_WRITE = 2, MAY_NOT_BLOCK = 0x80;

// A null header or entry stands for the global top directory.
sysctl_table_header *inode_header(const inode *in)
{
    // Falling back to the top header lets each operation enter a header without treating the root
    // inode specially.
    sysctl_table_header *h = PROC_I(in)->sysctl_header;
    return h ? h : &global_set()->top_dir.header;
}

const sysctl_entry *inode_item(const inode *in) { return PROC_I(in)->sysctl_item; }

} // namespace

extern const inode_operations sysctl_dir_inode_ops;
extern const file_operations sysctl_dir_file_ops;
extern const inode_operations sysctl_file_inode_ops;
extern const file_operations sysctl_file_ops;
extern const dentry_operations sysctl_dentry_ops;

// Makes an inode that refers to the header without keeping a use of it: the reference keeps only
// the memory, so an open file does not hold up unregistration.
inode *sysctl_make_inode(super_block *sb, sysctl_table_header *head, const sysctl_entry *entry)
{
    inode *in = new_inode(sb);
    if (!in)
        return ERR_PTR<inode>(-ENOMEM);
    in->i_ino = get_next_ino();
    proc_inode_info *ei = PROC_I(in);
    // The check and the list insertion share one lock section. An inode is therefore either
    // refused or on the list before unregistration walks it.
    spin_lock(&sysctl_tree_lock);
    if (unlikely(head->unregistering)) {
        spin_unlock(&sysctl_tree_lock);
        iput(in);
        return ERR_PTR<inode>(-ENOENT);
    }
    ei->sysctl_header = head;
    ei->sysctl_item = entry;
    list_add(&ei->sibling_link, &head->inodes);
    head->ref_count++;
    spin_unlock(&sysctl_tree_lock);
    timespec64 now = current_time(in);
    in->i_atime = now;
    in->i_mtime = now;
    in->i_ctime = now;
    if (entry_is_dir(entry)) {
        in->i_mode = entry->mode;
        in->i_op = &sysctl_dir_inode_ops;
        in->i_fop = &sysctl_dir_file_ops;
    } else {
        in->i_mode = (umode_t)(entry->mode | S_IFREG);
        in->i_op = &sysctl_file_inode_ops;
        in->i_fop = &sysctl_file_ops;
    }
    u32 uid = 0, gid = 0;
    if (head->root && head->root->set_ownership)
        head->root->set_ownership(head, entry, &uid, &gid);
    in->i_uid = uid;
    in->i_gid = gid;
    return in;
}

// Finds a name in a directory and takes a use of its header (links are
// followed); null when missing or unregistering.
static const sysctl_entry *sysctl_dir_child(sysctl_dir *dir, const char *name, size_t len,
                                            sysctl_table_header **head, int *err)
{
    spin_lock(&sysctl_tree_lock);
    const sysctl_entry *e = find_entry(head, dir, name, len);
    if (e && !sysctl_header_use(*head))
        e = nullptr;
    spin_unlock(&sysctl_tree_lock);
    *err = -ENOENT;
    if (!e)
        return nullptr;
    if (entry_is_link(e)) {
        *err = sysctl_link_follow(head, &e);
        if (*err) {
            sysctl_header_leave(*head);
            return nullptr;
        }
    }
    return e;
}

dentry *sysctl_vfs_lookup(inode *dir, dentry *d, unsigned int)
{
    sysctl_table_header *head = sysctl_header_enter(inode_header(dir));
    if (IS_ERR(head))
        return ERR_CAST<dentry>(head);
    dentry *ret;
    sysctl_table_header *h;
    int err;
    // Uses of both the directory and the entry are held while the inode is made. The inode then
    // has its own reference, so both uses are dropped on the way out.
    const sysctl_entry *e = sysctl_dir_child(dir_of_header(head), reinterpret_cast<const char *>(d->d_name.name),
                                             d->d_name.len, &h, &err);
    if (!e) {
        ret = ERR_PTR<dentry>(err);
    } else {
        inode *in = sysctl_make_inode(dir->i_sb, h, e);
        if (IS_ERR(in)) {
            ret = ERR_CAST<dentry>(in);
        } else {
            d_set_d_op(d, &sysctl_dentry_ops);
            ret = d_splice_alias(in, d);
        }
        sysctl_header_leave(h);
    }
    sysctl_header_leave(head);
    return ret;
}

// Emits one entry through a dentry of its own (made if the cache has none);
// false when the caller's buffer is full or the dentry cannot be made.
static bool sysctl_fill_cache(file *f, dir_context *ctx, sysctl_table_header *head, const sysctl_entry *e)
{
    dentry *dir = f->f_location.dentry;
    qstr q = QSTR_INIT(e->name, strlen(e->name));
    dentry *child = d_hash_and_lookup(dir, &q);
    if (IS_ERR(child))
        return false;
    if (!child) {
        child = d_alloc(dir, &q);
        if (!child)
            return false;
        inode *in = sysctl_make_inode(dir->d_sb, head, e);
        if (IS_ERR(in)) {
            dput(child);
            return false;
        }
        d_set_d_op(child, &sysctl_dentry_ops);
        dentry *res = d_splice_alias(in, child);
        if (IS_ERR(res)) {
            dput(child);
            return false;
        }
        // d_splice_alias returns null when it used the given dentry; otherwise it found an
        // existing one, which takes the new dentry's place and reference.
        if (res) {
            dput(child);
            child = res;
        }
    }
    inode *in = d_inode(child);
    // The type passed on is the mode without its low 12 bits: 0100644 gives 8 for a regular file
    // and 0040555 gives 4 for a directory.
    bool ok = ctx->actor(ctx, e->name, (int)strlen(e->name), ctx->pos, in ? in->i_ino : 0,
                         in ? (unsigned)(in->i_mode >> 12) : 0);
    dput(child);
    return ok;
}

int sysctl_vfs_readdir(file *f, dir_context *ctx)
{
    inode *in = file_inode(f);
    sysctl_table_header *head = sysctl_header_enter(inode_header(in));
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    if (!proc_emit_dots(f, ctx))
        goto out;
    {
        sysctl_dir *dir = dir_of_header(head);
        // Entries are numbered from 2, after the two dot entries, by walking the tree from the
        // start on each call and skipping those below ctx->pos.
        loff_t pos = 2;
        spin_lock(&sysctl_tree_lock);
        for (rb_node *n = rb_first(&dir->entries); n; n = rb_next(n), pos++) {
            sysctl_node *node = container_of(n, sysctl_node, node);
            sysctl_table_header *h = node->header;
            if (!sysctl_header_use(h)) {
                // Cancels the loop's increment, so a header being unregistered takes up no
                // position.
                pos--;
                continue;
            }
            // Filling the cache allocates and takes the lock in sysctl_make_inode, so it cannot
            // run under it.
            spin_unlock(&sysctl_tree_lock);
            const sysctl_entry *e = node_entry(node);
            bool stop = false;
            if (pos >= ctx->pos) {
                if (entry_is_link(e)) {
                    if (!sysctl_link_follow(&h, &e)) {
                        stop = !sysctl_fill_cache(f, ctx, h, e);
                    }
                } else {
                    stop = !sysctl_fill_cache(f, ctx, h, e);
                }
                // A full buffer leaves the position on this entry, which the next call offers
                // again. A link that cannot be followed is passed over and the position still
                // moves on.
                if (!stop)
                    ctx->pos = pos + 1;
            }
            sysctl_header_leave(h);
            spin_lock(&sysctl_tree_lock);
            if (stop)
                break;
        }
        spin_unlock(&sysctl_tree_lock);
    }
out:
    sysctl_header_leave(head);
    return 0;
}

static int sysctl_dentry_revalidate(dentry *d, unsigned int flags)
{
    // Lockless walks are sent back to be repeated in the ordinary mode.
    if (flags & PROC_LOOKUP_RCU)
        return -ECHILD;
    inode *in = d_inode(d);
    return in && !inode_header(in)->unregistering ? 1 : 0;
}

// Dentries of an unregistered table are not kept in the cache once unused.
static int sysctl_dentry_delete(const dentry *d)
{
    inode *in = d_inode(d);
    return in && inode_header(in)->unregistering;
}

// Returns 0 for a match. Sets can hold entries of the same name, so an equal name is not enough:
// the dentry's set must also be visible to the caller, or the lookup has to go on. A set without
// is_seen is visible to everyone.
static int sysctl_dentry_compare(const dentry *d, unsigned int len, const char *str, const qstr *name)
{
    inode *in = READ_ONCE(d->d_inode);
    if (!in || name->len != len || memcmp(name->name, str, len))
        return 1;
    sysctl_table_header *h = READ_ONCE(PROC_I(in)->sysctl_header);
    if (!h || h->unregistering)
        return 1;
    return !h->set->is_seen || h->set->is_seen(h->set) ? 0 : 1;
}

int sysctl_vfs_permission(inode *in, int mask)
{
    // Execute permission means search on a directory; a setting's file can never be executed,
    // whatever its mode.
    if ((mask & MAY_EXEC) && S_ISREG(in->i_mode))
        return -EACCES;
    sysctl_table_header *head = sysctl_header_enter(inode_header(in));
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    const sysctl_entry *e = inode_item(in);
    int err;
    // Only the top directory has no entry: anyone may read and search it, nobody may write.
    if (!e)
        err = (mask & MAY_WRITE) ? -EACCES : 0;
    else
        err = sysctl_access_check(head, e, mask & ~MAY_NOT_BLOCK);
    sysctl_header_leave(head);
    return err;
}

int sysctl_vfs_setattr(dentry *d, iattr *attr)
{
    // Mode and ownership come from the table and its root, so changes through the file system are
    // refused while other attributes are accepted.
    if (attr->ia_valid & (CHG_MODE | CHG_UID | CHG_GID))
        return -EPERM;
    inode *in = d_inode(d);
    int err = setattr_prepare(d, attr);
    if (err)
        return err;
    setattr_copy(in, attr);
    __mark_inode_dirty(in, ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES);
    return 0;
}

int sysctl_vfs_getattr(const path *p, stat_record *, u32, unsigned int)
{
    inode *in = d_inode(p->dentry);
    sysctl_table_header *head = sysctl_header_enter(inode_header(in));
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    // The stat layer fills the record from the inode; the entry's mode is
    // what it must see.
    if (const sysctl_entry *e = inode_item(in))
        in->i_mode = (umode_t)((in->i_mode & S_IFMT) | (e->mode & S_IALLUGO));
    sysctl_header_leave(head);
    return 0;
}

int sysctl_vfs_open(inode *in, file *f)
{
    sysctl_table_header *head = sysctl_header_enter(inode_header(in));
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    // Remembers the event count at open, so that poll reports only later changes. Going through
    // unsigned int avoids sign extension and matches the conversion in sysctl_vfs_poll.
    if (const sysctl_entry *e = inode_item(in); e && e->poll_record)
        f->private_data = reinterpret_cast<void *>((uintptr_t)(unsigned int)atomic_read(&e->poll_record->event));
    sysctl_header_leave(head);
    return 0;
}

unsigned int sysctl_vfs_poll(file *f, poll_request *)
{
    inode *in = file_inode(f);
    const sysctl_entry *e = inode_item(in);
    sysctl_table_header *head = sysctl_header_enter(inode_header(in));
    if (IS_ERR(head))
        return POLL_GONE;
    unsigned int ret = POLL_DEFAULT;
    // Waiters join the record's queue through the poll layer's request.
    if (e && e->proc_handler && e->poll_record) {
        auto event = (uintptr_t)(unsigned int)atomic_read(&e->poll_record->event);
        // The new count is stored at once, so each open file reports a change a single time:
        // opened at 4 and notified to 5, the first poll says changed and the next gives the
        // default again.
        if (event != reinterpret_cast<uintptr_t>(f->private_data)) {
            f->private_data = reinterpret_cast<void *>(event);
            ret = POLL_CHANGED;
        }
    }
    sysctl_header_leave(head);
    return ret;
}

static ssize_t sysctl_vfs_rw(kiocb *iocb, iov_iter *iter, int write)
{
    inode *in = file_inode(iocb->ki_filp);
    const sysctl_entry *e = inode_item(in);
    // Without an entry the inode is the top directory, which has no handler to call.
    if (!e)
        return -EISDIR;
    return sysctl_call_handler(inode_header(in), e, iter, &iocb->ki_pos, write);
}

ssize_t sysctl_vfs_read_iter(kiocb *iocb, iov_iter *iter) { return sysctl_vfs_rw(iocb, iter, 0); }
ssize_t sysctl_vfs_write_iter(kiocb *iocb, iov_iter *iter) { return sysctl_vfs_rw(iocb, iter, 1); }

constinit const inode_operations sysctl_dir_inode_ops = {
    .lookup = sysctl_vfs_lookup,
    .permission = sysctl_vfs_permission,
    .setattr = sysctl_vfs_setattr,
    .getattr = sysctl_vfs_getattr,
};

constinit const file_operations sysctl_dir_file_ops = {
    .llseek = proc_default_llseek,
    .read = proc_dir_read_refused,
    .readdir_shared = sysctl_vfs_readdir,
};

constinit const inode_operations sysctl_file_inode_ops = {
    .permission = sysctl_vfs_permission,
    .setattr = sysctl_vfs_setattr,
    .getattr = sysctl_vfs_getattr,
};

// No release is needed, because open keeps only a number in private_data and holds no use of the
// header.
constinit const file_operations sysctl_file_ops = {
    .llseek = proc_default_llseek,
    .read_iter = sysctl_vfs_read_iter,
    .write_iter = sysctl_vfs_write_iter,
    .poll = sysctl_vfs_poll,
    .open = sysctl_vfs_open,
};

constinit const dentry_operations sysctl_dentry_ops = {
    .d_revalidate = sysctl_dentry_revalidate,
    .d_compare = sysctl_dentry_compare,
    .d_delete = sysctl_dentry_delete,
};
