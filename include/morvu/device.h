// The device model: device records, buses, drivers, classes and the links
// between suppliers and consumers. Records are never freed directly: the
// last put_device calls the release.
#pragma once
#include <morvu/kdev_t.h>
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <morvu/mutex.h>
#include <morvu/klist.h>
#include <morvu/kobject.h>
#include <morvu/notifier.h>
#include <morvu/refcount.h>
#include <morvu/workqueue.h>
#include <morvu/devres.h>
#include <morvu/fwnode.h>
#include <morvu/err.h>
#include <morvu/dynamic_debug.h>

struct device;
struct device_driver;
struct bus_type;
struct device_class;
struct subsys_state;
struct driver_state;
struct module;
struct of_node;
struct of_match_entry;
struct bus_dma_region;
struct device_dma_parameters;
struct dma_coherent_area;


struct device_core_state {
    klist klist_children;
    klist_node knode_parent;
    klist_node knode_driver;
    klist_node knode_bus;
    klist_node knode_class;
    list_head deferred_probe;
    device_driver *async_driver;
    char *deferred_probe_reason;
    device *dev;
    u8 dead : 1;
};

struct device_kind {
    const char *name = nullptr;
    const attribute_group **groups = nullptr;
    int (*uevent)(device *dev, uevent_env *env) = nullptr;
    char *(*devnode)(device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid) = nullptr;
    void (*release)(device *dev) = nullptr;
    const void *pm = nullptr;
};

struct dev_attribute {
    attribute attr;
    ssize_t (*show)(device *dev, dev_attribute *attr, char *buf);
    ssize_t (*store)(device *dev, dev_attribute *attr, const char *buf, size_t count);
};

struct device_var_attribute {
    dev_attribute attr;
    void *var;
};

// Link status of a device (its links.status).
enum dl_dev_state { DL_DEV_NO_DRIVER = 0, DL_DEV_PROBING, DL_DEV_DRIVER_BOUND, DL_DEV_UNBINDING };

struct dev_links_info {
    list_head suppliers;
    list_head consumers;
    list_head needs_suppliers; // on the waiting-for-suppliers list
    list_head defer_sync;      // on a deferred sync-state list
    bool need_for_probe;
    int status;
};

struct dev_pm_info {
    u8 early_init : 1;
    u8 no_pm : 1;
    u32 driver_flags;
    void *qos;
};

struct dev_pm_domain {
    int (*activate)(device *dev);
    void (*sync)(device *dev);
    void (*dismiss)(device *dev);
};

enum device_removable { DEVICE_REMOVABLE_NOT_SUPPORTED = 0, DEVICE_REMOVABLE_UNKNOWN, DEVICE_FIXED, DEVICE_REMOVABLE };

struct device {
    kobject kobj;
    device *parent;
    device_core_state *p;
    const char *init_name;
    const device_kind *kind;
    const bus_type *bus;
    device_driver *driver;
    void *platform_data;
    void *driver_data;
    sleep_mutex mutex;
    dev_links_info links;
    dev_pm_info power;
    dev_pm_domain *pm_domain;
    // DMA: a null mask pointer means no streaming DMA, a zero coherent
    // mask no coherent memory, a zero bus limit none.
    u64 *dma_mask;
    u64 coherent_dma_mask;
    u64 bus_dma_limit;
    const bus_dma_region *dma_range_map;
    device_dma_parameters *dma_parms;
    list_head dma_pools; // the device's DMA pools, newest first
    dma_coherent_area *dma_mem;
    u32 dma_offset; // bus address = physical address + offset
    struct of_node *of_node;
    fwnode_handle *fwnode;
    u32 devt;
    u32 id;
    spinlock_t devres_lock;
    list_head devres_head; // managed resources, in order of addition
    const device_class *class_;
    const attribute_group **groups;
    void (*release)(device *dev);
    u8 removable;
    u8 offline_disabled : 1;
    u8 offline : 1;
    u8 of_node_reused : 1;
    u8 state_synced : 1;
};

inline const char *dev_name(const device *dev) { return dev->init_name ? dev->init_name : kobject_name(&dev->kobj); }
inline device *kobj_to_dev(kobject *kobj) { return container_of(kobj, device, kobj); }
inline void *dev_get_drvdata(const device *dev) { return dev->driver_data; }
inline void dev_set_drvdata(device *dev, void *data) { dev->driver_data = data; }
inline bool device_is_registered(const device *dev) { return dev->kobj.state_in_sysfs; }
inline void device_lock(device *dev) { mutex_lock(&dev->mutex); }
inline void device_unlock(device *dev) { mutex_unlock(&dev->mutex); }
inline int device_trylock(device *dev) { return mutex_trylock(&dev->mutex); }

// Buses.
struct subsys_interface {
    const char *name = nullptr;
    const bus_type *subsys = nullptr;
    list_head node = {nullptr, nullptr};
    int (*add_dev)(device *dev, subsys_interface *sif) = nullptr;
    void (*remove_dev)(device *dev, subsys_interface *sif) = nullptr;
};

struct bus_type {
    const char *name = nullptr;
    const char *dev_name = nullptr;
    device *dev_root = nullptr;
    const attribute_group **bus_groups = nullptr;
    const attribute_group **dev_groups = nullptr;
    const attribute_group **drv_groups = nullptr;
    int (*match)(device *dev, device_driver *drv) = nullptr;
    int (*uevent)(device *dev, uevent_env *env) = nullptr;
    int (*probe)(device *dev) = nullptr;
    void (*sync_state)(device *dev) = nullptr;
    int (*remove)(device *dev) = nullptr;
    void (*shutdown)(device *dev) = nullptr;
    int (*online)(device *dev) = nullptr;
    int (*offline)(device *dev) = nullptr;
    int (*suspend)(device *dev, int state) = nullptr;
    int (*resume)(device *dev) = nullptr;
    int (*num_vf)(device *dev) = nullptr;
    int (*dma_configure)(device *dev) = nullptr;
    const void *pm = nullptr;
    const void *iommu_ops = nullptr;
    subsys_state *p = nullptr;
    int lock_key = 0;
    bool need_parent_lock = false;
};

struct subsys_state {
    kset subsys;
    kset *devices_kset;
    list_head interfaces;
    sleep_mutex mutex;
    kset *drivers_kset;
    klist klist_devices;
    klist klist_drivers;
    blocking_notifier_head bus_notifier;
    unsigned int drivers_autoprobe : 1;
    bus_type *bus;
    kset glue_dirs;
    device_class *class_;
};

// Bus notifier events.
#define BUS_NOTIFY_ADD_DEVICE 1
#define BUS_NOTIFY_DEL_DEVICE 2
#define BUS_NOTIFY_REMOVED_DEVICE 3
#define BUS_NOTIFY_BIND_DRIVER 4
#define BUS_NOTIFY_BOUND_DRIVER 5
#define BUS_NOTIFY_UNBIND_DRIVER 6
#define BUS_NOTIFY_UNBOUND_DRIVER 7
#define BUS_NOTIFY_DRIVER_NOT_BOUND 8

struct bus_attribute {
    attribute attr;
    ssize_t (*show)(bus_type *bus, char *buf);
    ssize_t (*store)(bus_type *bus, const char *buf, size_t count);
};

struct subsys_dev_iter {
    klist_iter ki;
    const device_kind *type;
};

// Drivers.
enum probe_type { probe_type_default = 0, probe_type_async = 1, probe_type_sync = 2 };

struct device_driver {
    const char *name = nullptr;
    bus_type *bus = nullptr;
    module *owner = nullptr;
    const char *mod_name = nullptr;
    bool suppress_bind_attrs = false;
    probe_type probe_type_ = probe_type_default;
    const of_match_entry *of_match_table = nullptr;
    const void *acpi_match_table = nullptr;
    int (*probe)(device *dev) = nullptr;
    void (*sync_state)(device *dev) = nullptr;
    int (*remove)(device *dev) = nullptr;
    void (*shutdown)(device *dev) = nullptr;
    int (*suspend)(device *dev, int state) = nullptr;
    int (*resume)(device *dev) = nullptr;
    const attribute_group **groups = nullptr;
    const attribute_group **dev_groups = nullptr;
    const void *pm = nullptr;
    void (*coredump)(device *dev) = nullptr;
    driver_state *p = nullptr;
};

struct driver_state {
    kobject kobj;
    klist klist_devices;
    klist_node knode_bus;
    kobject *mkobj;
    device_driver *driver;
};

struct driver_attribute {
    attribute attr;
    ssize_t (*show)(device_driver *drv, char *buf);
    ssize_t (*store)(device_driver *drv, const char *buf, size_t count);
};

// Classes.
struct device_class {
    const char *name = nullptr;
    module *owner = nullptr;
    const attribute_group **class_groups = nullptr;
    const attribute_group **dev_groups = nullptr;
    kobject *dev_kobj = nullptr;
    int (*dev_uevent)(device *dev, uevent_env *env) = nullptr;
    char *(*devnode)(device *dev, umode_t *mode) = nullptr;
    void (*class_release)(device_class *cls) = nullptr;
    void (*dev_release)(device *dev) = nullptr;
    int (*shutdown_pre)(device *dev) = nullptr;
    const kobj_ns_type_ops *ns_type = nullptr;
    const void *(*namespace_tag)(device *dev) = nullptr;
    void (*get_ownership)(device *dev, kuid_t *uid, kgid_t *gid) = nullptr;
    const void *pm = nullptr;
    subsys_state *p = nullptr;
};

struct class_interface {
    list_head node = {nullptr, nullptr};
    device_class *class_ = nullptr;
    int (*add_dev)(device *dev, class_interface *intf) = nullptr;
    void (*remove_dev)(device *dev, class_interface *intf) = nullptr;
};

struct class_attribute {
    attribute attr;
    ssize_t (*show)(device_class *cls, class_attribute *attr, char *buf);
    ssize_t (*store)(device_class *cls, class_attribute *attr, const char *buf, size_t count);
};

struct class_attribute_string {
    class_attribute attr;
    const char *str;
};

struct class_dev_iter {
    klist_iter ki;
    const device_kind *type;
};

struct class_compat {
    kobject *kobj;
};

// Device links.
#define DL_FLAG_STATELESS 0x01u
#define DL_FLAG_AUTOREMOVE_CONSUMER 0x02u
#define DL_FLAG_PM_RUNTIME 0x04u
#define DL_FLAG_RPM_ACTIVE 0x08u
#define DL_FLAG_AUTOREMOVE_SUPPLIER 0x10u
#define DL_FLAG_AUTOPROBE_CONSUMER 0x20u
#define DL_FLAG_MANAGED 0x40u
#define DL_FLAG_SYNC_STATE_ONLY 0x80u

enum device_link_state {
    DL_STATE_NONE = -1,
    DL_STATE_DORMANT = 0,
    DL_STATE_AVAILABLE,
    DL_STATE_CONSUMER_PROBE,
    DL_STATE_ACTIVE,
    DL_STATE_SUPPLIER_UNBIND,
};

struct device_link {
    device *supplier;
    list_head s_node;
    device *consumer;
    list_head c_node;
    device link_dev;
    int status;
    u32 flags;
    refcount_t rpm_active;
    refcount_t kref;
    work_item rm_work;
};

struct root_device {
    device dev;
    module *owner;
};

// Records and registration.
extern kset *devices_set;
extern kobject *dev_dir_kobj;
extern kobject *dev_char_kobj;
extern kobject *dev_block_kobj;
extern kset *bus_set;
extern kset *system_set;
extern kset *class_set;
extern void (*device_add_hook)(device *dev);
extern void (*device_remove_hook)(device *dev);

void device_initialize(device *dev);
[[nodiscard]] __printf(2, 3) int dev_set_name(device *dev, const char *fmt, ...);
[[nodiscard]] int device_add(device *dev);
[[nodiscard]] int device_register(device *dev);
void device_del(device *dev);
void device_unregister(device *dev);
device *get_device(device *dev);
void put_device(device *dev);
bool kill_device(device *dev);
int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data));
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data));
device *device_find_child_by_name(device *parent, const char *name);
int device_match_name(device *dev, const void *name);
int device_match_of_node(device *dev, const void *np);
int device_match_fwnode(device *dev, const void *fwnode);
int device_match_devt(device *dev, const void *pdevt);
int device_match_acpi_dev(device *dev, const void *adev);
int device_match_any(device *dev, const void *unused);
void set_primary_fwnode(device *dev, fwnode_handle *fwnode);
void set_secondary_fwnode(device *dev, fwnode_handle *fwnode);
void device_set_node(device *dev, fwnode_handle *fwnode);
void device_set_of_node_from_dev(device *dev, const device *dev2);
const char *dev_driver_string(const device *dev);
kobject *virtual_devices_dir();
int devices_start();
// Moves a registered device, then its children and consumers, to the end
// of the device order; the caller holds the links lock.
void device_reorder_last(device *dev);
void device_order_last_locked(device *dev);

inline fwnode_handle *dev_fwnode(const device *dev) { return dev->fwnode; }

// Messages.
__printf(3, 4) void dev_printk(const char *level, const device *dev, const char *fmt, ...);
__printf(3, 4) int dev_printk_emit(int level, const device *dev, const char *fmt, ...);
__printf(3, 0) int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args);
__printf(2, 3) void _dev_emerg(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_alert(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_crit(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_err(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_warn(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_notice(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_info(const device *dev, const char *fmt, ...);
__printf(3, 4) int dev_err_probe(const device *dev, int err, const char *fmt, ...);

// Attribute helpers.
[[nodiscard]] int device_create_file(device *dev, const dev_attribute *attr);
void device_remove_file(device *dev, const dev_attribute *attr);
bool device_remove_file_self(device *dev, const dev_attribute *attr);
[[nodiscard]] int device_create_bin_file(device *dev, const bin_attribute *attr);
void device_remove_bin_file(device *dev, const bin_attribute *attr);
[[nodiscard]] int device_add_groups(device *dev, const attribute_group **groups);
void device_remove_groups(device *dev, const attribute_group **groups);
[[nodiscard]] int devm_device_add_group(device *dev, const attribute_group *grp);
[[nodiscard]] int devm_device_add_groups(device *dev, const attribute_group **groups);
void devm_device_remove_group(device *dev, const attribute_group *grp);
void devm_device_remove_groups(device *dev, const attribute_group **groups);
ssize_t device_show_ulong(device *dev, dev_attribute *attr, char *buf);
ssize_t device_store_ulong(device *dev, dev_attribute *attr, const char *buf, size_t size);
ssize_t device_show_int(device *dev, dev_attribute *attr, char *buf);
ssize_t device_store_int(device *dev, dev_attribute *attr, const char *buf, size_t size);
ssize_t device_show_bool(device *dev, dev_attribute *attr, char *buf);
ssize_t device_store_bool(device *dev, dev_attribute *attr, const char *buf, size_t size);

// Online state, renaming, moving, owners, creation helpers, shutdown.
extern sleep_mutex device_hotplug_mutex;
int device_go_online(device *dev);
int device_go_offline(device *dev);
[[nodiscard]] int device_rename(device *dev, const char *new_name);
enum dpm_order { DPM_ORDER_NONE = 0, DPM_ORDER_DEV_AFTER_PARENT, DPM_ORDER_PARENT_BEFORE_DEV, DPM_ORDER_DEV_LAST };
[[nodiscard]] int device_move(device *dev, device *new_parent, int order);
[[nodiscard]] int device_change_owner(device *dev, kuid_t uid, kgid_t gid);
__printf(5, 6) device *device_create(device_class *cls, device *parent, u32 devt, void *drvdata, const char *fmt, ...);
__printf(6, 7) device *device_create_with_groups(device_class *cls, device *parent, u32 devt, void *drvdata,
                                                 const attribute_group **groups, const char *fmt, ...);
void device_destroy(device_class *cls, u32 devt);
device *__root_device_register(const char *name, module *owner);
inline device *root_device_register(const char *name) { return __root_device_register(name, nullptr); }
void root_device_unregister(device *dev);
void shutdown_all_devices();

// Buses.
[[nodiscard]] int bus_register(bus_type *bus);
void bus_unregister(bus_type *bus);
[[nodiscard]] int subsys_system_register(bus_type *subsys, const attribute_group **groups);
[[nodiscard]] int subsys_virtual_register(bus_type *subsys, const attribute_group **groups);
int bus_register_notifier(bus_type *bus, notifier_entry *nb);
int bus_unregister_notifier(bus_type *bus, notifier_entry *nb);
[[nodiscard]] int bus_create_file(bus_type *bus, const bus_attribute *attr);
void bus_remove_file(bus_type *bus, const bus_attribute *attr);
kset *bus_get_kset(const bus_type *bus);
klist *bus_get_device_klist(bus_type *bus);
int bus_device_add(device *dev);
void bus_device_probe(device *dev);
void bus_device_remove(device *dev);
int bus_add_driver(device_driver *drv);
void bus_drop_driver(device_driver *drv);
int bus_for_each_dev(const bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data));
int bus_for_each_drv(const bus_type *bus, device_driver *start, void *data,
                     int (*fn)(device_driver *drv, void *data));
device *bus_find_device(const bus_type *bus, device *start, const void *data,
                        int (*match)(device *dev, const void *data));
inline device *bus_find_device_by_name(const bus_type *bus, device *start, const char *name)
{
    return bus_find_device(bus, start, name, device_match_name);
}
device *subsys_find_device_by_id(bus_type *bus, unsigned int id, device *hint);
void subsys_dev_iter_init(subsys_dev_iter *iter, const bus_type *subsys, device *start, const device_kind *type);
device *subsys_dev_iter_next(subsys_dev_iter *iter);
void subsys_dev_iter_exit(subsys_dev_iter *iter);
void bus_sort_breadthfirst(bus_type *bus, int (*compare)(const device *a, const device *b));
int bus_rescan_devices(bus_type *bus);
int bus_rescan_one(device *dev);
int device_reprobe(device *dev);
[[nodiscard]] int subsys_interface_register(subsys_interface *sif);
void subsys_interface_unregister(subsys_interface *sif);
int buses_start();

// Driver binding.
extern int driver_deferred_probe_timeout;
extern char async_probe_driver_names[256];
int driver_attach(device_driver *drv);
int device_attach(device *dev);
void device_first_probe(device *dev);
int device_bind_driver(device *dev);
int device_bind_locked(device_driver *drv, device *dev);
void device_release_driver(device *dev);
void device_detach_driver(device *dev);
void device_release_driver_matching(device *dev, const device_driver *drv, device *parent);
void driver_detach_all(device_driver *drv);
void wait_for_device_probe();
int driver_probe_idle();
void probe_block_all();
int driver_probes_idle();
void deferred_probe_enlist(device *dev);
void deferred_probe_delist(device *dev);
void deferred_probe_kick();
__printf(2, 3) void deferred_probe_set_reason(const device *dev, const char *fmt, ...);
__printf(2, 0) void deferred_probe_set_reason_va(const device *dev, const char *fmt, va_list args);
bool driver_wants_async(const device_driver *drv);
// The late start-up call: deferred probing runs from here on.
int deferred_probe_start();
// The "devices_deferred" text into a page; its length.
int devices_deferred_show(char *buf, size_t size);

// Driver registration.
[[nodiscard]] int driver_register(device_driver *drv);
void driver_unregister(device_driver *drv);
device_driver *driver_find(const char *name, const bus_type *bus);
int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *dev, void *data));
device *driver_find_device(device_driver *drv, device *start, const void *data,
                           int (*match)(device *dev, const void *data));
[[nodiscard]] int driver_create_file(device_driver *drv, const driver_attribute *attr);
void driver_remove_file(device_driver *drv, const driver_attribute *attr);
[[nodiscard]] int driver_create_groups(device_driver *drv, const attribute_group **groups);
void driver_remove_groups(device_driver *drv, const attribute_group **groups);
[[nodiscard]] int driver_set_override(device *dev, const char **override, const char *s, size_t len);
void driver_module_link(module *mod, device_driver *drv);
void driver_module_unlink(device_driver *drv);

// Classes.
[[nodiscard]] int __class_register(device_class *cls, void *key);
inline int class_register(device_class *cls) { return __class_register(cls, nullptr); }
void class_unregister(device_class *cls);
device_class *__class_create(module *owner, const char *name, void *key);
inline device_class *class_create(const char *name) { return __class_create(nullptr, name, nullptr); }
void class_destroy(device_class *cls);
[[nodiscard]] int class_create_file_ns(device_class *cls, const class_attribute *attr, const void *ns);
void class_remove_file_ns(device_class *cls, const class_attribute *attr, const void *ns);
void class_dev_iter_init(class_dev_iter *iter, const device_class *cls, device *start, const device_kind *type);
device *class_dev_iter_next(class_dev_iter *iter);
void class_dev_iter_exit(class_dev_iter *iter);
int class_for_each_device(const device_class *cls, device *start, void *data, int (*fn)(device *dev, void *data));
device *class_find_device(const device_class *cls, device *start, const void *data,
                          int (*match)(device *dev, const void *data));
[[nodiscard]] int class_interface_register(class_interface *intf);
void class_interface_unregister(class_interface *intf);
class_compat *class_compat_register(const char *name);
void class_compat_unregister(class_compat *cls);
[[nodiscard]] int class_compat_create_link(class_compat *cls, device *dev, device *device_link);
void class_compat_remove_link(class_compat *cls, device *dev, device *device_link);
ssize_t show_class_attr_string(device_class *cls, class_attribute *attr, char *buf);
int classes_start();

// Device links.
extern u32 fw_devlink_policy;
device_link *device_link_add(device *consumer, device *supplier, u32 flags);
void device_link_del(device_link *link);
void device_link_remove(device *consumer, device *supplier);
void device_link_wait_removal();
int links_check_suppliers(device *dev);
void links_driver_bound(device *dev);
void links_no_driver(device *dev);
bool links_consumers_busy(device *dev);
void links_unbind_consumers(device *dev);
void links_driver_cleanup(device *dev);
void links_purge(device *dev);
void fw_devlink_device_added(device *dev);
u32 fw_devlink_policy_get();
bool fw_devlink_waiting_attr_wanted();
void sync_state_pause();
void sync_state_resume();
bool dev_has_sync_state(device *dev);
// Whether target depends on dev: a descendant of it or a consumer down its links.
int device_depends_on(device *dev, void *target);
extern const dev_attribute dev_attr_waiting_for_supplier;
extern workqueue *device_link_wq;

// Start-up.
void device_model_start();
int firmware_dir_start();
void dm_kobject_release(kobject *kobj);

// Calls of the platform, device-tree and software-node code.
int of_tree_sysfs_init();
int platform_bus_start();
void cpu_dev_init();
void container_dev_init();
int software_node_notify(device *dev, unsigned long action);
void device_remove_properties(device *dev);
int of_device_uevent_keys(device *dev, uevent_env *env);

#define dev_emerg(dev, fmt, ...) _dev_emerg(dev, fmt, ##__VA_ARGS__)
#define dev_alert(dev, fmt, ...) _dev_alert(dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) _dev_crit(dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) _dev_notice(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
// A dynamic debug site (module code only, see dynamic_debug.h).
#define dev_dbg(dev, fmt, ...) dynamic_dev_dbg(dev, fmt, ##__VA_ARGS__)
