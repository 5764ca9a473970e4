// sysfs over an in-memory tree, until the kernel-state file systems exist.
// Entries are keyed by name and namespace tag; each node counts its users,
// and holds its parent and (for a link) its target, so a link follows a
// moved target and a removed node stays valid while someone holds it.
#include <morvu/sysfs.h>
#include <morvu/sysfs_standin.h>
#include <morvu/kobject.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>

// Keeps a tree of counted nodes under sysfs_root and answers the sysfs calls for objects, files,
// groups and links from it. add_node enters a node and remove_node takes out a whole subtree; the
// creating calls then fill in the object, attribute, owner or link target. An object needs its
// directory first, because kobj->sd is where its files, groups and links are placed. The
// sysfs_standin_ functions find nodes by path and call an attribute's methods directly, with no
// open file in between. The debugfs calls only report that debugfs is absent.
kobject *firmware_kobj;

namespace {
// The initial count belongs to no child, so balanced gets and puts never bring it to zero and
// kernfs_put does not try to free this static node. The null parent is what ends the upward walk
// in node_path.
constinit kernfs_node sysfs_root = {
    .count = ATOMIC_INIT(1),
    .flags = KERNFS_DIR,
    .mode = 0755,
    .name = "",
    .ns = nullptr,
    .parent = nullptr,
    .sibling = LIST_HEAD_INIT(sysfs_root.sibling),
    .children = LIST_HEAD_INIT(sysfs_root.children),
    .subdirs = 0,
    .priv = nullptr,
    .attr = nullptr,
    .bin = false,
    .target = nullptr,
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
};

// Tags are compared as pointers, so one name may occur once per tag. The result carries no
// reference.
kernfs_node *find(kernfs_node *dir, const char *name, const void *ns)
{
    for (list_head *pos = dir->children.next; pos != &dir->children; pos = pos->next) {
        kernfs_node *kn = container_of(pos, kernfs_node, sibling);
        if (kn->ns == ns && !strcmp(kn->name, name))
            return kn;
    }
    return nullptr;
}

// A new entry in dir, owned by the tree's reference.
kernfs_node *add_node(kernfs_node *dir, const char *name, unsigned short type, umode_t mode, const void *ns,
                      int *err)
{
    // err is written only on failure, so callers may read it only after a null result.
    if (find(dir, name, ns)) {
        *err = -EEXIST;
        return nullptr;
    }
    auto *kn = static_cast<kernfs_node *>(kzalloc(sizeof(kernfs_node), GFP_KERNEL));
    char *copy = kn ? kstrdup(name, GFP_KERNEL) : nullptr;
    // If the node allocation failed, copy is null too, so one test covers both failures; kfree
    // accepts the null node.
    if (!copy) {
        kfree(kn);
        *err = -ENOMEM;
        return nullptr;
    }
    // This count is the tree's own reference, which remove_node gives back.
    atomic_set(&kn->count, 1);
    kn->flags = type;
    kn->mode = mode;
    kn->name = copy;
    kn->ns = ns;
    INIT_LIST_HEAD(&kn->children);
    // A child holds its parent, so a removed node that is still in use can go on walking upwards.
    // kernfs_put returns this reference when the child is freed.
    kernfs_get(dir);
    kn->parent = dir;
    list_add_tail(&kn->sibling, &dir->children);
    if (type == KERNFS_DIR)
        dir->subdirs++;
    return kn;
}

// Must run while kn->parent still names the old directory, whose subdirectory count is lowered
// through it.
void unlink_node(kernfs_node *kn)
{
    list_del_init(&kn->sibling);
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->subdirs--;
}

// Removes kn and everything below it from the tree.
void remove_node(kernfs_node *kn)
{
    // The flag makes a second removal do nothing, so the tree's reference is dropped only once.
    if (!kn || (kn->flags & KERNFS_REMOVED))
        return;
    // Removing the first child also unlinks it, so the loop fetches the list head anew each time
    // rather than keeping a pointer into a freed node.
    while (kernfs_has_children(kn))
        remove_node(container_of(kn->children.next, kernfs_node, sibling));
    unlink_node(kn);
    kn->flags |= KERNFS_REMOVED;
    kernfs_put(kn);
}

// A null object stands for the root. An object without a directory gives null, which is a
// different case that callers have to test.
kernfs_node *dir_of(kobject *kobj) { return kobj ? kobj->sd : &sysfs_root; }

void owner_of(kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    *uid = GLOBAL_ROOT_UID;
    *gid = GLOBAL_ROOT_GID;
    if (kobj)
        kobject_owner_ids(kobj, uid, gid);
}

// The node stores the object and attribute pointers without taking references, so both must
// outlive the file. Owner and group come from the object.
int add_file(kobject *kobj, kernfs_node *dir, const attribute *attr, umode_t mode, bool bin, const void *ns)
{
    int err;
    kernfs_node *kn = add_node(dir, attr->name, KERNFS_FILE, mode, ns, &err);
    if (!kn)
        return err;
    kn->priv = kobj;
    kn->attr = attr;
    kn->bin = bin;
    owner_of(kobj, &kn->uid, &kn->gid);
    return 0;
}

void remove_named(kernfs_node *dir, const char *name, const void *ns, unsigned int type)
{
    kernfs_node *kn = dir ? find(dir, name, ns) : nullptr;
    // The type must match, so removing a file cannot take away a directory or link that has the
    // same name.
    if (kn && kernfs_type(kn) == type)
        remove_node(kn);
}

umode_t visible_mode(kobject *kobj, const attribute_group *grp, attribute *attr, int i)
{
    return grp->is_visible ? grp->is_visible(kobj, attr, i) : attr->mode;
}

umode_t visible_bin_mode(kobject *kobj, const attribute_group *grp, bin_attribute *attr, int i)
{
    return grp->is_bin_visible ? grp->is_bin_visible(kobj, attr, i) : attr->attr.mode;
}

// The files of a group in dir; on a failure those already made go again.
int add_group_files(kobject *kobj, kernfs_node *dir, const attribute_group *grp)
{
    // i and j live outside the loops because they record how far creation got. The entry that
    // failed is not removed, so after -EEXIST the entry already there survives.
    int err = 0, i = 0, j = 0;
    for (; grp->attrs && grp->attrs[i]; i++) {
        umode_t mode = visible_mode(kobj, grp, grp->attrs[i], i);
        // A mode of 0 means the attribute is hidden: it is skipped and does not count as an error.
        if (mode && (err = add_file(kobj, dir, grp->attrs[i], mode, false, nullptr)))
            break;
    }
    if (!err) {
        for (; grp->bin_attrs && grp->bin_attrs[j]; j++) {
            umode_t mode = visible_bin_mode(kobj, grp, grp->bin_attrs[j], j);
            if (mode && (err = add_file(kobj, dir, &grp->bin_attrs[j]->attr, mode, true, nullptr)))
                break;
        }
    }
    if (err) {
        while (j-- > 0)
            remove_named(dir, grp->bin_attrs[j]->attr.name, nullptr, KERNFS_FILE);
        while (i-- > 0)
            remove_named(dir, grp->attrs[i]->name, nullptr, KERNFS_FILE);
    }
    return err;
}

void remove_group_files(kernfs_node *dir, const attribute_group *grp)
{
    for (int i = 0; grp->attrs && grp->attrs[i]; i++)
        remove_named(dir, grp->attrs[i]->name, nullptr, KERNFS_FILE);
    for (int i = 0; grp->bin_attrs && grp->bin_attrs[i]; i++)
        remove_named(dir, grp->bin_attrs[i]->attr.name, nullptr, KERNFS_FILE);
}

// The link of that name in dir; the tag is the target's in a filtered
// directory.
kernfs_node *find_link(kernfs_node *dir, kobject *target, const char *name)
{
    const void *ns = (dir->flags & KERNFS_NS) && target ? kobject_ns_tag(target) : nullptr;
    kernfs_node *kn = find(dir, name, ns);
    return kn && kernfs_type(kn) == KERNFS_LINK ? kn : nullptr;
}

int set_owner(kernfs_node *kn, kuid_t uid, kgid_t gid)
{
    if (!kn)
        return -ENOENT;
    kn->uid = uid;
    kn->gid = gid;
    return 0;
}

// The node's path below the root, into buf.
int node_path(const kernfs_node *kn, char *buf, size_t size)
{
    size_t len = 0; // a separator per name; the first one becomes the terminator
    for (const kernfs_node *p = kn; p->parent; p = p->parent)
        len += strlen(p->name) + 1;
    // len already includes the terminator, so a buffer of exactly len bytes is enough. For the
    // root, len is 0 and only one byte is needed.
    if (!size || len > size)
        return -ENAMETOOLONG;
    if (!len) {
        buf[0] = '\0';
        return 0;
    }
    // The path is filled from the back, as the walk goes from the node to the root. For
    // devices/foo, len is 12 and the terminator goes to index 11, foo to 8, the slash to 7 and
    // devices to 0.
    size_t end = len - 1;
    buf[end] = '\0';
    for (const kernfs_node *p = kn; p->parent; p = p->parent) {
        size_t n = strlen(p->name);
        end -= n;
        memcpy(buf + end, p->name, n);
        if (end)
            buf[--end] = '/';
    }
    return 0;
}

bool page_aligned(const char *buf) { return !(reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1)); }
} // namespace

void kernfs_get(kernfs_node *kn)
{
    if (kn)
        atomic_inc(&kn->count);
}

void kernfs_put(kernfs_node *kn)
{
    // Freeing a node releases its hold on the parent, which may in turn be the last one. The loop
    // climbs instead of recursing, so a deep tree costs no stack; only a link's target is released
    // by a nested call.
    while (kn && atomic_dec_and_test(&kn->count)) {
        kernfs_node *parent = kn->parent;
        kernfs_put(kn->target);
        kfree(kn->name);
        kfree(kn);
        kn = parent;
    }
}

// A null parent means the root. The caller owns the returned reference and must drop it with
// kernfs_put; a name not found gives null.
kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns)
{
    kernfs_node *kn = find(parent ? parent : &sysfs_root, name, ns);
    kernfs_get(kn);
    return kn;
}

void kernfs_enable_ns(kernfs_node *kn)
{
    // The flag changes which tag link lookups use, so it should be set on a directory that is
    // still empty. Both checks only warn, and the flag is set regardless.
    WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
    WARN_ON_ONCE(kernfs_has_children(kn));
    kn->flags |= KERNFS_NS;
}

int sysfs_dir_create(kobject *kobj, const void *ns)
{
    // A parent that is not in sysfs is an error; only an object with no parent at all goes under
    // the root.
    if (kobj->parent && !kobj->parent->sd)
        return -ENOENT;
    int err;
    kernfs_node *kn = add_node(dir_of(kobj->parent), kobj->name, KERNFS_DIR, 0755, ns, &err);
    if (!kn)
        return err;
    kn->priv = kobj;
    owner_of(kobj, &kn->uid, &kn->gid);
    kobj->sd = kn;
    return 0;
}

void sysfs_dir_remove(kobject *kobj)
{
    kernfs_node *kn = kobj->sd;
    // The object lets go of the pointer first, because remove_node may free the node.
    kobj->sd = nullptr;
    remove_node(kn);
}

int sysfs_dir_rename(kobject *kobj, const char *new_name, const void *new_ns)
{
    kernfs_node *kn = kobj->sd;
    if (!kn)
        return -ENOENT;
    kernfs_node *other = find(kn->parent, new_name, new_ns);
    // Finding the node itself is allowed, so renaming to the current name and tag succeeds.
    if (other && other != kn)
        return -EEXIST;
    // The copy is made before the old name is freed. A failed allocation then leaves the node
    // unchanged, and new_name may even point at the old name.
    char *copy = kstrdup(new_name, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    kfree(kn->name);
    kn->name = copy;
    kn->ns = new_ns;
    return 0;
}

int sysfs_dir_move(kobject *kobj, kobject *new_parent, const void *new_ns)
{
    kernfs_node *kn = kobj->sd;
    if (!kn)
        return -ENOENT;
    // Without a new parent the object goes to its kset's directory, or to the root if it has no
    // kset.
    kernfs_node *dir = new_parent ? new_parent->sd : (kobj->kset ? kobj->kset->kobj.sd : &sysfs_root);
    if (!dir)
        return -ENOENT;
    if (dir == kn->parent && kn->ns == new_ns)
        return 0;
    if (find(dir, kn->name, new_ns))
        return -EEXIST;
    unlink_node(kn);
    kernfs_node *old = kn->parent;
    // The new parent is pinned before the old one is released below. When only the tag changes
    // they are the same directory, and the reverse order could drop its count too far.
    kernfs_get(dir);
    kn->parent = dir;
    kn->ns = new_ns;
    list_add_tail(&kn->sibling, &dir->children);
    dir->subdirs++;
    kernfs_put(old);
    return 0;
}

int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns)
{
    if (!kobj || !kobj->sd || !attr)
        return -EINVAL;
    return add_file(kobj, kobj->sd, attr, attr->mode, false, ns);
}

void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns)
{
    remove_named(kobj->sd, attr->name, ns, KERNFS_FILE);
}

bool sysfs_remove_file_self(kobject *kobj, const attribute *attr)
{
    kernfs_node *kn = kobj->sd ? find(kobj->sd, attr->name, nullptr) : nullptr;
    if (!kn || kernfs_type(kn) != KERNFS_FILE)
        return false;
    remove_node(kn);
    return true;
}

int sysfs_create_bin_file(kobject *kobj, const bin_attribute *attr)
{
    if (!kobj || !kobj->sd || !attr)
        return -EINVAL;
    return add_file(kobj, kobj->sd, &attr->attr, attr->attr.mode, true, nullptr);
}

void sysfs_remove_bin_file(kobject *kobj, const bin_attribute *attr)
{
    remove_named(kobj->sd, attr->attr.name, nullptr, KERNFS_FILE);
}

int sysfs_create_group(kobject *kobj, const attribute_group *grp)
{
    if (!kobj->sd)
        return -EINVAL;
    kernfs_node *dir = kobj->sd;
    if (grp->name) {
        int err;
        dir = add_node(kobj->sd, grp->name, KERNFS_DIR, 0755, nullptr, &err);
        if (!dir)
            return err;
        dir->priv = kobj;
        owner_of(kobj, &dir->uid, &dir->gid);
    }
    int err = add_group_files(kobj, dir, grp);
    // add_group_files has already undone its files; what remains is the group's own directory,
    // which an unnamed group does not have.
    if (err && grp->name)
        remove_node(dir);
    return err;
}

void sysfs_remove_group(kobject *kobj, const attribute_group *grp)
{
    if (!kobj->sd)
        return;
    // Removing the directory takes its files along, including any added to it later. An unnamed
    // group shares the object's directory, so its files go one by one.
    if (grp->name)
        remove_named(kobj->sd, grp->name, nullptr, KERNFS_DIR);
    else
        remove_group_files(kobj->sd, grp);
}

int sysfs_create_groups(kobject *kobj, const attribute_group *const *groups)
{
    for (int i = 0; groups && groups[i]; i++) {
        int err = sysfs_create_group(kobj, groups[i]);
        if (err) {
            // The failing group removed its own entries, so only the groups before it are undone,
            // the latest first.
            while (i-- > 0)
                sysfs_remove_group(kobj, groups[i]);
            return err;
        }
    }
    return 0;
}

void sysfs_remove_groups(kobject *kobj, const attribute_group *const *groups)
{
    for (int i = 0; groups && groups[i]; i++)
        sysfs_remove_group(kobj, groups[i]);
}

int sysfs_create_link(kobject *kobj, kobject *target, const char *name)
{
    kernfs_node *dir = dir_of(kobj);
    if (!dir || !target || !target->sd)
        return -ENOENT;
    // In a directory with the namespace flag a link carries its target's tag, so that links of one
    // name to targets in different namespaces can stand side by side.
    const void *ns = (dir->flags & KERNFS_NS) ? kobject_ns_tag(target) : nullptr;
    int err;
    kernfs_node *kn = add_node(dir, name, KERNFS_LINK, 0777, ns, &err);
    if (!kn)
        return err;
    // The link counts as a user of the target node, which keeps the pointer valid after the target
    // is removed. kernfs_put drops this hold along with the link.
    kernfs_get(target->sd);
    kn->target = target->sd;
    kn->priv = kobj;
    owner_of(target, &kn->uid, &kn->gid);
    return 0;
}

// Only untagged links are found here. One made in a namespace directory needs sysfs_link_delete,
// which derives the tag from the target.
void sysfs_remove_link(kobject *kobj, const char *name)
{
    kernfs_node *dir = dir_of(kobj);
    if (dir)
        remove_named(dir, name, nullptr, KERNFS_LINK);
}

void sysfs_link_delete(kobject *kobj, kobject *target, const char *name)
{
    kernfs_node *dir = dir_of(kobj);
    if (kernfs_node *kn = dir ? find_link(dir, target, name) : nullptr)
        remove_node(kn);
}

int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name, const char *new_name,
                         const void *new_ns)
{
    kernfs_node *dir = dir_of(kobj);
    kernfs_node *kn = dir ? find_link(dir, target, old_name) : nullptr;
    if (!kn)
        return -ENOENT;
    // The name was found, but the link must also point at the directory the target has now;
    // otherwise it is someone else's link.
    if (kn->target != target->sd)
        return -EINVAL;
    // In a directory without the namespace flag new_ns is ignored, so the renamed link stays
    // findable under a null tag.
    const void *ns = (dir->flags & KERNFS_NS) ? new_ns : nullptr;
    kernfs_node *other = find(dir, new_name, ns);
    if (other && other != kn)
        return -EEXIST;
    char *copy = kstrdup(new_name, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    kfree(kn->name);
    kn->name = copy;
    kn->ns = ns;
    return 0;
}

int sysfs_change_owner(kobject *kobj, kuid_t uid, kgid_t gid)
{
    kernfs_node *dir = kobj->sd;
    if (!dir)
        return -EINVAL;
    set_owner(dir, uid, gid);
    // The object's own files and group directories, not its children's.
    for (list_head *pos = dir->children.next; pos != &dir->children; pos = pos->next) {
        kernfs_node *kn = container_of(pos, kernfs_node, sibling);
        // Links keep their owner, and a child object's directory is passed over because its priv
        // is the child. A group directory has this object as priv, so it and its files are
        // changed.
        if (kernfs_type(kn) == KERNFS_LINK || kn->priv != kobj)
            continue;
        if (kernfs_type(kn) == KERNFS_DIR && kn->priv->sd == kn)
            continue;
        set_owner(kn, uid, gid);
        if (kernfs_type(kn) == KERNFS_DIR)
            for (list_head *f = kn->children.next; f != &kn->children; f = f->next)
                set_owner(container_of(f, kernfs_node, sibling), uid, gid);
    }
    return 0;
}

int sysfs_file_change_owner(kobject *kobj, const char *name, kuid_t uid, kgid_t gid)
{
    kernfs_node *kn = kobj->sd ? find(kobj->sd, name, nullptr) : nullptr;
    // A directory or link of that name is treated as missing, and set_owner turns the null into
    // -ENOENT.
    return set_owner(kn && kernfs_type(kn) == KERNFS_FILE ? kn : nullptr, uid, gid);
}

int sysfs_groups_change_owner(kobject *kobj, const attribute_group *const *groups, kuid_t uid, kgid_t gid)
{
    if (!kobj->sd)
        return -EINVAL;
    for (int g = 0; groups && groups[g]; g++) {
        const attribute_group *grp = groups[g];
        kernfs_node *dir = kobj->sd;
        if (grp->name) {
            dir = find(kobj->sd, grp->name, nullptr);
            if (!dir)
                return -ENOENT;
            set_owner(dir, uid, gid);
        }
        // Results are dropped on purpose of the walk: an attribute hidden at creation has no node,
        // and its -ENOENT does not stop the others. Only a missing group directory fails the call.
        for (int i = 0; grp->attrs && grp->attrs[i]; i++)
            set_owner(find(dir, grp->attrs[i]->name, nullptr), uid, gid);
        for (int i = 0; grp->bin_attrs && grp->bin_attrs[i]; i++)
            set_owner(find(dir, grp->bin_attrs[i]->attr.name, nullptr), uid, gid);
    }
    return 0;
}

int sysfs_link_change_owner(kobject *kobj, kobject *target, const char *name, kuid_t uid, kgid_t gid)
{
    kernfs_node *dir = dir_of(kobj);
    kernfs_node *kn = dir ? find_link(dir, target, name) : nullptr;
    if (kn && kn->target != target->sd)
        return -ENOENT;
    return set_owner(kn, uid, gid);
}

int sysfs_emit(char *buf, const char *fmt, ...)
{
    // No size is passed in, so a whole page is assumed to start at buf. An unaligned pointer would
    // make that assumption false; it warns and writes nothing.
    if (WARN(!buf || !page_aligned(buf), "invalid sysfs_emit: buf:%p\n", buf))
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf, PAGE_SIZE, fmt, args);
    va_end(args);
    return len;
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
    if (WARN(!buf || !page_aligned(buf) || at < 0 || at >= (int)PAGE_SIZE,
             "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
        return 0;
    va_list args;
    va_start(args, fmt);
    // The limit shrinks by the offset, so the text and its terminator stay within the page. The
    // result counts this piece only.
    int len = vscnprintf(buf + at, PAGE_SIZE - at, fmt, args);
    va_end(args);
    return len;
}

bool debugfs_initialized() { return false; }
// An error pointer, not null, is returned, so callers have to test with IS_ERR.
dentry *debugfs_create_dir(const char *, dentry *) { return ERR_PTR<dentry>(-ENODEV); }
dentry *debugfs_create_file(const char *, umode_t, dentry *, void *, const file_operations *)
{
    return ERR_PTR<dentry>(-ENODEV);
}
void debugfs_remove(dentry *) {}

// Walks one name at a time from the root; leading slashes and one trailing slash are accepted,
// while a doubled slash inside finds nothing. Tags are not compared, so among equal names the one
// added first wins. Links are not followed, and the result carries no reference.
kernfs_node *sysfs_standin_lookup(const char *path)
{
    kernfs_node *kn = &sysfs_root;
    while (*path == '/')
        path++;
    while (*path && kn) {
        const char *end = strchrnul(path, '/');
        size_t n = end - path;
        kernfs_node *next = nullptr;
        for (list_head *pos = kn->children.next; pos != &kn->children; pos = pos->next) {
            kernfs_node *c = container_of(pos, kernfs_node, sibling);
            if (strlen(c->name) == n && !memcmp(c->name, path, n)) {
                next = c;
                break;
            }
        }
        kn = next;
        // At the last name end points at the terminator, and stepping past it would read beyond
        // the string.
        path = *end ? end + 1 : end;
    }
    return kn;
}

int sysfs_standin_list(const char *path, char *buf, size_t size)
{
    kernfs_node *dir = sysfs_standin_lookup(path);
    if (!dir)
        return -ENOENT;
    if (kernfs_type(dir) != KERNFS_DIR)
        return -ENOTDIR;
    size_t len = 0;
    if (size)
        buf[0] = '\0';
    // scnprintf returns what it stored, not what it wanted to store, so len stays below a nonzero
    // size. Names that do not fit are cut off, and the call still returns 0.
    for (list_head *pos = dir->children.next; pos != &dir->children; pos = pos->next)
        len += scnprintf(buf + len, size - len, "%s\n", container_of(pos, kernfs_node, sibling)->name);
    return 0;
}

namespace {
// The file at path when its mode allows the access, else the error.
kernfs_node *file_for(const char *path, umode_t access, ssize_t *err)
{
    kernfs_node *kn = sysfs_standin_lookup(path);
    *err = !kn ? -ENOENT : kernfs_type(kn) != KERNFS_FILE ? -EISDIR : !(kn->mode & access) ? -EACCES : 0;
    // access is a mask of read or write bits, and a single matching bit is enough. Anything found
    // that is not a file, a link included, gives -EISDIR.
    return *err ? nullptr : kn;
}

bin_attribute *bin_of(const kernfs_node *kn)
{
    // Valid only for a node whose bin flag is set: the stored attribute is then the member inside
    // a bin_attribute.
    return container_of(const_cast<attribute *>(kn->attr), bin_attribute, attr);
}

const sysfs_ops *ops_of(const kernfs_node *kn)
{
    const kobject_type_ops *kt = kn->priv->ktype;
    return kt ? kt->sysfs_ops : nullptr;
}
} // namespace

// page must have room for PAGE_SIZE bytes, since all of it is cleared first. The result is
// whatever the attribute's method returns, or -EIO when there is no such method.
ssize_t sysfs_standin_read(const char *path, char *page)
{
    ssize_t err;
    kernfs_node *kn = file_for(path, S_IRUGO, &err);
    if (!kn)
        return err;
    memset(page, 0, PAGE_SIZE);
    if (kn->bin) {
        bin_attribute *battr = bin_of(kn);
        // A size of 0 means unknown, so a full page is requested. A size of 100 requests 100
        // bytes, and a larger file yields at most its first page.
        size_t count = battr->size && battr->size < PAGE_SIZE ? battr->size : PAGE_SIZE;
        return battr->read ? battr->read(nullptr, kn->priv, battr, page, 0, count) : -EIO;
    }
    const sysfs_ops *ops = ops_of(kn);
    return ops && ops->show ? ops->show(kn->priv, const_cast<attribute *>(kn->attr), page) : -EIO;
}

ssize_t sysfs_standin_write(const char *path, const char *buf, size_t count)
{
    ssize_t err;
    kernfs_node *kn = file_for(path, S_IWUGO, &err);
    if (!kn)
        return err;
    if (kn->bin) {
        bin_attribute *battr = bin_of(kn);
        // A write longer than a sized file is shortened to the size. It starts at offset 0 each
        // time.
        if (battr->size && count > battr->size)
            count = battr->size;
        return battr->write ? battr->write(nullptr, kn->priv, battr, const_cast<char *>(buf), 0, count) : -EIO;
    }
    const sysfs_ops *ops = ops_of(kn);
    if (!ops || !ops->store)
        return -EIO;
    // A store sees at most a page, terminated like a page copied from user space.
    char *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    // One byte is held back so that the zeroed page still ends the text: with 4096-byte pages,
    // 5000 bytes are cut to 4095.
    count = min(count, (size_t)(PAGE_SIZE - 1));
    memcpy(page, buf, count);
    ssize_t ret = ops->store(kn->priv, const_cast<attribute *>(kn->attr), page, count);
    kfree(page);
    return ret;
}

int sysfs_standin_link_target(const char *path, char *buf, size_t size)
{
    kernfs_node *kn = sysfs_standin_lookup(path);
    if (!kn)
        return -ENOENT;
    if (kernfs_type(kn) != KERNFS_LINK)
        return -EINVAL;
    // The path starts below the root with no leading slash. It is built from the target's present
    // parents, so it changes when the target moves.
    return node_path(kn->target, buf, size);
}
