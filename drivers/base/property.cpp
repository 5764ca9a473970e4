// The firmware-node property interface: generic functions that dispatch to
// a node's provider, with property reads falling through from a node to its
// secondary. No state and no locks of its own.
#include <morvu/fwnode.h>
#include <morvu/of.h>
#include <morvu/of_irq.h>
#include <morvu/of_address.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// The provider slot of a handle, or null when handle, table or slot is missing.
template <typename Slot>
Slot slot_of(const fwnode_handle *fwnode, Slot fwnode_ops::*slot)
{
    // Error pointers count as missing too. Callers can therefore pass on the result of a failed
    // lookup, such as that of fwnode_find_reference, without testing it first.
    if (IS_ERR_OR_NULL(fwnode) || !fwnode->ops)
        return nullptr;
    return fwnode->ops->*slot;
}

// The secondary a property query may go on to, or null.
const fwnode_handle *usable_secondary(const fwnode_handle *fwnode)
{
    // The secondary may be an error pointer as well as null, so both are ruled out before anyone
    // follows it.
    if (IS_ERR_OR_NULL(fwnode) || IS_ERR_OR_NULL(fwnode->secondary))
        return nullptr;
    return fwnode->secondary;
}

} // namespace

fwnode_handle *fwnode_handle_get(fwnode_handle *fwnode)
{
    auto get = slot_of(fwnode, &fwnode_ops::get);
    // A provider without reference counting gets its handle back unchanged, so callers can pair
    // get and put without knowing the provider.
    return get ? get(fwnode) : fwnode;
}

void fwnode_handle_put(fwnode_handle *fwnode)
{
    if (auto put = slot_of(fwnode, &fwnode_ops::put))
        put(fwnode);
}

bool fwnode_device_is_available(const fwnode_handle *fwnode)
{
    auto f = slot_of(fwnode, &fwnode_ops::device_is_available);
    // A provider that cannot tell counts as unavailable, so the walks that filter on availability
    // skip its nodes.
    return f ? f(fwnode) : false;
}

const char *fwnode_get_name(const fwnode_handle *fwnode)
{
    auto f = slot_of(fwnode, &fwnode_ops::get_name);
    return f ? f(fwnode) : nullptr;
}

const char *fwnode_get_name_prefix(const fwnode_handle *fwnode)
{
    auto f = slot_of(fwnode, &fwnode_ops::get_name_prefix);
    return f ? f(fwnode) : nullptr;
}

fwnode_handle *fwnode_get_parent(const fwnode_handle *fwnode)
{
    auto f = slot_of(fwnode, &fwnode_ops::get_parent);
    return f ? f(fwnode) : nullptr;
}

// Moves one level up and consumes the reference on the node passed in, which makes it the step of
// an upward walk. The caller owns the reference on the parent.
fwnode_handle *fwnode_get_next_parent(fwnode_handle *fwnode)
{
    if (!fwnode)
        return nullptr;
    // The parent has to be fetched before the put, which may free the node.
    fwnode_handle *parent = fwnode_get_parent(fwnode);
    fwnode_handle_put(fwnode);
    return parent;
}

unsigned int fwnode_count_parents(const fwnode_handle *fwnode)
{
    unsigned int count = 0;
    // Each step drops the previous reference, so none is left when the walk runs past the root.
    // The starting node is not counted, and a root gives 0.
    for (fwnode_handle *p = fwnode_get_parent(fwnode); p; p = fwnode_get_next_parent(p))
        count++;
    return count;
}

fwnode_handle *fwnode_get_nth_parent(fwnode_handle *fwnode, unsigned int depth)
{
    // The walk consumes references, so it starts with one of its own and leaves the caller's
    // alone. Depth 0 returns the node itself, and the result needs a put in every case; too great
    // a depth gives null.
    fwnode_handle *p = fwnode_handle_get(fwnode);
    for (unsigned int i = 0; i < depth && p; i++)
        p = fwnode_get_next_parent(p);
    return p;
}

fwnode_handle *fwnode_get_next_child_node(const fwnode_handle *fwnode, fwnode_handle *child)
{
    auto f = slot_of(fwnode, &fwnode_ops::get_next_child_node);
    return f ? f(fwnode, child) : nullptr;
}

fwnode_handle *fwnode_get_next_available_child_node(const fwnode_handle *fwnode, fwnode_handle *child)
{
    if (!slot_of(fwnode, &fwnode_ops::get_next_child_node))
        return nullptr;
    fwnode_handle *next = child;
    do {
        // A skipped child is handed back as the previous one, leaving its reference to the
        // provider just as in a plain walk.
        next = fwnode_get_next_child_node(fwnode, next);
    } while (next && !fwnode_device_is_available(next));
    return next;
}

fwnode_handle *fwnode_get_named_child_node(const fwnode_handle *fwnode, const char *childname)
{
    auto f = slot_of(fwnode, &fwnode_ops::get_named_child_node);
    return f ? f(fwnode, childname) : nullptr;
}

// Property reads.

bool fwnode_property_present(const fwnode_handle *fwnode, const char *propname)
{
    if (!fwnode)
        return false;
    auto f = slot_of(fwnode, &fwnode_ops::property_present);
    // A negative answer from the primary is not final, since the property may exist on the
    // secondary only.
    if (f && f(fwnode, propname))
        return true;
    const fwnode_handle *sec = usable_secondary(fwnode);
    if (!sec)
        return false;
    auto g = slot_of(sec, &fwnode_ops::property_present);
    return g ? g(sec, propname) : false;
}

// A read asks the primary; only "no such property" goes on to the secondary.
// A primary without the reader answers -ENXIO without asking further.
template <typename Slot, typename... Args>
static int read_with_fallback(const fwnode_handle *fwnode, Slot fwnode_ops::*slot, Args... args)
{
    // A null handle answers like a missing property, while an error pointer passes this test and
    // ends in -ENXIO below.
    if (!fwnode)
        return -EINVAL;
    auto f = slot_of(fwnode, slot);
    if (!f)
        return -ENXIO;
    int ret = f(fwnode, args...);
    // Success and other errors are final. A primary that answers -EOVERFLOW, for example, hides
    // the secondary's value, and only -EINVAL moves on.
    if (ret != -EINVAL)
        return ret;
    const fwnode_handle *sec = usable_secondary(fwnode);
    if (!sec)
        return -EINVAL;
    auto g = slot_of(sec, slot);
    // The secondary is the last stop; its own secondary is not followed.
    return g ? g(sec, args...) : -ENXIO;
}

static int fwnode_property_read_int_array(const fwnode_handle *fwnode, const char *propname,
                                          unsigned int elem_size, void *val, size_t nval)
{
    // One provider slot serves the four widths, told apart by the element size, so val must point
    // to elements of exactly that size.
    return read_with_fallback(fwnode, &fwnode_ops::property_read_int_array, propname, elem_size, val, nval);
}

int fwnode_property_read_u8_array(const fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u8), val, nval);
}

int fwnode_property_read_u16_array(const fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u16), val, nval);
}

int fwnode_property_read_u32_array(const fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u32), val, nval);
}

int fwnode_property_read_u64_array(const fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval)
{
    return fwnode_property_read_int_array(fwnode, propname, sizeof(u64), val, nval);
}

int fwnode_property_read_string_array(const fwnode_handle *fwnode, const char *propname,
                                      const char **val, size_t nval)
{
    return read_with_fallback(fwnode, &fwnode_ops::property_read_string_array, propname, val, nval);
}

int fwnode_property_read_string(const fwnode_handle *fwnode, const char *propname, const char **val)
{
    int ret = fwnode_property_read_string_array(fwnode, propname, val, 1);
    // The array read returns the number of strings, here 1 on success; callers of this form expect
    // 0.
    return ret < 0 ? ret : 0;
}

// Returns the position of a string within a list property. For the values "tx", "rx" and the
// string "rx" the result is 1; a string that is not listed gives -ENODATA.
int fwnode_property_match_string(const fwnode_handle *fwnode, const char *propname, const char *string)
{
    // With a null array the read only reports how many strings there are, which sizes the
    // allocation below.
    int nval = fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
    if (nval < 0)
        return nval;
    if (nval == 0)
        return -ENODATA;
    auto *values = static_cast<const char **>(kcalloc((size_t)nval, sizeof(const char *), GFP_KERNEL));
    if (!values)
        return -ENOMEM;
    int ret = fwnode_property_read_string_array(fwnode, propname, values, (size_t)nval);
    // The second read can fail on its own; its error is returned once the array has been freed.
    if (ret >= 0) {
        ret = match_string(values, (size_t)nval, string);
        if (ret < 0)
            ret = -ENODATA;
    }
    // Only the array of pointers is freed, not the strings it points to.
    kfree(values);
    return ret;
}

int fwnode_property_get_reference_args(const fwnode_handle *fwnode, const char *prop,
                                       const char *nargs_prop, unsigned int nargs, unsigned int index,
                                       fwnode_reference_args *args)
{
    if (IS_ERR_OR_NULL(fwnode))
        return -EINVAL;
    auto f = slot_of(fwnode, &fwnode_ops::get_reference_args);
    return f ? f(fwnode, prop, nargs_prop, nargs, index, args) : -ENXIO;
}

fwnode_handle *fwnode_find_reference(const fwnode_handle *fwnode, const char *name, unsigned int index)
{
    fwnode_reference_args args;
    // No argument count is asked for, so only the node is of interest. A failure comes back as an
    // error pointer, and a node that was found carries a reference for the caller to drop.
    int ret = fwnode_property_get_reference_args(fwnode, name, nullptr, 0, index, &args);
    return ret ? ERR_PTR<fwnode_handle>(ret) : args.fwnode;
}

// Graph.

fwnode_handle *fwnode_graph_get_next_endpoint(const fwnode_handle *fwnode, fwnode_handle *prev)
{
    // A null prev starts the walk. The walks below never put prev after a full step, so they count
    // on the provider to drop that reference.
    auto f = slot_of(fwnode, &fwnode_ops::graph_get_next_endpoint);
    return f ? f(fwnode, prev) : nullptr;
}

fwnode_handle *fwnode_graph_get_remote_endpoint(const fwnode_handle *fwnode)
{
    auto f = slot_of(fwnode, &fwnode_ops::graph_get_remote_endpoint);
    return f ? f(fwnode) : nullptr;
}

// Goes from an endpoint to its port and lets the port's provider find the device node above it.
// The port is only a stepping stone, so its reference is dropped again.
fwnode_handle *fwnode_graph_get_port_parent(const fwnode_handle *endpoint)
{
    fwnode_handle *port = fwnode_get_parent(endpoint);
    if (!port)
        return nullptr;
    auto f = slot_of(port, &fwnode_ops::graph_get_port_parent);
    fwnode_handle *parent = f ? f(port) : nullptr;
    fwnode_handle_put(port);
    return parent;
}

fwnode_handle *fwnode_graph_get_remote_port_parent(const fwnode_handle *fwnode)
{
    fwnode_handle *endpoint = fwnode_graph_get_remote_endpoint(fwnode);
    // An endpoint without a remote side gives null here, which passes through both calls and the
    // put without harm.
    fwnode_handle *parent = fwnode_graph_get_port_parent(endpoint);
    fwnode_handle_put(endpoint);
    return parent;
}

fwnode_handle *fwnode_graph_get_remote_port(const fwnode_handle *fwnode)
{
    // Consumes the endpoint's reference on the way up, so only the port is left for the caller to
    // put.
    return fwnode_get_next_parent(fwnode_graph_get_remote_endpoint(fwnode));
}

int fwnode_graph_parse_endpoint(const fwnode_handle *fwnode, fwnode_endpoint *endpoint)
{
    *endpoint = {};
    // The output has been cleared by this point, so port and id read as zero when parsing is
    // refused here.
    if (IS_ERR_OR_NULL(fwnode))
        return -EINVAL;
    auto f = slot_of(fwnode, &fwnode_ops::graph_parse_endpoint);
    return f ? f(fwnode, endpoint) : -ENXIO;
}

// The loop holds a reference on ep during the body. Running to the end or using continue needs no
// cleanup, but leaving early means putting ep or passing it on to the caller.
#define for_each_endpoint(fwnode, ep) \
    for (fwnode_handle *ep = fwnode_graph_get_next_endpoint(fwnode, nullptr); ep; \
         ep = fwnode_graph_get_next_endpoint(fwnode, ep))

// Finds an endpoint by port and id. With FWNODE_GRAPH_ENDPOINT_NEXT set, the lowest id above the
// wanted one serves as a substitute. The result carries a reference.
fwnode_handle *fwnode_graph_get_endpoint_by_id(const fwnode_handle *fwnode, u32 port, u32 endpoint,
                                               unsigned long flags)
{
    fwnode_handle *best = nullptr;
    unsigned int best_id = 0;
    // By default, endpoints whose remote device is unavailable are passed over; the flag brings
    // them back in.
    bool enabled_only = !(flags & FWNODE_GRAPH_DEVICE_DISABLED);
    for_each_endpoint(fwnode, ep) {
        if (enabled_only) {
            fwnode_handle *dev_node = fwnode_graph_get_remote_port_parent(ep);
            bool available = fwnode_device_is_available(dev_node);
            fwnode_handle_put(dev_node);
            if (!available)
                continue;
        }
        fwnode_endpoint fwnode_ep;
        if (fwnode_graph_parse_endpoint(ep, &fwnode_ep) < 0 || fwnode_ep.port != port)
            continue;
        if (fwnode_ep.id == endpoint) {
            // An exact match beats a substitute found earlier, whose reference must be given up.
            fwnode_handle_put(best);
            return ep; // the walk's reference goes to the caller
        }
        if (!(flags & FWNODE_GRAPH_ENDPOINT_NEXT))
            continue;
        // Asked for id 1 with ids 0, 3 and 2 present, 0 is too low, 3 becomes the candidate and 2
        // then replaces it, because 3 < 2 does not hold.
        if (fwnode_ep.id < endpoint || (best && best_id < fwnode_ep.id))
            continue;
        fwnode_handle_put(best);
        // Needs its own reference, because the walk gives up the one on ep at the next step.
        best = fwnode_handle_get(ep);
        best_id = fwnode_ep.id;
    }
    return best;
}

fwnode_handle *fwnode_graph_get_remote_node(const fwnode_handle *fwnode, u32 port_id, u32 endpoint_id)
{
    for_each_endpoint(fwnode, ep) {
        fwnode_endpoint fwnode_ep;
        if (fwnode_graph_parse_endpoint(ep, &fwnode_ep) < 0)
            continue;
        if (fwnode_ep.port != port_id || fwnode_ep.id != endpoint_id)
            continue;
        fwnode_handle *remote = fwnode_graph_get_remote_port_parent(ep);
        // The remote node holds its own reference, so the local endpoint can go before the result
        // is examined.
        fwnode_handle_put(ep);
        if (!remote)
            return nullptr;
        if (fwnode_device_is_available(remote))
            return remote;
        fwnode_handle_put(remote);
        // The first endpoint with both numbers decides; if its device is missing or unavailable,
        // the search does not go on to others.
        return nullptr;
    }
    return nullptr;
}

// Offers connected nodes to match until it returns something other than null. Graph endpoints come
// first, then the references listed in the property named con_id.
void *fwnode_connection_find_match(fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match)
{
    if (!fwnode || !match)
        return nullptr;
    for_each_endpoint(fwnode, ep) {
        fwnode_handle *node = fwnode_graph_get_remote_port_parent(ep);
        if (!fwnode_device_is_available(node)) {
            fwnode_handle_put(node);
            continue;
        }
        void *ret = match(node, con_id, data);
        // The node's reference is dropped before the result is returned, so a match function that
        // hands out the node or something tied to it has to take its own reference.
        fwnode_handle_put(node);
        if (ret) {
            fwnode_handle_put(ep);
            return ret;
        }
    }
    // No upper bound is needed: the first index without a reference makes the lookup fail and ends
    // the loop.
    for (unsigned int i = 0;; i++) {
        fwnode_reference_args args;
        if (fwnode_property_get_reference_args(fwnode, con_id, nullptr, 0, i, &args))
            break;
        // A null connection name tells the match function that the node came from a reference,
        // where the property name has already made the selection.
        void *ret = match(args.fwnode, nullptr, data);
        fwnode_handle_put(args.fwnode);
        if (ret)
            return ret;
    }
    return nullptr;
}

// Per-device information.

constexpr const char *phy_interface_modes[27] = {
    "",           "internal",   "mii",        "gmii",       "sgmii",     "tbi",
    "rev-mii",    "rmii",       "rgmii",      "rgmii-id",   "rgmii-rxid", "rgmii-txid",
    "rtbi",       "smii",       "xgmii",      "xlgmii",     "moca",      "qsgmii",
    "trgmii",     "100base-x",  "1000base-x", "2500base-x", "rxaui",     "xaui",
    "10gbase-r",  "usxgmii",    "10gbase-kr",
};
static_assert(ARRAY_SIZE(phy_interface_modes) == 27);

int fwnode_get_phy_mode(const fwnode_handle *fwnode)
{
    const char *pm;
    int err = fwnode_property_read_string(fwnode, "phy-mode", &pm);
    // The older property name is tried after any failure of the first, and the error returned is
    // then the second one.
    if (err < 0)
        err = fwnode_property_read_string(fwnode, "phy-connection-type", &pm);
    if (err < 0)
        return err;
    // The position in the table is the result, so entries must not be reordered: "rgmii-id" gives
    // 9, in upper or lower case.
    for (int i = 0; i < (int)ARRAY_SIZE(phy_interface_modes); i++)
        if (!strcasecmp(pm, phy_interface_modes[i]))
            return i;
    return -ENODEV;
}

static bool mac_address_is_valid(const u8 *addr)
{
    // The lowest bit of the first byte marks group addresses: 01 is refused and 02 is accepted.
    // Broadcast, all ff, is caught here too.
    if (addr[0] & 0x01)
        return false; // group address
    // The bytes are combined with OR, so the result is zero, and the address refused, only when
    // all six are zero.
    return addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5];
}

void *fwnode_get_mac_address(const fwnode_handle *fwnode, char *addr, int alen)
{
    static constexpr const char *names[] = {"mac-address", "local-mac-address", "address"};
    // The address check reads six bytes, so other buffer lengths are turned away before anything
    // is written.
    if (alen != 6)
        return nullptr;
    for (const char *name : names) {
        // Each attempt reads straight into the caller's buffer. After a null result it may hold a
        // rejected address and must not be used.
        int ret = fwnode_property_read_u8_array(fwnode, name, reinterpret_cast<u8 *>(addr), (size_t)alen);
        if (ret == 0 && mac_address_is_valid(reinterpret_cast<u8 *>(addr)))
            return addr;
    }
    return nullptr;
}

int fwnode_irq_get(const fwnode_handle *fwnode, unsigned int index)
{
    // Interrupt lookup exists for device-tree nodes only; nodes of other providers get -EINVAL.
    if (IS_ERR_OR_NULL(fwnode) || !is_of_node(fwnode))
        return -EINVAL;
    return of_irq_get(to_of_node(const_cast<fwnode_handle *>(fwnode)), (int)index);
}

// Device forms: the device's node, whose secondary the handle forms consult.
bool device_property_present(const device *dev, const char *propname)
{
    return fwnode_property_present(dev_fwnode(dev), propname);
}

int device_property_read_u8_array(const device *dev, const char *propname, u8 *val, size_t nval)
{
    return fwnode_property_read_u8_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_u16_array(const device *dev, const char *propname, u16 *val, size_t nval)
{
    return fwnode_property_read_u16_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_u32_array(const device *dev, const char *propname, u32 *val, size_t nval)
{
    return fwnode_property_read_u32_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_u64_array(const device *dev, const char *propname, u64 *val, size_t nval)
{
    return fwnode_property_read_u64_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_string_array(const device *dev, const char *propname, const char **val, size_t nval)
{
    return fwnode_property_read_string_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_string(const device *dev, const char *propname, const char **val)
{
    return fwnode_property_read_string(dev_fwnode(dev), propname, val);
}

int device_property_match_string(const device *dev, const char *propname, const char *string)
{
    return fwnode_property_match_string(dev_fwnode(dev), propname, string);
}

const void *device_get_match_data(const device *dev)
{
    auto f = slot_of(dev_fwnode(dev), &fwnode_ops::device_get_match_data);
    // The device is passed along with its node, so the provider can look at both when it picks the
    // match data.
    return f ? f(dev_fwnode(dev), dev) : nullptr;
}

fwnode_handle *device_get_named_child_node(const device *dev, const char *childname)
{
    return fwnode_get_named_child_node(dev_fwnode(dev), childname);
}

// Only the tree node is walked, then its secondary's children.
fwnode_handle *device_get_next_child_node(const device *dev, fwnode_handle *child)
{
    // A device described only by some other kind of node reports no children here, even if that
    // node has them.
    if (!dev->of_node)
        return nullptr;
    const fwnode_handle *fwnode = of_fwnode_handle(dev->of_node);
    fwnode_handle *next = fwnode_get_next_child_node(fwnode, child);
    if (next)
        return next;
    if (!IS_ERR_OR_NULL(fwnode->secondary))
        next = fwnode_get_next_child_node(fwnode->secondary, child);
    return next;
}

unsigned int device_get_child_node_count(const device *dev)
{
    unsigned int count = 0;
    // Counts every child, available or not; the walk leaves no reference behind once it reaches
    // the end.
    for (fwnode_handle *child = device_get_next_child_node(dev, nullptr); child;
         child = device_get_next_child_node(dev, child))
        count++;
    return count;
}

int device_get_phy_mode(device *dev) { return fwnode_get_phy_mode(dev_fwnode(dev)); }

void *device_get_mac_address(device *dev, char *addr, int alen)
{
    return fwnode_get_mac_address(dev_fwnode(dev), addr, alen);
}

// A tree node is what counts as DMA support, in line with device_get_dma_attr, which reports not
// supported without one.
bool device_dma_supported(const device *dev) { return dev->of_node != nullptr; }

int device_get_dma_attr(const device *dev)
{
    if (!dev->of_node)
        return DEV_DMA_NOT_SUPPORTED;
    return of_dma_is_coherent(dev->of_node) ? DEV_DMA_COHERENT : DEV_DMA_NON_COHERENT;
}
