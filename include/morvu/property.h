// Property entries: firmware properties built in memory, the values behind
// software nodes.
#pragma once
#include <morvu/types.h>

// Kinds of value. Integer reads never look at the kind; only strings and
// references are told apart.
enum dev_prop_type : u32 {
    DEV_PROP_U8,
    DEV_PROP_U16,
    DEV_PROP_U32,
    DEV_PROP_U64,
    DEV_PROP_STRING,
    DEV_PROP_REF,
};

struct software_node;

struct software_node_ref_args {
    const software_node *node;
    unsigned int nargs;
    u64 args[8];
};

// One property; an entry with a null name ends an array of them. The value
// lies in the entry itself when is_inline (up to 8 bytes of integers or the
// string pointers that fit), else behind pointer. For strings the length is
// the number of string pointers times their size.
struct property_entry {
    const char *name;
    u32 length;
    bool is_inline;
    dev_prop_type type;
    union alignas(8) {
        const void *pointer;
        u8 u8_data[8];
        u16 u16_data[4];
        u32 u32_data[2];
        u64 u64_data[1];
        const char *str[8 / sizeof(const char *)];
    } value;
};
static_assert(sizeof(property_entry::value) == 8);

struct software_node {
    const char *name;
    const software_node *parent;
    const property_entry *properties;
};

// A deep copy (names, values, every string): null for null, or an error
// pointer. May sleep.
property_entry *property_entries_dup(const property_entry *properties);
void property_entries_free(const property_entry *properties);

// The value of the named entry when it holds at least length bytes, else an
// error pointer: -EINVAL absent, -ENODATA empty, -EOVERFLOW too short.
const void *property_entry_find(const property_entry *props, const char *propname, size_t length);
// The provider reads on an entry array, as the firmware-node operations of
// software nodes answer them.
bool property_entry_present(const property_entry *props, const char *propname);
int property_entry_read_int_array(const property_entry *props, const char *propname,
                                  unsigned int elem_size, void *val, size_t nval);
int property_entry_read_string_array(const property_entry *props, const char *propname,
                                     const char **strings, size_t nval);

// Registered software nodes. Registration may sleep; callers register a
// tree before devices use it.
struct fwnode_handle;
struct fwnode_ops;
struct device;
struct kset;
extern kset *swnode_kset;
extern const fwnode_ops software_node_ops;
bool is_software_node(const fwnode_handle *fwnode);
const software_node *to_software_node(const fwnode_handle *fwnode);
fwnode_handle *software_node_fwnode(const software_node *node);
const software_node *software_node_find_by_name(const software_node *parent, const char *name);
[[nodiscard]] int software_node_register(const software_node *node);
void software_node_unregister(const software_node *node);
[[nodiscard]] int software_node_register_nodes(const software_node *nodes);
void software_node_unregister_nodes(const software_node *nodes);
[[nodiscard]] int software_node_register_node_group(const software_node **group);
void software_node_unregister_node_group(const software_node **group);
fwnode_handle *fwnode_create_software_node(const property_entry *properties, const fwnode_handle *parent);
void fwnode_remove_software_node(fwnode_handle *fwnode);
int software_node_init();
// The entries as the device's software secondary node.
[[nodiscard]] int device_add_properties(device *dev, const property_entry *properties);
void device_remove_properties(device *dev);
