// The "power_supply" class: registration with suppliers from the device
// tree, lookups, property access through the driver, change propagation
// in a work item, the thermal zone and cooling device of a supply, and
// battery design data with its OCV and resistance tables.
#include <morvu/power_supply.h>
#include <morvu/thermal.h>
#include <morvu/leds.h>
#include <morvu/devres.h>
#include <morvu/of.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/byteorder.h>
#include <morvu/timer.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/init.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/pm_wakeup.h>

// Wraps a driver's power_supply_spec in a class device and carries property calls, change events
// and thermal readings between that driver and the rest of the kernel. Registration builds the
// object, resolves its suppliers, adds the device and its thermal parts, and opens it near the end
// by setting users to 1. power_supply_changed flags a change, and a work item then tells supplied
// devices, LEDs, notifiers and user space. Unregistering lowers the count first and then takes the
// parts down. The battery half stands apart: it turns device tree data into tables and
// interpolates in them.
constinit device_class power_supply_class = {.name = "power_supply"};
// An atomic chain, so callbacks on it must not sleep.
constinit ATOMIC_NOTIFIER_HEAD(power_supply_notifier);

namespace {

constinit device_kind power_supply_dev_type = {.name = "power_supply"};

bool in_property_list(const power_supply_spec *spec, int prop)
{
    for (size_t i = 0; i < spec->property_count; i++)
        if (spec->property_list[i] == prop)
            return true;
    return false;
}

// Whether supplier feeds supply: supply's own supplier names when it has
// them, otherwise supplier's consumer names.
bool feeds(const power_supply *supplier, const power_supply *supply)
{
    // Once supplier_names exists it decides alone, and the consumer names are not consulted even
    // when nothing matches. A null slot is one that name_supplier has not filled.
    if (supply->supplier_names) {
        for (size_t i = 0; i < supply->supplier_count; i++)
            if (supply->supplier_names[i] && !strcmp(supplier->spec->name, supply->supplier_names[i]))
                return true;
        return false;
    }
    for (size_t i = 0; i < supplier->consumer_count; i++)
        if (!strcmp(supplier->consumers[i], supply->spec->name))
            return true;
    return false;
}

// Returns 0 whatever happens, so that the walk goes on: one supply may feed several others.
int changed_one(device *dev, void *data)
{
    auto *from = static_cast<power_supply *>(data);
    power_supply *psy = to_power_supply(dev);
    if (feeds(from, psy) && psy->spec->supply_changed)
        psy->spec->supply_changed(psy);
    return 0;
}

void change_work_fn(work_item *work)
{
    power_supply *psy = container_of(work, power_supply, change_work);
    unsigned long flags;
    spin_lock_irqsave(&psy->change_lock, flags);
    if (psy->change_pending) {
        // Cleared before the announcements go out, so a change reported while they run sets it
        // again and is not swallowed.
        psy->change_pending = false;
        // Let go around the callbacks, which may sleep or call power_supply_changed for this same
        // supply, and that takes the lock again.
        spin_unlock_irqrestore(&psy->change_lock, flags);
        (void)class_for_each_device(&power_supply_class, nullptr, psy, changed_one);
        power_supply_update_leds(psy);
        (void)atomic_notifier_call_chain(&power_supply_notifier, PSY_EVENT_PROP_CHANGED, psy);
        (void)kobject_uevent(&psy->dev.kobj, KOBJ_CHANGE);
        spin_lock_irqsave(&psy->change_lock, flags);
    }
    // A change that came in meanwhile has queued the work again.
    spin_unlock_irqrestore(&psy->change_lock, flags);
}

void first_change_fn(work_item *work)
{
    power_supply *psy = container_of(to_delayed_work(work), power_supply, first_change_work);
    device *parent = psy->dev.parent;
    // The parent's probe holds its lock: announce the supply after it.
    if (parent) {
        // A blocking lock could deadlock, as unregistering under the parent's lock waits for this
        // work to end. Trying every 10 ms lets the work notice going_away and leave.
        while (!device_trylock(parent)) {
            if (READ_ONCE(psy->going_away))
                return;
            msleep(10);
        }
    }
    power_supply_changed(psy);
    if (parent)
        device_unlock(parent);
}

// Thermal glue: -EAGAIN before registration completed, -ENODEV after.
int read_int(power_supply *psy, int prop, int *out)
{
    power_supply_value v = {};
    int ret = power_supply_get_property(psy, prop, &v);
    if (!ret)
        *out = v.int_value;
    return ret;
}

int zone_get_temp(thermal_zone *tz, int *temp)
{
    int t;
    int ret = read_int(static_cast<power_supply *>(tz->driver_data), POWER_SUPPLY_PROP_TEMP, &t);
    // A reading of 253, that is 25.3 degrees, becomes 25300.
    if (!ret)
        *temp = t * 100; // tenths of a degree to millidegrees
    return ret;
}

constinit thermal_zone_ops psy_tzd_ops = {.get_temp = zone_get_temp};

int cooling_get(cooling_device *cdev, int prop, unsigned long *state)
{
    int v;
    int ret = read_int(static_cast<power_supply *>(cdev->driver_data), prop, &v);
    if (!ret)
        *state = (unsigned long)v;
    return ret;
}

int cooling_max(cooling_device *cdev, unsigned long *state)
{
    return cooling_get(cdev, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX, state);
}
int cooling_cur(cooling_device *cdev, unsigned long *state)
{
    return cooling_get(cdev, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT, state);
}
// Unlike the two getters, this gives -ENODEV and not -EAGAIN before registration has completed,
// because power_supply_set_property does not tell the two states apart.
int cooling_set(cooling_device *cdev, unsigned long state)
{
    power_supply_value v = {};
    v.int_value = (int)state;
    return power_supply_set_property(static_cast<power_supply *>(cdev->driver_data),
                                     POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT, &v);
}

constinit cooling_device_ops psy_tcd_ops = {
    .get_max_state = cooling_max, .get_cur_state = cooling_cur, .set_cur_state = cooling_set};

// Going without a zone counts as success; psy->thermal_zone then stays null, which the teardown
// paths test for. The zone exists before the supply opens, so an early reading gets -EAGAIN.
int register_thermal(power_supply *psy)
{
    if (psy->spec->no_thermal_zone || !in_property_list(psy->spec, POWER_SUPPLY_PROP_TEMP))
        return 0;
    thermal_zone *tz = thermal_zone_device_register(psy->spec->name, 0, 0, psy, &psy_tzd_ops, nullptr, 0, 0);
    if (IS_ERR(tz))
        return (int)PTR_ERR(tz);
    int ret = thermal_zone_device_enable(tz);
    // Taken back here, because the caller's unwinding for this step starts after the point where
    // zones are removed.
    if (ret) {
        thermal_zone_device_unregister(tz);
        return ret;
    }
    psy->thermal_zone = tz;
    return 0;
}

int register_cooler(power_supply *psy)
{
    if (!in_property_list(psy->spec, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT))
        return 0;
    cooling_device *cdev = thermal_cooling_device_register(psy->spec->name, psy, &psy_tcd_ops);
    if (IS_ERR(cdev))
        return (int)PTR_ERR(cdev);
    psy->cooling_device = cdev;
    return 0;
}

// Runs when the last device reference goes. That can be after power_supply_unregister has
// returned, if a holder has yet to call power_supply_put.
void release_supply(device *dev) { kfree(to_power_supply(dev)); }

// Carried through class_for_each_device: the tree node looked for, its place in the
// "power-supplies" list and, for the first pass, whether it turned up.
struct supplier_scan {
    power_supply *psy;
    of_node *node;
    int index;
    bool found;
};

int node_is_registered(device *dev, void *data)
{
    auto *s = static_cast<supplier_scan *>(data);
    if (to_power_supply(dev)->dt_node == s->node) {
        s->found = true;
        // Non-zero ends the walk, as one match settles the question.
        return 1;
    }
    return 0;
}

int name_supplier(device *dev, void *data)
{
    auto *s = static_cast<supplier_scan *>(data);
    power_supply *supplier = to_power_supply(dev);
    if (supplier->dt_node == s->node) {
        // The name is borrowed from the supplier's spec, not copied, so that spec has to stay in
        // place for as long as feeds compares against it.
        s->psy->supplier_names[s->index] = const_cast<char *>(supplier->spec->name);
        s->psy->supplier_count++;
        pr_info("%s: Found supply : %s\n", s->psy->spec->name, supplier->spec->name);
    }
    return 0;
}

// Suppliers named by the node's "power-supplies"; -EPROBE_DEFER until all
// of them are registered.
int suppliers_from_tree(power_supply *psy)
{
    if (psy->supplier_names || !psy->dt_node)
        return 0;
    int k = 0;
    // First pass: checks that a supply is registered for each listed node and counts the nodes in
    // k. Nothing has been allocated yet when it ends in a deferral.
    for (;; k++) {
        of_node *n = of_parse_phandle(psy->dt_node, "power-supplies", k);
        if (!n)
            break;
        supplier_scan s = {psy, n, k, false};
        (void)class_for_each_device(&power_supply_class, nullptr, &s, node_is_registered);
        of_node_put(n);
        if (!s.found) {
            pr_info("Not all required supplies found, defer probe\n");
            return -EPROBE_DEFER;
        }
    }
    if (!k)
        return 0;
    psy->supplier_names = static_cast<char **>(devm_kzalloc(&psy->dev, sizeof(char *) * k, GFP_KERNEL));
    if (!psy->supplier_names)
        return -ENOMEM;
    // Second pass: slot j belongs to phandle j, so two phandles fill slots 0 and 1. The node
    // reference is held across the walk, which compares against the node, and dropped afterwards.
    for (int j = 0; j < k; j++) {
        supplier_scan s = {psy, of_parse_phandle(psy->dt_node, "power-supplies", j), j, false};
        (void)class_for_each_device(&power_supply_class, nullptr, &s, name_supplier);
        of_node_put(s.node);
    }
    return 0;
}

// Common body of the four register functions; ws asks for the device to be set up as a wakeup
// source. Returns the supply or an ERR_PTR, never null, so callers test with IS_ERR. spec and the
// consumer list are kept by pointer and must outlive the supply.
power_supply *__power_supply_register(device *parent, const power_supply_spec *spec,
                                      const power_supply_setup *setup, bool ws)
{
    if (!parent)
        pr_warn("%s: Expected proper parent device for '%s'\n", __func__, spec ? spec->name : "");
    if (!spec || !spec->name || !spec->property_list || !spec->property_count)
        return static_cast<power_supply *>(ERR_PTR(-EINVAL));
    // A driver that offers the USB type property must also list the types.
    if (in_property_list(spec, POWER_SUPPLY_PROP_USB_TYPE) && (!spec->usb_type_list || !spec->usb_type_count))
        return static_cast<power_supply *>(ERR_PTR(-EINVAL));

    auto *psy = static_cast<power_supply *>(kzalloc(sizeof(power_supply), GFP_KERNEL));
    if (!psy)
        return static_cast<power_supply *>(ERR_PTR(-ENOMEM));
    device *dev = &psy->dev;
    // From here on psy is reference counted. Error paths use put_device, which frees it through
    // release_supply; a direct kfree would go behind the count.
    device_initialize(dev);
    dev->class_ = &power_supply_class;
    dev->kind = &power_supply_dev_type;
    dev->parent = parent;
    dev->release = release_supply;
    dev_set_drvdata(dev, psy);
    psy->spec = spec;
    if (setup) {
        psy->dt_node = setup->dt_node;
        // A device tree fw_node takes precedence over dt_node when both are given.
        if (setup->fw_node && is_of_node(setup->fw_node))
            psy->dt_node = to_of_node(setup->fw_node);
        psy->private_data = setup->private_data;
        dev->groups = setup->attribute_groups;
        psy->consumers = setup->consumers;
        psy->consumer_count = setup->consumer_count;
    }
    int ret = dev_set_name(dev, "%s", spec->name);
    if (ret) {
        put_device(dev);
        return static_cast<power_supply *>(ERR_PTR(ret));
    }
    INIT_WORK(&psy->change_work, change_work_fn);
    INIT_DELAYED_WORK(&psy->first_change_work, first_change_fn);
    spin_lock_init(&psy->change_lock);

    // Done before device_add, so a deferral leaves nothing visible in the class and the walks do
    // not meet the half-built supply itself.
    ret = suppliers_from_tree(psy);
    if (ret) {
        put_device(dev);
        return static_cast<power_supply *>(ERR_PTR(ret));
    }
    ret = device_add(dev);
    if (ret) {
        put_device(dev);
        return static_cast<power_supply *>(ERR_PTR(ret));
    }
    if (ws)
        device_init_wakeup(dev, true);
    ret = register_thermal(psy);
    if (ret)
        goto fail_thermal;
    ret = register_cooler(psy);
    if (ret)
        goto fail_cooler;
    ret = power_supply_create_triggers(psy);
    if (ret)
        goto fail_triggers;

    // Opens the supply: property calls are refused until users is positive. ready is set after it
    // and stays set, so a count of 0 later on reads as -ENODEV instead of -EAGAIN.
    atomic_set(&psy->users, 1);
    WRITE_ONCE(psy->ready, true);
    (void)queue_delayed_work(system_power_efficient_wq, &psy->first_change_work, 1);
    return psy;

// The labels undo the completed steps in reverse order. The cooling device and the zone are
// optional, hence the tests for null.
fail_triggers:
    if (psy->cooling_device)
        thermal_cooling_device_unregister(psy->cooling_device);
fail_cooler:
    if (psy->thermal_zone)
        thermal_zone_device_unregister(psy->thermal_zone);
fail_thermal:
    device_init_wakeup(dev, false);
    // Also drops the initial reference, so psy may be freed here and is not used afterwards.
    device_unregister(dev);
    return static_cast<power_supply *>(ERR_PTR(ret));
}

void devm_unregister(device *, void *res) { power_supply_unregister(*static_cast<power_supply **>(res)); }

power_supply *devm_register(device *parent, const power_supply_spec *spec, const power_supply_setup *setup,
                            bool ws)
{
    // The devres entry is allocated before registering, so no step after a successful registration
    // can fail and force it to be undone.
    auto **res = static_cast<power_supply **>(devres_alloc(devm_unregister, sizeof(power_supply *), GFP_KERNEL));
    if (!res)
        return static_cast<power_supply *>(ERR_PTR(-ENOMEM));
    power_supply *psy = __power_supply_register(parent, spec, setup, ws);
    if (IS_ERR(psy)) {
        devres_free(res);
        return psy;
    }
    *res = psy;
    // Ties the supply to parent: it is unregistered when parent's resources are released, so the
    // caller does not unregister it as well.
    devres_add(parent, res);
    return psy;
}

int match_name(device *dev, const void *name)
{
    return !strcmp(to_power_supply(dev)->spec->name, static_cast<const char *>(name));
}

// Compares the tree node of the parent device, whereas the supplier walks compare the supply's own
// dt_node.
int match_parent_node(device *dev, const void *np)
{
    return dev->parent && dev->parent->of_node == np;
}

// Null passes through, so a lookup that finds nothing returns null. The raised count makes
// power_supply_unregister warn while a user remains.
power_supply *hold(device *dev)
{
    if (!dev)
        return nullptr;
    power_supply *psy = to_power_supply(dev);
    atomic_inc(&psy->users);
    return psy; // class_find_device's device reference stays with the caller
}

void devm_put(device *, void *res) { power_supply_put(*static_cast<power_supply **>(res)); }

// Shared by three walks. count tells "no supply at all" from "supplies, but none online"; prop and
// val serve from_supplier_one.
struct supplied_walk {
    power_supply *psy;
    int count;
    int prop;
    power_supply_value *val;
};

int am_i_supplied_one(device *dev, void *data)
{
    auto *w = static_cast<supplied_walk *>(data);
    power_supply *epsy = to_power_supply(dev);
    if (!feeds(epsy, w->psy))
        return 0;
    w->count++;
    power_supply_value v = {};
    // A non-zero value ends the walk and becomes its result. A supplier that is offline or cannot
    // answer lets the walk go on to the next.
    if (!power_supply_get_property(epsy, POWER_SUPPLY_PROP_ONLINE, &v))
        return v.int_value;
    return 0;
}

int system_supplied_one(device *dev, void *data)
{
    auto *w = static_cast<supplied_walk *>(data);
    power_supply *psy = to_power_supply(dev);
    power_supply_value v = {};
    // A supply with device scope does not power the system and is not counted. If the scope cannot
    // be read, the supply is treated as one for the system.
    if (!power_supply_get_property(psy, POWER_SUPPLY_PROP_SCOPE, &v) && v.int_value == POWER_SUPPLY_SCOPE_DEVICE)
        return 0;
    w->count++;
    // A battery is counted but is not asked whether it is online. A machine with nothing but a
    // battery therefore yields 0 and not the fallback of 1.
    if (psy->spec->type == POWER_SUPPLY_TYPE_BATTERY)
        return 0;
    if (!power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &v))
        return v.int_value;
    return 0;
}

int from_supplier_one(device *dev, void *data)
{
    auto *w = static_cast<supplied_walk *>(data);
    power_supply *epsy = to_power_supply(dev);
    if (!feeds(epsy, w->psy))
        return 0;
    // The first supplier that answers wins: 1 ends the walk with val filled in, and one that fails
    // is passed over.
    return power_supply_get_property(epsy, w->prop, w->val) ? 0 : 1;
}

} // namespace

power_supply *power_supply_register(device *parent, const power_supply_spec *spec, const power_supply_setup *setup)
{
    return __power_supply_register(parent, spec, setup, true);
}

power_supply *power_supply_register_no_ws(device *parent, const power_supply_spec *spec,
                                          const power_supply_setup *setup)
{
    return __power_supply_register(parent, spec, setup, false);
}

power_supply *devm_power_supply_register(device *parent, const power_supply_spec *spec,
                                         const power_supply_setup *setup)
{
    return devm_register(parent, spec, setup, true);
}

power_supply *devm_power_supply_register_no_ws(device *parent, const power_supply_spec *spec,
                                               const power_supply_setup *setup)
{
    return devm_register(parent, spec, setup, false);
}

// Users from the lookup functions must have called power_supply_put before this, as the count has
// to fall to 0. From then on property calls are refused, while the driver's callbacks are still in
// place.
void power_supply_unregister(power_supply *psy)
{
    WARN_ON(atomic_dec_return(&psy->users));
    // Has to precede the cancels, or a first_change_fn still trying for the parent's lock would
    // keep them waiting.
    WRITE_ONCE(psy->going_away, true);
    (void)cancel_work_sync(&psy->change_work);
    (void)cancel_delayed_work_sync(&psy->first_change_work);
    sysfs_remove_link(&psy->dev.kobj, "powers");
    power_supply_remove_triggers(psy);
    if (psy->cooling_device)
        thermal_cooling_device_unregister(psy->cooling_device);
    if (psy->thermal_zone)
        thermal_zone_device_unregister(psy->thermal_zone);
    device_init_wakeup(&psy->dev, false);
    device_unregister(&psy->dev);
}

// The link name is fixed, so a supply can have one such link at a time. power_supply_unregister
// removes it.
int power_supply_powers(power_supply *psy, device *dev)
{
    return sysfs_create_link(&psy->dev.kobj, &dev->kobj, "powers");
}

// Returns null when no supply has this name. A supply that is found must be given back with
// power_supply_put.
power_supply *power_supply_get_by_name(const char *name)
{
    return hold(class_find_device(&power_supply_class, nullptr, name, match_name));
}

// Has three outcomes: an ERR_PTR when the property gives no node, null when the node is there but
// no supply under it is registered, or a held supply.
power_supply *power_supply_get_by_phandle(of_node *np, const char *property)
{
    of_node *target = of_parse_phandle(np, property, 0);
    if (!target)
        return static_cast<power_supply *>(ERR_PTR(-ENODEV));
    device *dev = class_find_device(&power_supply_class, nullptr, target, match_parent_node);
    of_node_put(target);
    return hold(dev);
}

power_supply *devm_power_supply_get_by_phandle(device *dev, const char *property)
{
    if (!dev->of_node)
        return static_cast<power_supply *>(ERR_PTR(-ENODEV));
    auto **res = static_cast<power_supply **>(devres_alloc(devm_put, sizeof(power_supply *), GFP_KERNEL));
    if (!res)
        return static_cast<power_supply *>(ERR_PTR(-ENOMEM));
    power_supply *psy = power_supply_get_by_phandle(dev->of_node, property);
    // Null is handed on as it is and gets no devres entry, so callers have to check for it besides
    // IS_ERR.
    if (IS_ERR_OR_NULL(psy)) {
        devres_free(res);
        return psy;
    }
    *res = psy;
    devres_add(dev, res);
    return psy;
}

void power_supply_put(power_supply *psy)
{
    if (!psy)
        return;
    (void)atomic_dec_return(&psy->users);
    // Comes after the count is lowered, because dropping the device reference may free psy.
    put_device(&psy->dev);
}

void *power_supply_get_drvdata(power_supply *psy) { return psy->private_data; }

int power_supply_get_property(power_supply *psy, int prop, power_supply_value *val)
{
    // A count of 0 has two meanings, told apart by ready: not open yet, so a later try may work,
    // or already unregistered.
    if (atomic_read(&psy->users) <= 0)
        return READ_ONCE(psy->ready) ? -ENODEV : -EAGAIN;
    return psy->spec->read_property(psy, prop, val);
}

// A closed supply and a driver without a write callback give the same -ENODEV.
int power_supply_set_property(power_supply *psy, int prop, const power_supply_value *val)
{
    if (atomic_read(&psy->users) <= 0 || !psy->spec->write_property)
        return -ENODEV;
    return psy->spec->write_property(psy, prop, val);
}

int power_supply_property_is_writeable(power_supply *psy, int prop)
{
    if (atomic_read(&psy->users) <= 0 || !psy->spec->property_writable)
        return -ENODEV;
    return psy->spec->property_writable(psy, prop);
}

// Calls the driver directly in the caller's context, unlike power_supply_changed, which goes
// through the work item.
void power_supply_external_power_changed(power_supply *psy)
{
    if (atomic_read(&psy->users) <= 0 || !psy->spec->supply_changed)
        return;
    psy->spec->supply_changed(psy);
}

int power_supply_set_battery_charged(power_supply *psy)
{
    if (atomic_read(&psy->users) >= 0 && psy->spec->type == POWER_SUPPLY_TYPE_BATTERY && psy->spec->mark_charged) {
        psy->spec->mark_charged(psy);
        return 0;
    }
    return -EINVAL;
}

// Gives the first non-zero online value among the suppliers, 0 when there are suppliers but none
// is online, and -ENODEV when no registered supply feeds psy.
int power_supply_am_i_supplied(power_supply *psy)
{
    supplied_walk w = {psy, 0, 0, nullptr};
    int ret = class_for_each_device(&power_supply_class, nullptr, &w, am_i_supplied_one);
    return w.count ? ret : -ENODEV;
}

int power_supply_is_system_supplied()
{
    supplied_walk w = {nullptr, 0, 0, nullptr};
    int ret = class_for_each_device(&power_supply_class, nullptr, &w, system_supplied_one);
    // Without any supply the system is taken to be on mains.
    return w.count ? ret : 1;
}

// The walk ends with 1 when a supplier filled val and with 0 when none did; these become 0 and
// -ENODEV for the caller.
int power_supply_get_property_from_supplier(power_supply *psy, int prop, power_supply_value *val)
{
    supplied_walk w = {psy, 0, prop, val};
    int ret = class_for_each_device(&power_supply_class, nullptr, &w, from_supplier_one);
    if (ret < 0)
        return ret;
    return ret == 0 ? -ENODEV : 0;
}

// The flag is set before the work is queued. The other way round, the work could run, see nothing
// pending and end without announcing the change.
void power_supply_changed(power_supply *psy)
{
    unsigned long flags;
    spin_lock_irqsave(&psy->change_lock, flags);
    psy->change_pending = true;
    spin_unlock_irqrestore(&psy->change_lock, flags);
    (void)queue_work(system_wq, &psy->change_work);
}

int power_supply_reg_notifier(notifier_entry *nb) { return atomic_notifier_chain_register(&power_supply_notifier, nb); }

void power_supply_unreg_notifier(notifier_entry *nb)
{
    (void)atomic_notifier_chain_unregister(&power_supply_notifier, nb);
}

// --- Battery design data ---

namespace {

// Leaves null pointers and sizes of -EINVAL, the same state as an info without tables, so calling
// it twice does no harm.
void free_ocv_tables(device *dev, battery_design_info *info)
{
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
        if (info->ocv_table[i])
            devm_kfree(dev, info->ocv_table[i]);
        info->ocv_table[i] = nullptr;
        info->ocv_table_size[i] = -EINVAL;
    }
}

// A property that cannot be read leaves *out as it was, so a default put there beforehand stands.
void read_u32_if(of_node *np, const char *name, int *out)
{
    u32 v;
    if (!of_property_read_u32(np, name, &v))
        *out = (int)v;
}

// The two cells are read separately: a property with one cell sets *min and leaves *max alone.
void read_pair(of_node *np, const char *name, int *min, int *max)
{
    u32 v;
    if (!of_property_read_u32_index(np, name, 0, &v))
        *min = (int)v;
    if (!of_property_read_u32_index(np, name, 1, &v))
        *max = (int)v;
}

// Pairs of big-endian cells into a table of size entries.
template <typename Entry> Entry *pairs_of(device *dev, const of_property *prop, int *size, int Entry::*first,
                                          int Entry::*second)
{
    *size = prop->length / 8;
    // The property length is in bytes and a pair takes 8, so 24 bytes give 3 entries and a
    // trailing half pair is dropped. The memory belongs to dev and goes with it unless freed
    // earlier.
    auto *table = static_cast<Entry *>(devm_kzalloc(dev, sizeof(Entry) * (size_t)*size, GFP_KERNEL));
    if (!table)
        return nullptr;
    const __be32 *cells = static_cast<const __be32 *>(prop->value);
    for (int i = 0; i < *size; i++) {
        // The member pointers say which field takes which cell, so one function serves both kinds
        // of table.
        table[i].*first = (int)be32_to_cpu(cells[2 * i]);
        table[i].*second = (int)be32_to_cpu(cells[2 * i + 1]);
    }
    return table;
}

// Linear interpolation over pairs sorted by falling key.
template <typename Entry, typename Key, typename Val>
int interpolate(const Entry *table, int size, int x, Key key, Val val)
{
    // Finds the first entry whose key lies below x. With {4000, 100} and {3800, 60}, x = 3900
    // stops at i = 1, where dv is 40, dx 100 and span 200, giving 60 + 40 * 100 / 200 = 80.
    int i = 0;
    while (i < size && x <= table[i].*key)
        i++;
    // Beyond either end of the table the end value is returned; nothing is extrapolated.
    if (i == 0)
        return table[0].*val;
    if (i == size)
        return table[size - 1].*val;
    const long long dv = (long long)(table[i - 1].*val - table[i].*val);
    const long long dx = (long long)(x - table[i].*key);
    // Above 0 here: the loop passed entry i - 1 because x was not above its key and stopped at i
    // because x was, so the keys differ. The long long arithmetic keeps dv * dx from overflowing
    // an int.
    const long long span = (long long)(table[i - 1].*key - table[i].*key);
    return table[i].*val + (int)(dv * dx / span);
}

} // namespace

// Returns 0 even if many properties are missing, so callers check the fields they need. After
// success the tables are given back with power_supply_put_battery_info.
int power_supply_get_battery_info(power_supply *psy, battery_design_info *info)
{
    // -EINVAL marks a quantity as unknown, and INT_MIN and INT_MAX leave a temperature range open.
    // The defaults go in before the first exit, so the table pointers are null on an early error
    // too.
    info->energy_full_design_uwh = -EINVAL;
    info->charge_full_design_uah = -EINVAL;
    info->voltage_min_design_uv = -EINVAL;
    info->voltage_max_design_uv = -EINVAL;
    info->precharge_current_ua = -EINVAL;
    info->charge_term_current_ua = -EINVAL;
    info->constant_charge_current_max_ua = -EINVAL;
    info->constant_charge_voltage_max_uv = -EINVAL;
    info->factory_internal_resistance_uohm = -EINVAL;
    info->temp_ambient_alert_min = INT_MIN;
    info->temp_ambient_alert_max = INT_MAX;
    info->temp_alert_min = INT_MIN;
    info->temp_alert_max = INT_MAX;
    info->temp_min = INT_MIN;
    info->temp_max = INT_MAX;
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
        info->ocv_temperature[i] = -EINVAL;
        info->ocv_table_size[i] = -EINVAL;
        info->ocv_table[i] = nullptr;
    }
    info->resist_table = nullptr;
    info->resist_table_size = 0;

    if (!psy->dt_node) {
        pr_err("%s currently only supports devicetree\n", __func__);
        return -ENXIO;
    }
    of_node *bat = of_parse_phandle(psy->dt_node, "monitored-battery", 0);
    if (!bat)
        return -ENODEV;
    const char *compat;
    int ret = of_property_read_string(bat, "compatible", &compat);
    if (ret)
        goto out;
    if (strcmp("simple-battery", compat)) {
        ret = -ENODEV;
        goto out;
    }

    read_u32_if(bat, "energy-full-design-microwatt-hours", &info->energy_full_design_uwh);
    read_u32_if(bat, "charge-full-design-microamp-hours", &info->charge_full_design_uah);
    read_u32_if(bat, "voltage-min-design-microvolt", &info->voltage_min_design_uv);
    read_u32_if(bat, "voltage-max-design-microvolt", &info->voltage_max_design_uv);
    read_u32_if(bat, "trickle-charge-current-microamp", &info->tricklecharge_current_ua);
    read_u32_if(bat, "precharge-current-microamp", &info->precharge_current_ua);
    read_u32_if(bat, "precharge-upper-limit-microvolt", &info->precharge_voltage_max_uv);
    read_u32_if(bat, "charge-term-current-microamp", &info->charge_term_current_ua);
    read_u32_if(bat, "re-charge-voltage-microvolt", &info->charge_restart_voltage_uv);
    read_u32_if(bat, "over-voltage-threshold-microvolt", &info->overvoltage_limit_uv);
    read_u32_if(bat, "constant-charge-current-max-microamp", &info->constant_charge_current_max_ua);
    read_u32_if(bat, "constant-charge-voltage-max-microvolt", &info->constant_charge_voltage_max_uv);
    read_u32_if(bat, "factory-internal-resistance-micro-ohms", &info->factory_internal_resistance_uohm);
    read_pair(bat, "ambient-celsius", &info->temp_ambient_alert_min, &info->temp_ambient_alert_max);
    read_pair(bat, "alert-celsius", &info->temp_alert_min, &info->temp_alert_max);
    read_pair(bat, "operating-range-celsius", &info->temp_min, &info->temp_max);

    {
        int len = of_property_count_elems_of_size(bat, "ocv-capacity-celsius", sizeof(u32));
        // -EINVAL means that the property is absent, which is allowed. len then stays negative,
        // and the reading and the table loop below are skipped.
        if (len < 0 && len != -EINVAL) {
            ret = len;
            goto out;
        }
        // Checked before the values are read, as temps and the arrays in info have just this many
        // slots.
        if (len > POWER_SUPPLY_OCV_TEMP_MAX) {
            pr_err("Too many temperature values\n");
            ret = -EINVAL;
            goto out;
        }
        if (len > 0) {
            u32 temps[POWER_SUPPLY_OCV_TEMP_MAX];
            ret = of_property_read_u32_array(bat, "ocv-capacity-celsius", temps, (size_t)len);
            if (ret)
                goto out;
            for (int i = 0; i < len; i++)
                info->ocv_temperature[i] = (int)temps[i];
        }
        for (int i = 0; i < len; i++) {
            char name[32];
            // Temperature i goes with table i: the second value of "ocv-capacity-celsius" belongs
            // to "ocv-capacity-table-1".
            snprintf(name, sizeof(name), "ocv-capacity-table-%d", i);
            int size = 0;
            const of_property *prop = of_find_property(bat, name, &size);
            if (!prop || !size) {
                pr_err("failed to get %s\n", name);
                // Tables from earlier rounds are freed as well, so the caller is not left with
                // part of a set.
                free_ocv_tables(&psy->dev, info);
                ret = -EINVAL;
                goto out;
            }
            info->ocv_table[i] = pairs_of(&psy->dev, prop, &info->ocv_table_size[i], &power_supply_ocv_entry::ocv,
                                          &power_supply_ocv_entry::capacity);
            if (!info->ocv_table[i]) {
                free_ocv_tables(&psy->dev, info);
                ret = -ENOMEM;
                goto out;
            }
        }
    }
    {
        int size = 0;
        const of_property *prop = of_find_property(bat, "resistance-temp-table", &size);
        if (prop && size) {
            info->resist_table = pairs_of(&psy->dev, prop, &info->resist_table_size,
                                        &power_supply_resistance_entry::temp,
                                        &power_supply_resistance_entry::resistance);
            if (!info->resist_table) {
                // pairs_of stores the size before it allocates, so the size is put back to match
                // the null table.
                info->resist_table_size = 0;
                free_ocv_tables(&psy->dev, info);
                ret = -ENOMEM;
                goto out;
            }
        }
    }
    ret = 0;
out:
    // Success passes through here too. The battery node is no longer needed, as the tables hold
    // converted copies of its data.
    of_node_put(bat);
    return ret;
}

// The tables were allocated on psy->dev, so psy must be the supply that was given to
// power_supply_get_battery_info.
void power_supply_put_battery_info(power_supply *psy, battery_design_info *info)
{
    free_ocv_tables(&psy->dev, info);
    if (info->resist_table)
        devm_kfree(&psy->dev, info->resist_table);
    info->resist_table = nullptr;
    info->resist_table_size = 0;
}

// Picks the table measured nearest to temp. With tables for 0 and 25 degrees, temp 10 gives
// distances of 10 and 15 and takes the first. When null is returned, *table_len is not written.
power_supply_ocv_entry *power_supply_find_ocv2cap_table(battery_design_info *info, int temp, int *table_len)
{
    if (!info->ocv_table[0])
        return nullptr;
    int best = 0, best_diff = INT_MAX;
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
        // Tables are filled from index 0 without gaps, so the first null one ends the search.
        if (!info->ocv_table[i])
            break;
        int diff = info->ocv_temperature[i] - temp;
        if (diff < 0)
            diff = -diff;
        // Strictly smaller, so of two equally near tables the one with the lower index stays.
        if (diff < best_diff) {
            best_diff = diff;
            best = i;
        }
    }
    *table_len = info->ocv_table_size[best];
    return info->ocv_table[best];
}

// The table must have at least one entry and run from the highest voltage to the lowest.
int power_supply_ocv2cap_simple(const power_supply_ocv_entry *table, int table_len, int ocv)
{
    return interpolate(table, table_len, ocv, &power_supply_ocv_entry::ocv, &power_supply_ocv_entry::capacity);
}

// Returns -EINVAL when info has no tables. Capacity is interpolated over voltage within one table
// and not between the tables of two temperatures.
int power_supply_batinfo_ocv2cap(battery_design_info *info, int ocv, int temp)
{
    int len = 0;
    const power_supply_ocv_entry *table = power_supply_find_ocv2cap_table(info, temp, &len);
    if (!table)
        return -EINVAL;
    return power_supply_ocv2cap_simple(table, len, ocv);
}

// The same lookup with temperature as the key, so the table has to run from the hottest entry to
// the coldest. Resistance may rise from one entry to the next, as dv is signed.
int power_supply_temp2resist_simple(const power_supply_resistance_entry *table, int table_len, int temp)
{
    return interpolate(table, table_len, temp, &power_supply_resistance_entry::temp,
                       &power_supply_resistance_entry::resistance);
}

namespace {

int power_supply_class_init()
{
    // Both are set up before class_register, so the first device added to the class already has
    // its uevent callback and attributes.
    power_supply_class.dev_uevent = power_supply_class_uevent;
    power_supply_init_attrs(&power_supply_dev_type);
    return class_register(&power_supply_class);
}

} // namespace

subsys_startup_call(power_supply_class_init);
