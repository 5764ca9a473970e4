// Software nodes: firmware properties built in memory from property entries,
// registered as kobjects and served through the firmware-node interface.
#include <morvu/property.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/device.h>
#include <morvu/fwnode.h>
#include <morvu/idr.h>
#include <morvu/kobject.h>
#include <morvu/init.h>

// Keeps firmware properties in null-name-terminated arrays and exposes them through handles
// embedded in reference-counted kobjects. The property_entry functions look up, copy and free
// arrays; the software_node callbacks reach them from a handle through to_swnode and the node it
// describes. Both ways of creating a node, from a caller's description or from copied properties,
// end in swnode_register, and the last kobject_put leads to software_node_release. swnode_kset is
// the shared registry that maps a description back to its live object, so software_node_init has
// to run before such lookups can succeed.
static const property_entry *entry_by_name(const property_entry *props, const char *propname)
{
    if (!props)
        return nullptr;
    for (; props->name; props++)
        if (!strcmp(props->name, propname))
            return props;
    return nullptr;
}

// An inline value sits inside the entry itself, so the pointer is good for no longer than the
// entry stays in place.
static const void *entry_value(const property_entry *prop)
{
    return prop->is_inline ? static_cast<const void *>(&prop->value) : prop->value.pointer;
}

// Errors tell the cases apart: -EINVAL for no such property, -ENODATA for one without data,
// -EOVERFLOW when more bytes are asked for than are stored. Asking for fewer is allowed.
const void *property_entry_find(const property_entry *props, const char *propname, size_t length)
{
    const property_entry *prop = entry_by_name(props, propname);
    if (!prop)
        return ERR_PTR(-EINVAL);
    const void *pointer = entry_value(prop);
    if (!pointer || !prop->length)
        return ERR_PTR(-ENODATA);
    if (length > prop->length)
        return ERR_PTR(-EOVERFLOW);
    return pointer;
}

// An entry of zero length still counts as present, although property_entry_find answers -ENODATA
// for it.
bool property_entry_present(const property_entry *props, const char *propname)
{
    return entry_by_name(props, propname) != nullptr;
}

int property_entry_read_int_array(const property_entry *props, const char *propname,
                                  unsigned int elem_size, void *val, size_t nval)
{
    // A null val asks for the element count: a property of 8 bytes read with elem_size 2 answers
    // 4.
    if (!val) {
        const property_entry *prop = entry_by_name(props, propname);
        return prop ? (int)(prop->length / elem_size) : -EINVAL;
    }
    if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
        return -ENXIO;
    // The request is all or nothing: asking for three u32 values from an 8-byte property fails
    // with -EOVERFLOW and leaves val untouched.
    size_t length = nval * elem_size;
    const void *pointer = property_entry_find(props, propname, length);
    if (IS_ERR(pointer))
        return (int)PTR_ERR(pointer);
    // No kind check: bytes read as wider values come out in memory order.
    memcpy(val, pointer, length);
    return 0;
}

// Copies pointers and not text, so the strings still belong to the property and must not be freed
// by the caller.
int property_entry_read_string_array(const property_entry *props, const char *propname,
                                     const char **strings, size_t nval)
{
    const property_entry *prop = entry_by_name(props, propname);
    if (!prop)
        return -EINVAL;
    size_t n = prop->length / sizeof(const char *);
    if (!strings)
        return (int)n;
    // A short read is not an error here: with three strings stored, nval of 5 returns 3 and nval
    // of 2 returns 2.
    size_t count = n < nval ? n : nval;
    size_t length = count * sizeof(const char *);
    const void *pointer = property_entry_find(props, propname, length);
    if (IS_ERR(pointer))
        return (int)PTR_ERR(pointer);
    memcpy(strings, pointer, length);
    return (int)count;
}

// The strings go first because the array that holds their pointers may itself be freed next. A
// null name is accepted, which lets property_entry_copy_data use this to undo a nearly finished
// copy.
static void property_entry_free_data(const property_entry *p)
{
    const void *pointer = entry_value(p);
    if (p->type == DEV_PROP_STRING && pointer) {
        auto *strs = static_cast<char *const *>(pointer);
        for (size_t i = 0; i < p->length / sizeof(const char *); i++)
            kfree(strs[i]);
    }
    if (!p->is_inline)
        kfree(const_cast<void *>(p->value.pointer));
    kfree(const_cast<char *>(p->name));
}

static bool copy_strings(const char **dst, const char *const *src, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        dst[i] = src[i] ? kstrdup(src[i], GFP_KERNEL) : nullptr;
        if (src[i] && !dst[i]) {
            // Element i failed and holds nothing, so freeing starts at the one before it: a
            // failure at 2 frees 1 and 0.
            while (i--)
                kfree(const_cast<char *>(dst[i]));
            return false;
        }
    }
    return true;
}

// dst must arrive zeroed, since is_inline is set on one path and otherwise assumed to be false. On
// failure all that was allocated for dst has been released again.
static int property_entry_copy_data(property_entry *dst, const property_entry *src)
{
    const void *pointer = entry_value(src);
    if (!src->is_inline && !src->length)
        return -ENODATA;
    // References always live out of line: their records outgrow the entry.
    if (src->type == DEV_PROP_REF && src->is_inline)
        return -EINVAL;

    void *dst_ptr;
    // Size decides where the copy lives, whatever the source did. A single string pointer always
    // fits in the value, so a one-string array held out of line becomes inline in the copy.
    if (src->length <= sizeof(dst->value)) {
        dst_ptr = &dst->value;
        dst->is_inline = true;
    } else {
        dst_ptr = kmalloc(src->length, GFP_KERNEL);
        if (!dst_ptr)
            return -ENOMEM;
        dst->value.pointer = dst_ptr;
    }
    if (src->type == DEV_PROP_STRING) {
        if (!copy_strings(static_cast<const char **>(dst_ptr), static_cast<const char *const *>(pointer),
                          src->length / sizeof(const char *))) {
            if (!dst->is_inline)
                kfree(dst_ptr);
            return -ENOMEM;
        }
    } else {
        memcpy(dst_ptr, pointer, src->length);
    }
    // Length and type must be in place before the name is duplicated, because
    // property_entry_free_data uses them to find the copied strings if that fails.
    dst->length = src->length;
    dst->type = src->type;
    dst->name = kstrdup(src->name, GFP_KERNEL);
    if (!dst->name) {
        property_entry_free_data(dst);
        return -ENOMEM;
    }
    return 0;
}

// Makes a deep copy to be released with property_entries_free. Null gives null and failure gives
// an error pointer, so callers need IS_ERR and not a null test.
property_entry *property_entries_dup(const property_entry *properties)
{
    if (!properties)
        return nullptr;
    size_t n = 0;
    while (properties[n].name)
        n++;
    // The extra zeroed entry has a null name and ends the copy; zeroing the others meets what
    // property_entry_copy_data expects of dst.
    auto *p = static_cast<property_entry *>(kcalloc(n + 1, sizeof(property_entry), GFP_KERNEL));
    if (!p)
        return ERR_PTR<property_entry>(-ENOMEM);
    for (size_t i = 0; i < n; i++) {
        int ret = property_entry_copy_data(&p[i], &properties[i]);
        if (ret) {
            // The entry that failed has already cleaned up after itself, so only those before it
            // are freed.
            while (i--)
                property_entry_free_data(&p[i]);
            kfree(p);
            return ERR_PTR<property_entry>(ret);
        }
    }
    return p;
}

void property_entries_free(const property_entry *properties)
{
    if (!properties)
        return;
    for (const property_entry *p = properties; p->name; p++)
        property_entry_free_data(p);
    kfree(const_cast<property_entry *>(properties));
}

// Registered software nodes: each is a kobject in /sys/kernel/software_nodes
// and a firmware-node handle served by the entries above.
namespace {

// One live node. The embedded kobject carries the reference count, and the embedded fwnode is the
// handle given out, so neither may be used once the last reference is gone.
struct swnode {
    // Drawn from the parent's child_ids, or from swnode_root_ids for a node without a parent, and
    // returned to the same pool on release.
    int id;
    kobject kobj;
    fwnode_handle fwnode;
    // Not copied: the description and its properties must stay valid while this object lives.
    const software_node *node;
    ida child_ids;
    list_head entry; // on the parent's children
    list_head children;
    swnode *parent;
    // Set when node and its properties were allocated for this object, which makes
    // software_node_release free them.
    unsigned int allocated : 1;
};

DEFINE_IDA(swnode_root_ids);

swnode *kobj_to_swnode(kobject *kobj) { return container_of(kobj, swnode, kobj); }

// Gives null for null, error and foreign handles. The get, put and property callbacks use the
// result unchecked, so they must be given software-node handles.
swnode *to_swnode(const fwnode_handle *fwnode)
{
    return is_software_node(fwnode) ? container_of(const_cast<fwnode_handle *>(fwnode), swnode, fwnode) : nullptr;
}

// Matches by the address of the description, not by its name. No reference is taken, so the result
// is borrowed.
swnode *software_node_to_swnode(const software_node *node)
{
    if (!node || !swnode_kset)
        return nullptr;
    swnode *found = nullptr;
    spin_lock(&swnode_kset->list_lock);
    for (list_head *l = swnode_kset->list.next; l != &swnode_kset->list; l = l->next) {
        swnode *s = kobj_to_swnode(container_of(l, kobject, entry));
        if (s->node == node) {
            found = s;
            break;
        }
    }
    spin_unlock(&swnode_kset->list_lock);
    return found;
}

fwnode_handle *software_node_get(fwnode_handle *fwnode)
{
    swnode *s = to_swnode(fwnode);
    kobject_get(&s->kobj);
    return &s->fwnode;
}

void software_node_put(fwnode_handle *fwnode) { kobject_put(&to_swnode(fwnode)->kobj); }

bool software_node_property_present(const fwnode_handle *fwnode, const char *propname)
{
    return property_entry_present(to_swnode(fwnode)->node->properties, propname);
}

int software_node_read_int_array(const fwnode_handle *fwnode, const char *propname, unsigned int elem_size,
                                 void *val, size_t nval)
{
    return property_entry_read_int_array(to_swnode(fwnode)->node->properties, propname, elem_size, val, nval);
}

int software_node_read_string_array(const fwnode_handle *fwnode, const char *propname, const char **val,
                                    size_t nval)
{
    return property_entry_read_string_array(to_swnode(fwnode)->node->properties, propname, val, nval);
}

const char *software_node_get_name(const fwnode_handle *fwnode)
{
    swnode *s = to_swnode(fwnode);
    return s ? kobject_name(&s->kobj) : "(null)";
}

// A root has an empty prefix. Otherwise software ancestors are skipped until one of another kind
// can supply its prefix, with "/" as the fallback.
const char *software_node_get_name_prefix(const fwnode_handle *fwnode)
{
    fwnode_handle *parent = fwnode_get_parent(fwnode);
    if (!parent)
        return "";
    while (is_software_node(parent))
        parent = fwnode_get_next_parent(parent);
    if (!parent)
        return "/";
    const char *prefix = fwnode_get_name_prefix(parent);
    fwnode_handle_put(parent);
    return prefix ? prefix : "/";
}

fwnode_handle *software_node_get_parent(const fwnode_handle *fwnode)
{
    swnode *s = to_swnode(fwnode);
    if (!s || !s->parent)
        return nullptr;
    return fwnode_handle_get(&s->parent->fwnode);
}

fwnode_handle *software_node_get_next_child(const fwnode_handle *fwnode, fwnode_handle *child)
{
    swnode *p = to_swnode(fwnode);
    swnode *c = to_swnode(child);
    // The reference on child is given up on every path, so a loop can pass each result back in;
    // one that stops early must put the last child itself.
    if (!p || list_empty(&p->children) || (c && c->entry.next == &p->children)) {
        fwnode_handle_put(child);
        return nullptr;
    }
    // The successor is found before child is put, since that put may free child together with its
    // list links.
    swnode *next = c ? container_of(c->entry.next, swnode, entry) : container_of(p->children.next, swnode, entry);
    fwnode_handle_put(child);
    kobject_get(&next->kobj);
    return &next->fwnode;
}

// Compares kobject names, so a child without a name of its own can be found by its generated one,
// such as "node0". The child is returned with a reference held.
fwnode_handle *software_node_get_named_child_node(const fwnode_handle *fwnode, const char *childname)
{
    swnode *p = to_swnode(fwnode);
    if (!p)
        return nullptr;
    for (list_head *l = p->children.next; l != &p->children; l = l->next) {
        swnode *c = container_of(l, swnode, entry);
        if (!strcmp(childname, kobject_name(&c->kobj))) {
            kobject_get(&c->kobj);
            return &c->fwnode;
        }
    }
    return nullptr;
}

int software_node_get_reference_args(const fwnode_handle *fwnode, const char *propname, const char *nargs_prop,
                                     unsigned int nargs, unsigned int index, fwnode_reference_args *args)
{
    swnode *s = to_swnode(fwnode);
    if (!s || !s->node->properties)
        return -ENOENT;
    const property_entry *prop = entry_by_name(s->node->properties, propname);
    if (!prop)
        return -ENOENT;
    if (prop->type != DEV_PROP_REF || prop->is_inline)
        return -EINVAL;
    // index counts whole records: with two stored, index 2 gives an offset equal to the length and
    // ends in -ENOENT.
    if ((size_t)index * sizeof(software_node_ref_args) >= prop->length)
        return -ENOENT;
    const software_node_ref_args *ref = static_cast<const software_node_ref_args *>(prop->value.pointer) + index;
    // References are resolved on each call, so a target that is not registered at that moment
    // gives -ENOENT.
    swnode *target = ref->node ? software_node_to_swnode(ref->node) : nullptr;
    if (!target)
        return -ENOENT;
    // A count property on the target overrides the nargs argument; the limit is tested afterwards
    // so that it covers both sources.
    if (nargs_prop) {
        u32 v = 0;
        int err = property_entry_read_int_array(target->node->properties, nargs_prop, sizeof(u32), &v, 1);
        if (err)
            return err;
        nargs = v;
    }
    if (nargs > NR_FWNODE_REFERENCE_ARGS)
        return -EINVAL;
    // With null args the call just checks that the reference resolves, and takes no reference.
    if (!args)
        return 0;
    // Taken after the last failure exit, so errors leave no count behind. The caller has to drop
    // it through args->fwnode.
    kobject_get(&target->kobj);
    args->fwnode = &target->fwnode;
    args->nargs = nargs;
    for (unsigned int i = 0; i < nargs; i++)
        args->args[i] = ref->args[i];
    return 0;
}

// Runs when the last reference goes, which can be later than the unregister call. It touches the
// parent's id pool and child list, so the parent must still be allocated.
void software_node_release(kobject *kobj)
{
    swnode *s = kobj_to_swnode(kobj);
    if (s->parent) {
        ida_free(&s->parent->child_ids, (unsigned int)s->id);
        // Also reached for a node whose kobject setup failed before it was linked; its entry then
        // points to itself, and removing it changes nothing.
        list_del(&s->entry);
    } else {
        ida_free(&swnode_root_ids, (unsigned int)s->id);
    }
    if (s->allocated) {
        property_entries_free(s->node->properties);
        kfree(const_cast<software_node *>(s->node));
    }
    ida_destroy(&s->child_ids);
    kfree(s);
}

constinit const kobject_type_ops software_node_type = {
    .release = software_node_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

void free_allocated(const software_node *node)
{
    property_entries_free(node->properties);
    kfree(const_cast<software_node *>(node));
}

// With allocated set, this takes over node at once: every failure path frees it and its
// properties, so the caller must not.
fwnode_handle *swnode_register(const software_node *node, swnode *parent, bool allocated)
{
    auto *s = static_cast<swnode *>(kzalloc(sizeof(swnode), GFP_KERNEL));
    if (!s) {
        if (allocated)
            free_allocated(node);
        return ERR_PTR<fwnode_handle>(-ENOMEM);
    }
    // Named nodes use up an id too: if a named root holds 0, an unnamed root added next becomes
    // "node1".
    int id = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
    if (id < 0) {
        kfree(s);
        if (allocated)
            free_allocated(node);
        return ERR_PTR<fwnode_handle>(id);
    }
    s->id = id;
    s->node = node;
    s->parent = parent;
    s->allocated = allocated;
    s->kobj.kset = swnode_kset;
    s->fwnode.ops = &software_node_ops;
    ida_init(&s->child_ids);
    INIT_LIST_HEAD(&s->entry);
    INIT_LIST_HEAD(&s->children);

    int ret = node->name ? kobject_init_and_add(&s->kobj, &software_node_type, parent ? &parent->kobj : nullptr,
                                                "%s", node->name)
                         : kobject_init_and_add(&s->kobj, &software_node_type, parent ? &parent->kobj : nullptr,
                                                "node%d", id);
    // Once the kobject is initialised, cleanup has to go through its count. The put leads to
    // software_node_release, which returns the id and frees an allocated description, so neither
    // is done here.
    if (ret) {
        kobject_put(&s->kobj);
        return ERR_PTR<fwnode_handle>(ret);
    }
    // Linked after the kobject is added, so a child that failed to register does not show up when
    // the children are walked.
    if (parent)
        list_add_tail(&s->entry, &parent->children);
    (void)kobject_uevent(&s->kobj, KOBJ_ADD);
    return &s->fwnode;
}

} // namespace

// Holds the registered nodes and is the list searched by description or name. Null until
// software_node_init has run, and both searches then find nothing.
kset *swnode_kset;

constinit const fwnode_ops software_node_ops = {
    .get = software_node_get,
    .put = software_node_put,
    .device_is_available = nullptr,
    .device_get_match_data = nullptr,
    .property_present = software_node_property_present,
    .property_read_int_array = software_node_read_int_array,
    .property_read_string_array = software_node_read_string_array,
    .get_name = software_node_get_name,
    .get_name_prefix = software_node_get_name_prefix,
    .get_parent = software_node_get_parent,
    .get_next_child_node = software_node_get_next_child,
    .get_named_child_node = software_node_get_named_child_node,
    .get_reference_args = software_node_get_reference_args,
    .graph_get_next_endpoint = nullptr,
    .graph_get_remote_endpoint = nullptr,
    .graph_get_port_parent = nullptr,
    .graph_parse_endpoint = nullptr,
    .add_links = nullptr,
};

// The address of the ops table identifies the kind of handle, so software nodes must all share
// this one table.
bool is_software_node(const fwnode_handle *fwnode)
{
    return !IS_ERR_OR_NULL(fwnode) && fwnode->ops == &software_node_ops;
}

const software_node *to_software_node(const fwnode_handle *fwnode)
{
    swnode *s = to_swnode(fwnode);
    return s ? s->node : nullptr;
}

// The handle is borrowed: no reference is taken for the caller.
fwnode_handle *software_node_fwnode(const software_node *node)
{
    swnode *s = software_node_to_swnode(node);
    return s ? &s->fwnode : nullptr;
}

// A null parent searches the roots, and unnamed nodes are skipped. Unlike software_node_fwnode,
// this leaves a reference held on the node found, which the caller must drop.
const software_node *software_node_find_by_name(const software_node *parent, const char *name)
{
    if (!name || !swnode_kset)
        return nullptr;
    const software_node *found = nullptr;
    spin_lock(&swnode_kset->list_lock);
    for (list_head *l = swnode_kset->list.next; l != &swnode_kset->list; l = l->next) {
        swnode *s = kobj_to_swnode(container_of(l, kobject, entry));
        if (s->node->parent == parent && s->node->name && !strcmp(s->node->name, name)) {
            found = s->node;
            kobject_get(&s->kobj);
            break;
        }
    }
    spin_unlock(&swnode_kset->list_lock);
    return found;
}

// The same description cannot be registered twice (-EEXIST), and its parent must be registered
// before it (-EINVAL).
int software_node_register(const software_node *node)
{
    if (software_node_to_swnode(node))
        return -EEXIST;
    swnode *parent = software_node_to_swnode(node->parent);
    if (node->parent && !parent)
        return -EINVAL;
    fwnode_handle *h = swnode_register(node, parent, false);
    return IS_ERR(h) ? (int)PTR_ERR(h) : 0;
}

// Drops one reference, so the node lives on while others hold it. An unknown node is ignored.
void software_node_unregister(const software_node *node)
{
    if (swnode *s = software_node_to_swnode(node))
        kobject_put(&s->kobj);
}

// A null name ends the array, so each node in it needs a name. Parents must come before their
// children, because software_node_register looks the parent up.
int software_node_register_nodes(const software_node *nodes)
{
    for (int i = 0; nodes[i].name; i++) {
        int ret = software_node_register(&nodes[i]);
        if (ret) {
            software_node_unregister_nodes(nodes);
            return ret;
        }
    }
    return 0;
}

void software_node_unregister_nodes(const software_node *nodes)
{
    for (int i = 0; nodes[i].name; i++)
        software_node_unregister(&nodes[i]);
}

// Here a null pointer ends the list, so nodes without names are allowed. The order rule is the
// same: parents first.
int software_node_register_node_group(const software_node **group)
{
    if (!group)
        return 0;
    for (int i = 0; group[i]; i++) {
        int ret = software_node_register(group[i]);
        if (ret) {
            software_node_unregister_node_group(group);
            return ret;
        }
    }
    return 0;
}

void software_node_unregister_node_group(const software_node **group)
{
    if (!group)
        return;
    for (int i = 0; group[i]; i++)
        software_node_unregister(group[i]);
}

// The properties are copied, so the caller may discard its own. An error pointer passed as parent
// is returned as it is, which lets calls be chained; a parent that is not a software node gives
// -EINVAL.
fwnode_handle *fwnode_create_software_node(const property_entry *properties, const fwnode_handle *parent)
{
    if (IS_ERR(parent))
        return const_cast<fwnode_handle *>(parent);
    swnode *p = nullptr;
    if (parent) {
        p = to_swnode(parent);
        if (!p)
            return ERR_PTR<fwnode_handle>(-EINVAL);
    }
    auto *node = static_cast<software_node *>(kzalloc(sizeof(software_node), GFP_KERNEL));
    if (!node)
        return ERR_PTR<fwnode_handle>(-ENOMEM);
    if (properties) {
        property_entry *props = property_entries_dup(properties);
        if (IS_ERR(props)) {
            kfree(node);
            return ERR_CAST<fwnode_handle>(props);
        }
        node->properties = props;
    }
    // The description has no name, so swnode_register generates one from the id. ownership of it
    // passes on with the next call.
    node->parent = p ? p->node : nullptr;
    return swnode_register(node, p, true);
}

void fwnode_remove_software_node(fwnode_handle *fwnode)
{
    if (swnode *s = to_swnode(fwnode))
        kobject_put(&s->kobj);
}

int software_node_notify(device *dev, unsigned long action)
{
    fwnode_handle *fwnode = dev_fwnode(dev);
    if (!fwnode)
        return 0;
    // A device may have its software node as the main handle or as the secondary one. to_swnode
    // turns a null or error secondary into null, which ends the call below.
    if (!is_software_node(fwnode))
        fwnode = fwnode->secondary;
    swnode *s = to_swnode(fwnode);
    if (!s)
        return 0;
    // The link made for action 0 is removed by name for action 1, so the device must give the same
    // name both times.
    const char *name = dev->init_name ? dev->init_name : kobject_name(&dev->kobj);
    switch (action) {
    case 0:
        if (sysfs_create_link(&dev->kobj, &s->kobj, "software_node"))
            break;
        // The links come as a pair: if the second cannot be made, the first is taken away again.
        // The result is 0 either way.
        if (sysfs_create_link(&s->kobj, &dev->kobj, name)) {
            sysfs_remove_link(&dev->kobj, "software_node");
            break;
        }
        // Keeps the node alive while the device links to it; action 1 gives this reference back.
        kobject_get(&s->kobj);
        break;
    case 1:
        sysfs_remove_link(&s->kobj, name);
        sysfs_remove_link(&dev->kobj, "software_node");
        kobject_put(&s->kobj);
        break;
    default:
        break;
    }
    return 0;
}

// The node is created without a parent and from a copy of properties, so the array may be
// temporary.
int device_add_properties(device *dev, const property_entry *properties)
{
    fwnode_handle *fwnode = fwnode_create_software_node(properties, nullptr);
    if (IS_ERR(fwnode))
        return (int)PTR_ERR(fwnode);
    set_secondary_fwnode(dev, fwnode);
    return 0;
}

void device_remove_properties(device *dev)
{
    fwnode_handle *fwnode = dev_fwnode(dev);
    if (!fwnode)
        return;
    // Tests the secondary handle alone; a null or error pointer there fails the test and nothing
    // is changed.
    if (is_software_node(fwnode->secondary)) {
        fwnode_remove_software_node(fwnode->secondary);
        set_secondary_fwnode(dev, nullptr);
    }
}

int software_node_init()
{
    swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
    return swnode_kset ? 0 : -ENOMEM;
}
postcore_startup_call(software_node_init);
