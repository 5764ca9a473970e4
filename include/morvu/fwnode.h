// Firmware-node handles: the common header of device-tree nodes, software
// nodes and the handles that interrupt controllers without a node make for
// themselves, and the provider operations behind them.
#pragma once
#include <morvu/types.h>

// Lets code read firmware properties, walk parents and children, follow references and trace graph
// links without knowing which kind of provider made the node. A fwnode_handle points to its
// provider's fwnode_ops table, and the fwnode_ functions are the caller's side of those slots. The
// device_ forms start from a device instead of a handle. Handles returned to a caller are counted,
// so a walk that keeps or abandons one has to balance it with fwnode_handle_put.
struct device;
struct fwnode_handle;

// Filled by fwnode_graph_parse_endpoint in storage the caller supplies. The port and id numbers
// have the same types as the pair that fwnode_graph_get_endpoint_by_id takes when searching.
struct fwnode_endpoint {
    u32 port;
    u32 id;
    const fwnode_handle *local_fwnode;
};

// Hard limit of the args array below: a provider must refuse or cap a reference with more than
// eight arguments, or it would write past the structure.
#define NR_FWNODE_REFERENCE_ARGS 8

// Only the first nargs entries of args carry meaning. With nargs 2, args[0] and args[1] belong to
// the reference and the other six must not be read.
struct fwnode_reference_args {
    fwnode_handle *fwnode;
    unsigned int nargs;
    u64 args[NR_FWNODE_REFERENCE_ARGS];
};

// A provider's operations; a null slot means the provider lacks it, and the
// generic function then takes its default.
struct fwnode_ops {
    // The null initialisers let a provider name just the slots it implements. Slots left out stay
    // null, not indeterminate, which the default handling relies on.
    fwnode_handle *(*get)(fwnode_handle *fwnode) = nullptr;
    void (*put)(fwnode_handle *fwnode) = nullptr;
    bool (*device_is_available)(const fwnode_handle *fwnode) = nullptr;
    const void *(*device_get_match_data)(const fwnode_handle *fwnode, const device *dev) = nullptr;
    bool (*property_present)(const fwnode_handle *fwnode, const char *propname) = nullptr;
    // Element count with a null buffer.
    int (*property_read_int_array)(const fwnode_handle *fwnode, const char *propname,
                                   unsigned int elem_size, void *val, size_t nval) = nullptr;
    // The buffer receives pointers, not characters, so the text stays in the provider's storage
    // and must not be modified or freed by the reader.
    int (*property_read_string_array)(const fwnode_handle *fwnode, const char *propname,
                                      const char **val, size_t nval) = nullptr;
    const char *(*get_name)(const fwnode_handle *fwnode) = nullptr;
    const char *(*get_name_prefix)(const fwnode_handle *fwnode) = nullptr;
    fwnode_handle *(*get_parent)(const fwnode_handle *fwnode) = nullptr;
    // The previous child serves as the cursor, so the position of a walk lives with the caller and
    // the table needs no iteration state.
    fwnode_handle *(*get_next_child_node)(const fwnode_handle *fwnode, fwnode_handle *child) = nullptr;
    fwnode_handle *(*get_named_child_node)(const fwnode_handle *fwnode, const char *name) = nullptr;
    // The argument count can be described in two ways, by a property name in nargs_prop or by the
    // number in nargs. The index selects one entry when the property lists several references.
    int (*get_reference_args)(const fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
                              unsigned int nargs, unsigned int index, fwnode_reference_args *args) = nullptr;
    fwnode_handle *(*graph_get_next_endpoint)(const fwnode_handle *fwnode, fwnode_handle *prev) = nullptr;
    fwnode_handle *(*graph_get_remote_endpoint)(const fwnode_handle *fwnode) = nullptr;
    fwnode_handle *(*graph_get_port_parent)(fwnode_handle *fwnode) = nullptr;
    int (*graph_parse_endpoint)(const fwnode_handle *fwnode, fwnode_endpoint *endpoint) = nullptr;
    int (*add_links)(fwnode_handle *fwnode, device *dev) = nullptr;
};
// Catches a slot added or removed without updating this count. With 4-byte pointers the table is
// 18 * 4 = 72 bytes.
static_assert(sizeof(fwnode_ops) == 18 * sizeof(void *));

// Providers embed this small header in their own node type, so its three pointers are what generic
// code can rely on whatever the node really is.
struct fwnode_handle {
    // Room for one further handle, so a node can be paired with another that comes from a
    // different provider.
    fwnode_handle *secondary;
    // Points to const, so one table can serve many handles of a provider.
    const fwnode_ops *ops;
    device *dev;
};

// The generic interface (handle forms). Every function that returns a
// handle returns it with a reference for the caller.
fwnode_handle *fwnode_handle_get(fwnode_handle *fwnode);
// Needed once for each reference a getter returned, including when a loop over children is left
// early with a child still held.
void fwnode_handle_put(fwnode_handle *fwnode);
bool fwnode_device_is_available(const fwnode_handle *fwnode);
const char *fwnode_get_name(const fwnode_handle *fwnode);
const char *fwnode_get_name_prefix(const fwnode_handle *fwnode);
fwnode_handle *fwnode_get_parent(const fwnode_handle *fwnode);
fwnode_handle *fwnode_get_next_parent(fwnode_handle *fwnode);
unsigned int fwnode_count_parents(const fwnode_handle *fwnode);
fwnode_handle *fwnode_get_nth_parent(fwnode_handle *fwnode, unsigned int depth);
fwnode_handle *fwnode_get_next_child_node(const fwnode_handle *fwnode, fwnode_handle *child);
fwnode_handle *fwnode_get_next_available_child_node(const fwnode_handle *fwnode, fwnode_handle *child);
fwnode_handle *fwnode_get_named_child_node(const fwnode_handle *fwnode, const char *childname);

bool fwnode_property_present(const fwnode_handle *fwnode, const char *propname);
// The four widths correspond to elem_size 1, 2, 4 and 8 in the single integer slot of fwnode_ops.
// Here nval counts elements, not bytes: nval 3 in the u32 form needs a buffer of 12 bytes.
int fwnode_property_read_u8_array(const fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval);
int fwnode_property_read_u16_array(const fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval);
int fwnode_property_read_u32_array(const fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval);
int fwnode_property_read_u64_array(const fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval);
// Reads one element through the array form and passes its result back unchanged. Give it a real
// val: a null buffer is how the integer slot is asked for an element count.
inline int fwnode_property_read_u32(const fwnode_handle *fwnode, const char *propname, u32 *val)
{
    return fwnode_property_read_u32_array(fwnode, propname, val, 1);
}
int fwnode_property_read_string_array(const fwnode_handle *fwnode, const char *propname,
                                      const char **val, size_t nval);
int fwnode_property_read_string(const fwnode_handle *fwnode, const char *propname, const char **val);
int fwnode_property_match_string(const fwnode_handle *fwnode, const char *propname, const char *string);
int fwnode_property_get_reference_args(const fwnode_handle *fwnode, const char *prop,
                                       const char *nargs_prop, unsigned int nargs, unsigned int index,
                                       fwnode_reference_args *args);
// Returns the handle alone. Use fwnode_property_get_reference_args when the arguments stored
// beside the reference matter.
fwnode_handle *fwnode_find_reference(const fwnode_handle *fwnode, const char *name, unsigned int index);

fwnode_handle *fwnode_graph_get_next_endpoint(const fwnode_handle *fwnode, fwnode_handle *prev);
fwnode_handle *fwnode_graph_get_remote_endpoint(const fwnode_handle *fwnode);
fwnode_handle *fwnode_graph_get_port_parent(const fwnode_handle *endpoint);
fwnode_handle *fwnode_graph_get_remote_port(const fwnode_handle *fwnode);
fwnode_handle *fwnode_graph_get_remote_port_parent(const fwnode_handle *fwnode);
int fwnode_graph_parse_endpoint(const fwnode_handle *fwnode, fwnode_endpoint *endpoint);
// Flags of fwnode_graph_get_endpoint_by_id.
#define FWNODE_GRAPH_ENDPOINT_NEXT 0x1u
// A separate bit from the flag above, so both can be requested together as 0x3.
#define FWNODE_GRAPH_DEVICE_DISABLED 0x2u
fwnode_handle *fwnode_graph_get_endpoint_by_id(const fwnode_handle *fwnode, u32 port, u32 endpoint,
                                               unsigned long flags);
// Takes no flags, so a caller who needs one of the flags above has to search with
// fwnode_graph_get_endpoint_by_id.
fwnode_handle *fwnode_graph_get_remote_node(const fwnode_handle *fwnode, u32 port_id, u32 endpoint_id);
using devcon_match_fn_t = void *(*)(fwnode_handle *fwnode, const char *id, void *data);
// The data pointer is opaque context for match, which receives it along with a handle and the
// connection name.
void *fwnode_connection_find_match(fwnode_handle *fwnode, const char *con_id, void *data,
                                   devcon_match_fn_t match);

// PHY interface mode names, indexed by mode number.
extern const char *const phy_interface_modes[27];
// The mode number indexes phy_interface_modes, whose 27 entries give valid modes 0 to 26. Check
// the signed result before using it as an index.
int fwnode_get_phy_mode(const fwnode_handle *fwnode);
void *fwnode_get_mac_address(const fwnode_handle *fwnode, char *addr, int alen);
int fwnode_irq_get(const fwnode_handle *fwnode, unsigned int index);

// Device forms: the same reads on the device's node.
bool device_property_present(const device *dev, const char *propname);
int device_property_read_u8_array(const device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(const device *dev, const char *propname, u16 *val, size_t nval);
int device_property_read_u32_array(const device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(const device *dev, const char *propname, u64 *val, size_t nval);
// Same single-element shortcut as fwnode_property_read_u32, starting from a device.
inline int device_property_read_u32(const device *dev, const char *propname, u32 *val)
{
    return device_property_read_u32_array(dev, propname, val, 1);
}
int device_property_read_string_array(const device *dev, const char *propname, const char **val, size_t nval);
int device_property_read_string(const device *dev, const char *propname, const char **val);
int device_property_match_string(const device *dev, const char *propname, const char *string);
const void *device_get_match_data(const device *dev);
fwnode_handle *device_get_named_child_node(const device *dev, const char *childname);
fwnode_handle *device_get_next_child_node(const device *dev, fwnode_handle *child);
unsigned int device_get_child_node_count(const device *dev);
int device_get_phy_mode(device *dev);
void *device_get_mac_address(device *dev, char *addr, int alen);

// Not supported is 0, so the int from device_get_dma_attr can be tested for truth before its two
// supported values are told apart.
enum dev_dma_attr { DEV_DMA_NOT_SUPPORTED = 0, DEV_DMA_NON_COHERENT = 1, DEV_DMA_COHERENT = 2 };
bool device_dma_supported(const device *dev);
int device_get_dma_attr(const device *dev);
