// Typed readers of property values (big-endian cells and string lists), and
// the tree's firmware-node operations built on them.
#include <morvu/of.h>
#include <morvu/of_graph.h>
#include <morvu/err.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/device.h>
#include <morvu/of_device.h>

namespace {

// The value-of-size check shared by every reader.
const void *find_value_of_size(const of_node *np, const char *propname, u32 min, u32 max,
                               size_t *len, int *err)
{
    of_property *prop = of_find_property(np, propname, nullptr);
    if (!prop) {
        *err = -EINVAL;
        return nullptr;
    }
    if (!prop->value) {
        *err = -ENODATA;
        return nullptr;
    }
    // -EINVAL means no property, -ENODATA no value and -EOVERFLOW a length outside the range. A
    // max of 0 sets no upper limit.
    if ((u32)prop->length < min || (max && (u32)prop->length > max)) {
        *err = -EOVERFLOW;
        return nullptr;
    }
    if (len)
        *len = (size_t)prop->length;
    *err = 0;
    return prop->value;
}

// The two-byte case joins the bytes itself, so 0x12 0x34 gives 0x1234 whatever the host's byte
// order.
template <typename T>
T load_be(const u8 *p)
{
    if constexpr (sizeof(T) == 1)
        return *p;
    else if constexpr (sizeof(T) == 2)
        return (T)(p[0] << 8 | p[1]);
    else if constexpr (sizeof(T) == 4)
        return fdt32_ld(p);
    else
        return fdt64_ld(p);
}

template <typename T>
int read_variable_array(const of_node *np, const char *propname, T *out, size_t sz_min,
                        size_t sz_max)
{
    size_t sz;
    int err;
    const u8 *val = static_cast<const u8 *>(find_value_of_size(
        np, propname, (u32)(sz_min * sizeof(T)), (u32)(sz_max * sizeof(T)), &sz, &err));
    if (!val)
        return err;
    // With sz_max 0 exactly sz_min elements are read and a longer property is accepted; otherwise
    // all its whole elements are read. For u32 and 12 bytes, min 2 and max 0 read 2, while min 1
    // and max 4 read 3.
    size_t count = sz_max ? sz / sizeof(T) : sz_min;
    for (size_t i = 0; i < count; i++)
        out[i] = load_be<T>(val + i * sizeof(T));
    return (int)count;
}

// Walks the strings of a list property; fn returns true to stop.
template <typename F>
int walk_strings(const of_node *np, const char *propname, F fn)
{
    of_property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const char *p = static_cast<const char *>(prop->value);
    const char *end = p + prop->length;
    for (int i = 0; p < end; i++) {
        size_t l = strnlen(p, end - p) + 1;
        // l includes the terminator. In an unterminated last string strnlen stops at end, so p + l
        // is end + 1 and the list is refused.
        if (p + l > end)
            return -EILSEQ;
        if (fn(p, i))
            return i;
        p += l;
    }
    return -ENODATA;
}

} // namespace

int of_property_count_elems_of_size(const of_node *np, const char *propname, int elem_size)
{
    of_property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    // Testing the sign first keeps the modulo from dividing by 0. 12 bytes make three elements of
    // 4 but are refused for 8.
    if (elem_size <= 0 || prop->length % elem_size != 0) {
        pr_err("OF: size of %s in node %s is not a multiple of %d\n", propname, np->full_name,
               elem_size);
        return -EINVAL;
    }
    return prop->length / elem_size;
}

int of_property_read_u32_index(const of_node *np, const char *propname, u32 index,
                               u32 *out_value)
{
    int err;
    // The minimum length is the end of the wanted cell: index 2 needs 12 bytes. No maximum is
    // given, as later cells do not matter.
    const u8 *val = static_cast<const u8 *>(
        find_value_of_size(np, propname, (index + 1) * 4, 0, nullptr, &err));
    if (!val)
        return err;
    *out_value = fdt32_ld(val + index * 4);
    return 0;
}

// The index counts 64-bit values, not cells: index 1 starts at byte 8.
int of_property_read_u64_index(const of_node *np, const char *propname, u32 index,
                               u64 *out_value)
{
    int err;
    const u8 *val = static_cast<const u8 *>(
        find_value_of_size(np, propname, (index + 1) * 8, 0, nullptr, &err));
    if (!val)
        return err;
    *out_value = fdt64_ld(val + index * 8);
    return 0;
}

int of_property_read_u64(const of_node *np, const char *propname, u64 *out_value)
{
    return of_property_read_u64_index(np, propname, 0, out_value);
}

// The type of out_values selects the template instance. This reader and its wider siblings return
// the number of elements read, not 0, and leave the array untouched on an error.
int of_property_read_variable_u8_array(const of_node *np, const char *propname, u8 *out_values,
                                       size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u16_array(const of_node *np, const char *propname,
                                        u16 *out_values, size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u32_array(const of_node *np, const char *propname,
                                        u32 *out_values, size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u64_array(const of_node *np, const char *propname,
                                        u64 *out_values, size_t sz_min, size_t sz_max)
{
    return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_string(const of_node *np, const char *propname, const char **out_string)
{
    of_property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const char *s = static_cast<const char *>(prop->value);
    // strnlen returns the full length when it finds no terminator, so an unterminated value is
    // refused, and so is one of length 0. The string handed out points into the property and is
    // not a copy.
    if ((int)strnlen(s, prop->length) >= prop->length)
        return -EILSEQ;
    *out_string = s;
    return 0;
}

// One pass: each string is compared as it is bounded, and only a string
// that differs is scanned on to its end. The answers are the walk's: an
// unterminated string before the match is -EILSEQ.
int of_property_match_string(const of_node *np, const char *propname, const char *string)
{
    of_property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    const auto *p = static_cast<const unsigned char *>(prop->value);
    const unsigned char *end = p + prop->length;
    for (int i = 0; p < end; i++) {
        const auto *s = reinterpret_cast<const unsigned char *>(string);
        // Reaching the terminator in both is a match. Searching "ab", "abc" for "abc", the first
        // string stops with its terminator against c, and the second returns 1.
        for (; p < end && *p == *s; p++, s++) {
            if (!*p)
                return i;
        }
        for (; p < end && *p; p++) {
        }
        if (p == end)
            return -EILSEQ;
        p++;
    }
    return -ENODATA;
}

// Without out_strs it counts the strings after skip; with it, it stores up to sz pointers into the
// property and returns how many.
int of_property_read_string_helper(const of_node *np, const char *propname,
                                   const char **out_strs, size_t sz, int skip)
{
    of_property *prop = of_find_property(np, propname, nullptr);
    if (!prop)
        return -EINVAL;
    if (!prop->value)
        return -ENODATA;
    int seen = 0;
    int rc = walk_strings(np, propname, [&](const char *p, int i) {
        // Ends the walk once the array is full. With three strings, skip 1 and sz 1, string 1 is
        // stored and string 2 stops the walk with seen at 2, so the count is 1.
        if (out_strs && (size_t)i >= skip + sz)
            return true;
        if (out_strs && i >= skip)
            out_strs[i - skip] = p;
        seen = i + 1;
        return false;
    });
    // The walk's other results are ordinary ends, a full array or the end of the list; seen
    // carries the answer.
    if (rc == -EILSEQ)
        return rc;
    int count = seen - skip;
    return count <= 0 ? -ENODATA : count;
}

// A null cur starts the walk, and passing back the returned pointer continues it until null comes
// out. pu is left alone at the end.
const __be32 *of_prop_next_u32(const of_property *prop, const __be32 *cur, u32 *pu)
{
    if (!prop)
        return nullptr;
    const __be32 *first = static_cast<const __be32 *>(prop->value);
    const __be32 *end = first + prop->length / 4;
    const __be32 *next = cur ? cur + 1 : first;
    if (!first || next >= end)
        return nullptr;
    *pu = fdt32_ld(next);
    return next;
}

const char *of_prop_next_string(const of_property *prop, const char *cur)
{
    if (!prop || !prop->value)
        return nullptr;
    const char *first = static_cast<const char *>(prop->value);
    const char *end = first + prop->length;
    if (!cur)
        return prop->length ? first : nullptr;
    size_t l = strnlen(cur, end - cur);
    // If cur has no terminator before end, next lands past end, which ends the walk just as the
    // last string does.
    const char *next = cur + l + 1;
    return next >= end ? nullptr : next;
}

// The tree's firmware-node operations. A handle that is not a tree node's
// counts as no node.

namespace {

// Null and error pointers both become a null node, so the operations that look into the node have
// one case to test.
of_node *node_of(const fwnode_handle *fwnode)
{
    return IS_ERR_OR_NULL(fwnode) ? nullptr : to_of_node(const_cast<fwnode_handle *>(fwnode));
}

// Hands back the same handle, and the put below does nothing, so these two operations keep no
// count.
fwnode_handle *of_fwnode_get(fwnode_handle *fwnode) { return fwnode; }

void of_fwnode_put(fwnode_handle *) {}

bool of_fwnode_device_is_available(const fwnode_handle *fwnode)
{
    return of_device_is_available(node_of(fwnode));
}

bool of_fwnode_property_present(const fwnode_handle *fwnode, const char *propname)
{
    return of_property_present(node_of(fwnode), propname);
}

int of_fwnode_property_read_int_array(const fwnode_handle *fwnode, const char *propname,
                                      unsigned int elem_size, void *val, size_t nval)
{
    const of_node *np = node_of(fwnode);
    // A null val asks for the number of elements. With a buffer, success is 0 and not the count
    // the readers give.
    if (!val)
        return of_property_count_elems_of_size(np, propname, (int)elem_size);
    int ret;
    switch (elem_size) {
    case sizeof(u8):
        // nval as the minimum and 0 as the maximum read exactly nval elements; a longer property
        // is accepted.
        ret = of_property_read_variable_u8_array(np, propname, static_cast<u8 *>(val), nval, 0);
        break;
    case sizeof(u16):
        ret = of_property_read_variable_u16_array(np, propname, static_cast<u16 *>(val), nval, 0);
        break;
    case sizeof(u32):
        ret = of_property_read_variable_u32_array(np, propname, static_cast<u32 *>(val), nval, 0);
        break;
    case sizeof(u64):
        ret = of_property_read_variable_u64_array(np, propname, static_cast<u64 *>(val), nval, 0);
        break;
    default:
        return -ENXIO;
    }
    return ret < 0 ? ret : 0;
}

// Unlike the integer reader, success gives the number of strings, with or without val.
int of_fwnode_property_read_string_array(const fwnode_handle *fwnode, const char *propname,
                                         const char **val, size_t nval)
{
    return of_property_read_string_helper(node_of(fwnode), propname, val, nval, 0);
}

const char *of_fwnode_get_name(const fwnode_handle *fwnode)
{
    const of_node *np = node_of(fwnode);
    if (!np || !np->full_name)
        return nullptr;
    const char *slash = strrchr(np->full_name, '/');
    return slash ? slash + 1 : np->full_name;
}

const char *of_fwnode_get_name_prefix(const fwnode_handle *fwnode)
{
    const of_node *np = node_of(fwnode);
    if (!np)
        return nullptr;
    // The root has no parent and gets no prefix, so joining prefixes and names from the root down
    // puts one slash before each later name.
    return np->parent ? "/" : "";
}

fwnode_handle *of_fwnode_get_parent(const fwnode_handle *fwnode)
{
    return of_fwnode_handle(of_get_parent(node_of(fwnode)));
}

fwnode_handle *of_fwnode_get_next_child_node(const fwnode_handle *fwnode, fwnode_handle *child)
{
    return of_fwnode_handle(of_get_next_available_child(node_of(fwnode), node_of(child)));
}

// A disabled child is not found, since the search goes over available children.
fwnode_handle *of_fwnode_get_named_child_node(const fwnode_handle *fwnode, const char *childname)
{
    const of_node *np = node_of(fwnode);
    for (of_node *child = of_get_next_available_child(np, nullptr); child;
         child = of_get_next_available_child(np, child))
        if (of_node_name_eq(child, childname))
            return of_fwnode_handle(child);
    return nullptr;
}

int of_fwnode_get_reference_args(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                                 unsigned int nargs, unsigned int index, fwnode_reference_args *args)
{
    of_ref_args of_args;
    const of_node *np = node_of(fwnode);
    int ret = nargs_prop ? of_parse_phandle_with_args(np, prop, nargs_prop, (int)index, &of_args)
                         : of_parse_phandle_with_fixed_args(np, prop, (int)nargs, (int)index, &of_args);
    if (ret < 0)
        return ret;
    if (!args)
        return 0;
    args->fwnode = of_fwnode_handle(of_args.np);
    args->nargs = (unsigned int)of_args.args_count;
    // Slots beyond the argument count are zeroed, so that the caller sees no stale values.
    for (unsigned int i = 0; i < NR_FWNODE_REFERENCE_ARGS; i++)
        args->args[i] = i < (unsigned int)of_args.args_count ? of_args.args[i] : 0;
    return 0;
}

fwnode_handle *of_fwnode_graph_get_next_endpoint(const fwnode_handle *fwnode, fwnode_handle *prev)
{
    return of_fwnode_handle(of_graph_get_next_endpoint(node_of(fwnode), node_of(prev)));
}

fwnode_handle *of_fwnode_graph_get_remote_endpoint(const fwnode_handle *fwnode)
{
    return of_fwnode_handle(of_graph_get_remote_endpoint(node_of(fwnode)));
}

fwnode_handle *of_fwnode_graph_get_port_parent(fwnode_handle *fwnode)
{
    of_node *np = node_of(fwnode);
    if (!np)
        return nullptr;
    // The port's parent, or its grandparent above a "ports" node.
    of_node *parent = of_get_parent(np);
    if (parent && of_node_name_eq(parent, "ports"))
        parent = of_get_parent(parent);
    return of_fwnode_handle(parent);
}

int of_fwnode_graph_parse_endpoint(const fwnode_handle *fwnode, fwnode_endpoint *endpoint)
{
    const of_node *np = node_of(fwnode);
    // The results of both reads below are dropped and 0 is returned, so a port or endpoint without
    // reg is not refused.
    endpoint->local_fwnode = fwnode;
    (void)of_property_read_u32(of_get_parent(np), "reg", &endpoint->port);
    (void)of_property_read_u32(np, "reg", &endpoint->id);
    return 0;
}

} // namespace


// Supplier links: which properties name suppliers, and how.
namespace {

// The device that stands for a supplier node: the first available node
// with "compatible" on the way to the root.
of_node *supplier_device_node(of_node *np)
{
    for (; np; np = np->parent) {
        // An unavailable node on the way up means no supplier device is expected, so the consumer
        // has nothing to wait for.
        if (!of_device_is_available(np))
            return nullptr;
        if (of_property_present(np, "compatible"))
            return np;
    }
    return nullptr;
}

bool is_self_or_ancestor(const of_node *anc, const of_node *np)
{
    for (; np; np = np->parent)
        if (np == anc)
            return true;
    return false;
}

// Takes a reference that the caller must drop with put_device.
device *node_device(of_node *np) { return np->fwnode.dev ? get_device(np->fwnode.dev) : nullptr; }

// One supplier: 0 when linked or not needed, -EAGAIN to try again later.
int link_one_supplier(device *dev, of_node *sup_np, u32 flags)
{
    of_node *sup = supplier_device_node(sup_np);
    // A supplier that is the consumer itself or one of its ancestors is skipped, as a link to it
    // would be circular.
    if (!sup || is_self_or_ancestor(sup, dev->of_node))
        return 0;
    if (device *sup_dev = node_device(sup)) {
        (void)device_link_add(dev, sup_dev, flags);
        put_device(sup_dev);
        return 0;
    }
    // A node marked populated but without a device to link to is not waited for.
    if (of_node_check_flag(sup, OF_NODE_POPULATED))
        return 0;
    if (flags & DL_FLAG_SYNC_STATE_ONLY)
        return -EAGAIN;
    // Only the nearest ancestor with a device is asked. If it depends on dev, deferring dev until
    // the supplier appears could not end, so 0 drops the supplier.
    for (of_node *p = sup->parent; p; p = p->parent) {
        device *anc = node_device(p);
        if (!anc)
            continue;
        // The nearest ancestor with a device already depends on us: a cycle.
        bool cycle = device_depends_on(dev, anc);
        put_device(anc);
        return cycle ? 0 : -EAGAIN;
    }
    return -EAGAIN;
}

} // namespace

// Looks through the node's own properties, then recurses into available children. -ENODEV means a
// supplier of this node is not ready, -EAGAIN that one named below it is not, and the first takes
// precedence.
int of_link_suppliers(device *dev, of_node *con_np)
{
    // The recursion passes a child as con_np while dev stays the same, so suppliers named by child
    // nodes get the sync-state flag alone.
    u32 flags = con_np == dev->of_node ? fw_devlink_policy_get() : DL_FLAG_SYNC_STATE_ONLY;
    int ret = 0;
    for (of_property *prop = con_np->properties; prop; prop = prop->next) {
        int r = 0;
        // A row that finds nothing at index 0 finds nothing at all. The
        // row is kept in the record: every device added asks again.
        int k = READ_ONCE(prop->supplier_row) - 2;
        // The stored row is shifted by 2 so that 0 can mean not looked up yet: row 3 is stored as
        // 5, and a lookup result of -1 as 1.
        if (k == -2) {
            k = of_supplier_row_for(prop->name);
            WRITE_ONCE(prop->supplier_row, (signed char)(k + 2));
        }
        if (k < 0)
            continue;
        of_supplier_parse parse = of_supplier_parsers[k];
        // Goes on after a supplier that is not ready, so that the ones that are get their links
        // now.
        for (int i = 0; of_node *sup = parse(con_np, prop->name, i); i++)
            if (link_one_supplier(dev, sup, flags))
                r = -EAGAIN;
        if (r)
            ret = -ENODEV;
    }
    // The recursive call stands before the test of ret, so children's suppliers are linked even
    // after a failure above.
    for (of_node *child = of_get_next_available_child(con_np, nullptr); child;
         child = of_get_next_available_child(con_np, child))
        if (of_link_suppliers(dev, child) && !ret)
            ret = -EAGAIN;
    return ret;
}

namespace {

const void *of_fwnode_device_get_match_data(const fwnode_handle *, const device *dev)
{
    return of_device_get_match_data(dev);
}

int of_fwnode_add_links(fwnode_handle *fwnode, device *dev)
{
    // A handle of another kind has no tree properties to search, which counts as success.
    if (!is_of_node(fwnode))
        return 0;
    return of_link_suppliers(dev, to_of_node(fwnode));
}

} // namespace

constinit const fwnode_ops of_fwnode_ops = {
    .get = of_fwnode_get,
    .put = of_fwnode_put,
    .device_is_available = of_fwnode_device_is_available,
    .device_get_match_data = of_fwnode_device_get_match_data,
    .property_present = of_fwnode_property_present,
    .property_read_int_array = of_fwnode_property_read_int_array,
    .property_read_string_array = of_fwnode_property_read_string_array,
    .get_name = of_fwnode_get_name,
    .get_name_prefix = of_fwnode_get_name_prefix,
    .get_parent = of_fwnode_get_parent,
    .get_next_child_node = of_fwnode_get_next_child_node,
    .get_named_child_node = of_fwnode_get_named_child_node,
    .get_reference_args = of_fwnode_get_reference_args,
    .graph_get_next_endpoint = of_fwnode_graph_get_next_endpoint,
    .graph_get_remote_endpoint = of_fwnode_graph_get_remote_endpoint,
    .graph_get_port_parent = of_fwnode_graph_get_port_parent,
    .graph_parse_endpoint = of_fwnode_graph_parse_endpoint,
    .add_links = of_fwnode_add_links,
};
