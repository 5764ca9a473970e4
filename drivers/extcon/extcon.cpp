// The external-connector class: devices that publish which cables are
// attached, with per-cable notifier chains, per-cable properties and
// mutually exclusive sets. States, properties and chain membership change
// with interrupts masked, so detectors may report from interrupt context.
#include <morvu/extcon.h>
#include <morvu/atomic.h>
#include <morvu/devres.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/mutex.h>
#include <morvu/of.h>
#include <morvu/mm.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/gfp.h>

namespace {

struct cable_row {
    u32 type;
    u32 id;
    const char *name;
};

constexpr cable_row extcon_cable_table[] = {
    {ECT_MISC, EXTCON_NONE, "NONE"},
    {ECT_USB, EXTCON_USB, "USB"},
    {ECT_USB, EXTCON_USB_HOST, "USB-HOST"},
    {ECT_USB | ECT_CHG, EXTCON_CHG_USB_SDP, "SDP"},
    {ECT_USB | ECT_CHG, EXTCON_CHG_USB_DCP, "DCP"},
    {ECT_USB | ECT_CHG, EXTCON_CHG_USB_CDP, "CDP"},
    {ECT_USB | ECT_CHG, EXTCON_CHG_USB_ACA, "ACA"},
    {ECT_USB | ECT_CHG, EXTCON_CHG_USB_FAST, "FAST-CHARGER"},
    {ECT_USB | ECT_CHG, EXTCON_CHG_USB_SLOW, "SLOW-CHARGER"},
    {ECT_CHG, EXTCON_CHG_WPT, "WPT"},
    {ECT_USB | ECT_CHG, EXTCON_CHG_USB_PD, "PD"},
    {ECT_JACK, EXTCON_JACK_MICROPHONE, "MICROPHONE"},
    {ECT_JACK, EXTCON_JACK_HEADPHONE, "HEADPHONE"},
    {ECT_JACK, EXTCON_JACK_LINE_IN, "LINE-IN"},
    {ECT_JACK, EXTCON_JACK_LINE_OUT, "LINE-OUT"},
    {ECT_JACK, EXTCON_JACK_VIDEO_IN, "VIDEO-IN"},
    {ECT_JACK, EXTCON_JACK_VIDEO_OUT, "VIDEO-OUT"},
    {ECT_JACK, EXTCON_JACK_SPDIF_IN, "SPDIF-IN"},
    {ECT_JACK, EXTCON_JACK_SPDIF_OUT, "SPDIF-OUT"},
    {ECT_DISP, EXTCON_DISP_HDMI, "HDMI"},
    {ECT_DISP, EXTCON_DISP_MHL, "MHL"},
    {ECT_DISP, EXTCON_DISP_DVI, "DVI"},
    {ECT_DISP, EXTCON_DISP_VGA, "VGA"},
    {ECT_USB | ECT_DISP, EXTCON_DISP_DP, "DP"},
    {ECT_USB | ECT_DISP, EXTCON_DISP_HMD, "HMD"},
    {ECT_MISC, EXTCON_DOCK, "DOCK"},
    {ECT_MISC, EXTCON_JIG, "JIG"},
    {ECT_MISC, EXTCON_MECHANICAL, "MECHANICAL"},
};
static_assert(sizeof(extcon_cable_table) / sizeof(extcon_cable_table[0]) == 28);

const cable_row *row_of(u32 id)
{
    for (const cable_row &r : extcon_cable_table)
        if (r.id == id)
            return &r;
    return nullptr;
}
const char *cable_name(u32 id)
{
    const cable_row *r = row_of(id);
    return r ? r->name : "";
}

DEFINE_MUTEX(extcon_dev_list_lock);
constinit list_head extcon_dev_list = LIST_HEAD_INIT(extcon_dev_list);
constinit atomic_t edev_no = {-1};
constinit bool class_ready = false;

int find_cable_index_by_id(extcon_dev *edev, u32 id)
{
    for (int i = 0; i < edev->max_supported; i++)
        if (edev->supported_cable[i] == id)
            return i;
    return -EINVAL;
}

// The cable's index for a state call: -EINVAL without a device too.
int cable_index(extcon_dev *edev, u32 id) { return edev ? find_cable_index_by_id(edev, id) : -EINVAL; }

// The property's type, or 0 for a number outside every range.
u32 get_extcon_type(unsigned int prop)
{
    if (prop <= EXTCON_PROP_USB_MAX)
        return ECT_USB;
    if (prop >= EXTCON_PROP_CHG_MIN && prop <= EXTCON_PROP_CHG_MAX)
        return ECT_CHG;
    if (prop >= EXTCON_PROP_JACK_MIN && prop <= EXTCON_PROP_JACK_MAX)
        return ECT_JACK;
    if (prop >= EXTCON_PROP_DISP_MIN && prop <= EXTCON_PROP_DISP_MAX)
        return ECT_DISP;
    return 0;
}

bool is_extcon_property_supported(u32 id, unsigned int prop)
{
    const u32 type = get_extcon_type(prop);
    const cable_row *r = row_of(id);
    return type && r && (r->type & type);
}

unsigned long *cap_bits(extcon_cable_rec *cable, unsigned int prop, unsigned int *bit)
{
    switch (get_extcon_type(prop)) {
    case ECT_USB:
        *bit = prop - EXTCON_PROP_USB_MIN;
        return &cable->usb_bits;
    case ECT_CHG:
        *bit = prop - EXTCON_PROP_CHG_MIN;
        return &cable->chg_bits;
    case ECT_JACK:
        *bit = prop - EXTCON_PROP_JACK_MIN;
        return &cable->jack_bits;
    case ECT_DISP:
        *bit = prop - EXTCON_PROP_DISP_MIN;
        return &cable->disp_bits;
    }
    return nullptr;
}

bool prop_capable(extcon_cable_rec *cable, unsigned int prop)
{
    unsigned int bit;
    const unsigned long bits = *cap_bits(cable, prop, &bit);
    return (bits >> bit) & 1ul;
}

extcon_property_value *prop_value(extcon_cable_rec *cable, unsigned int prop)
{
    switch (get_extcon_type(prop)) {
    case ECT_USB:
        return &cable->usb_propval[prop - EXTCON_PROP_USB_MIN];
    case ECT_CHG:
        return &cable->chg_propval[prop - EXTCON_PROP_CHG_MIN];
    case ECT_JACK:
        return &cable->jack_propval[prop - EXTCON_PROP_JACK_MIN];
    case ECT_DISP:
        return &cable->disp_propval[prop - EXTCON_PROP_DISP_MIN];
    }
    return nullptr;
}

// The cable's index for a property call, after the common checks.
int prop_cable(extcon_dev *edev, u32 id, unsigned int prop)
{
    if (!edev)
        return -EINVAL;
    if (!get_extcon_type(prop))
        return -EINVAL;
    int index = find_cable_index_by_id(edev, id);
    if (index < 0)
        return index;
    if (!is_extcon_property_supported(id, prop))
        return -EINVAL;
    return index;
}

void init_property(extcon_dev *edev, u32 id, int index)
{
    extcon_cable_rec *cable = &edev->cables[index];
    const cable_row *r = row_of(id);
    if (!r)
        return;
    if (r->type & ECT_USB)
        memset(cable->usb_propval, 0, sizeof(cable->usb_propval));
    if (r->type & ECT_CHG)
        memset(cable->chg_propval, 0, sizeof(cable->chg_propval));
    if (r->type & ECT_JACK)
        memset(cable->jack_propval, 0, sizeof(cable->jack_propval));
    if (r->type & ECT_DISP)
        memset(cable->disp_propval, 0, sizeof(cable->disp_propval));
}

bool is_extcon_changed(extcon_dev *edev, int index, bool new_state)
{
    return ((edev->state >> index) & 1u) != (u32)new_state;
}

bool check_mutually_exclusive(extcon_dev *edev, u32 new_state)
{
    if (!edev->mutually_exclusive)
        return false;
    for (int i = 0; edev->mutually_exclusive[i]; i++) {
        if (__builtin_popcount(edev->mutually_exclusive[i] & new_state) > 1)
            return true;
    }
    return false;
}

// Class attributes.
extcon_dev *edev_of(device *dev) { return static_cast<extcon_dev *>(dev_get_drvdata(dev)); }

// The "state" text: one line per cable, or the state word without cables.
int render_state(extcon_dev *edev, char *buf, size_t size)
{
    if (edev->max_supported == 0)
        return scnprintf(buf, size, "%u\n", edev->state);
    int count = 0;
    for (int i = 0; i < edev->max_supported; i++)
        count += scnprintf(buf + count, size - (size_t)count, "%s=%d\n", cable_name(edev->supported_cable[i]),
                           !!(edev->state & (1u << i)));
    return count;
}

ssize_t state_show(device *dev, dev_attribute *, char *buf) { return render_state(edev_of(dev), buf, PAGE_SIZE); }

ssize_t name_show(device *dev, dev_attribute *, char *buf) { return sysfs_emit(buf, "%s\n", edev_of(dev)->name); }

dev_attribute dev_attr_state = {{"state", 0444}, state_show, nullptr};
dev_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
attribute *extcon_attrs[] = {&dev_attr_state.attr, &dev_attr_name.attr, nullptr};
const attribute_group extcon_group = {nullptr, nullptr, nullptr, extcon_attrs, nullptr};
const attribute_group *extcon_groups[] = {&extcon_group, nullptr};

constinit device_class extcon_class = {.name = "extcon", .dev_groups = extcon_groups};

int create_extcon_class()
{
    if (class_ready)
        return 0;
    int err = class_register(&extcon_class);
    if (err)
        return err;
    class_ready = true;
    return 0;
}

extcon_cable_rec *cable_of(dev_attribute *attr, bool state)
{
    return state ? container_of(attr, extcon_cable_rec, attr_state) : container_of(attr, extcon_cable_rec, attr_name);
}

ssize_t cable_name_show(device *, dev_attribute *attr, char *buf)
{
    extcon_cable_rec *cable = cable_of(attr, false);
    return sysfs_emit(buf, "%s\n", cable_name(cable->edev->supported_cable[cable->cable_index]));
}

ssize_t cable_state_show(device *, dev_attribute *attr, char *buf)
{
    extcon_cable_rec *cable = cable_of(attr, true);
    return sysfs_emit(buf, "%d\n",
                      extcon_get_state(cable->edev, cable->edev->supported_cable[cable->cable_index]));
}

void dummy_release(device *) {}

void free_arrays(extcon_dev *edev)
{
    // Names were made in order and each one listed once made.
    for (int i = 0; edev->attrs_muex && edev->attrs_muex[i]; i++)
        kfree(edev->d_attrs_muex[i].attr.name);
    kfree(edev->d_attrs_muex);
    kfree(edev->attrs_muex);
    edev->d_attrs_muex = nullptr;
    edev->attrs_muex = nullptr;
    if (edev->cables) {
        for (int i = 0; i < edev->max_supported; i++)
            kfree(edev->cables[i].attr_g.name);
    }
    kfree(edev->cables);
    edev->cables = nullptr;
    kfree(edev->extcon_dev_type.groups);
    edev->extcon_dev_type.groups = nullptr;
    kfree(edev->nh);
    edev->nh = nullptr;
}

} // namespace

int extcon_get_state(extcon_dev *edev, u32 id)
{
    int index = cable_index(edev, id);
    if (index < 0)
        return index;
    irq_save_guard irqs;
    return (int)((edev->state >> index) & 1u);
}

int extcon_set_state(extcon_dev *edev, u32 id, bool state)
{
    int index = cable_index(edev, id);
    if (index < 0)
        return index;
    irq_save_guard irqs;
    if (!is_extcon_changed(edev, index, state))
        return 0;
    const u32 new_state = state ? edev->state | (1u << index) : edev->state & ~(1u << index);
    if (check_mutually_exclusive(edev, new_state))
        return -EPERM;
    if (!state)
        init_property(edev, id, index);
    edev->state = new_state;
    return 0;
}

int extcon_sync(extcon_dev *edev, u32 id)
{
    int index = cable_index(edev, id);
    if (index < 0)
        return index;
    unsigned long state;
    {
        irq_save_guard irqs;
        state = (edev->state >> index) & 1u;
    }
    raw_notifier_call_chain(&edev->nh[index], state, edev);
    raw_notifier_call_chain(&edev->nh_all, state, edev);

    char *page;
    {
        irq_save_guard irqs;
        page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_ATOMIC));
    }
    if (!page) {
        dev_err(&edev->dev, "out of memory in extcon_set_state\n");
        kobject_uevent(&edev->dev.kobj, KOBJ_CHANGE);
        return -ENOMEM;
    }
    char name_buf[120], state_buf[120];
    char *envp[3] = {};
    int env_offset = 0;
    ssize_t length = scnprintf(page, PAGE_SIZE, "%s\n", edev->name);
    if (length > 0) {
        if (page[length - 1] == '\n')
            page[length - 1] = 0;
        snprintf(name_buf, sizeof(name_buf), "NAME=%s", page);
        envp[env_offset++] = name_buf;
    }
    length = render_state(edev, page, PAGE_SIZE);
    if (length > 0) {
        if (page[length - 1] == '\n')
            page[length - 1] = 0;
        snprintf(state_buf, sizeof(state_buf), "STATE=%s", page);
        envp[env_offset++] = state_buf;
    }
    envp[env_offset] = nullptr;
    kobject_uevent_env(&edev->dev.kobj, KOBJ_CHANGE, envp);
    kfree(page);
    return 0;
}

int extcon_set_state_sync(extcon_dev *edev, u32 id, bool state)
{
    int index = cable_index(edev, id);
    if (index < 0)
        return index;
    {
        irq_save_guard irqs;
        if (!is_extcon_changed(edev, index, state))
            return 0;
    }
    int ret = extcon_set_state(edev, id, state);
    if (ret < 0)
        return ret;
    return extcon_sync(edev, id);
}

int extcon_get_property(extcon_dev *edev, u32 id, unsigned int prop, extcon_property_value *val)
{
    if (!val)
        return -EINVAL;
    val->intval = 0;
    int index = prop_cable(edev, id, prop);
    if (index < 0)
        return index;
    irq_save_guard irqs;
    extcon_cable_rec *cable = &edev->cables[index];
    if (!prop_capable(cable, prop))
        return -EPERM;
    if (!((edev->state >> index) & 1u))
        return 0;
    *val = *prop_value(cable, prop);
    return 0;
}

int extcon_set_property(extcon_dev *edev, u32 id, unsigned int prop, extcon_property_value val)
{
    int index = prop_cable(edev, id, prop);
    if (index < 0)
        return index;
    irq_save_guard irqs;
    extcon_cable_rec *cable = &edev->cables[index];
    if (!prop_capable(cable, prop))
        return -EPERM;
    *prop_value(cable, prop) = val;
    return 0;
}

int extcon_set_property_sync(extcon_dev *edev, u32 id, unsigned int prop, extcon_property_value val)
{
    if (!edev)
        return -EINVAL;
    int ret = extcon_set_property(edev, id, prop, val);
    if (ret < 0)
        return ret;
    return extcon_sync(edev, id);
}

int extcon_get_property_capability(extcon_dev *edev, u32 id, unsigned int prop)
{
    int index = prop_cable(edev, id, prop);
    if (index < 0)
        return index;
    return prop_capable(&edev->cables[index], prop) ? 1 : 0;
}

int extcon_set_property_capability(extcon_dev *edev, u32 id, unsigned int prop)
{
    int index = prop_cable(edev, id, prop);
    if (index < 0)
        return index;
    unsigned int bit;
    unsigned long *bits = cap_bits(&edev->cables[index], prop, &bit);
    *bits |= 1ul << bit;
    return 0;
}

extcon_dev *extcon_get_extcon_dev(const char *extcon_name)
{
    if (!extcon_name)
        return ERR_PTR<extcon_dev>(-EINVAL);
    extcon_dev *found = nullptr;
    mutex_lock(&extcon_dev_list_lock);
    extcon_dev *sd;
    list_for_each_entry(sd, &extcon_dev_list, entry) {
        if (!strcmp(sd->name, extcon_name)) {
            found = sd;
            break;
        }
    }
    mutex_unlock(&extcon_dev_list_lock);
    return found;
}

int extcon_register_notifier(extcon_dev *edev, u32 id, notifier_entry *nb)
{
    if (!edev || !nb)
        return -EINVAL;
    int idx = find_cable_index_by_id(edev, id);
    if (idx < 0)
        return idx;
    irq_save_guard irqs;
    return raw_notifier_chain_register(&edev->nh[idx], nb);
}

int extcon_unregister_notifier(extcon_dev *edev, u32 id, notifier_entry *nb)
{
    if (!edev || !nb)
        return -EINVAL;
    int idx = find_cable_index_by_id(edev, id);
    if (idx < 0)
        return idx;
    irq_save_guard irqs;
    return raw_notifier_chain_unregister(&edev->nh[idx], nb);
}

int extcon_register_notifier_all(extcon_dev *edev, notifier_entry *nb)
{
    if (!edev || !nb)
        return -EINVAL;
    irq_save_guard irqs;
    return raw_notifier_chain_register(&edev->nh_all, nb);
}

int extcon_unregister_notifier_all(extcon_dev *edev, notifier_entry *nb)
{
    if (!edev || !nb)
        return -EINVAL;
    irq_save_guard irqs;
    return raw_notifier_chain_unregister(&edev->nh_all, nb);
}

extcon_dev *extcon_dev_allocate(const u32 *supported_cable)
{
    if (!supported_cable)
        return ERR_PTR<extcon_dev>(-EINVAL);
    auto *edev = static_cast<extcon_dev *>(kzalloc(sizeof(extcon_dev), GFP_KERNEL));
    if (!edev)
        return ERR_PTR<extcon_dev>(-ENOMEM);
    edev->max_supported = 0;
    edev->supported_cable = supported_cable;
    return edev;
}

void extcon_dev_free(extcon_dev *edev) { kfree(edev); }

int extcon_dev_register(extcon_dev *edev)
{
    int ret = create_extcon_class();
    if (ret < 0)
        return ret;
    if (!edev || !edev->supported_cable)
        return -EINVAL;
    int n = 0;
    while (edev->supported_cable[n] != EXTCON_NONE)
        n++;
    edev->max_supported = n;
    if (n > EXTCON_MAX_CABLES) {
        dev_err(&edev->dev, "exceed the maximum number of supported cables\n");
        return -EINVAL;
    }
    edev->dev.class_ = &extcon_class;
    edev->dev.release = dummy_release;
    edev->name = dev_name(edev->dev.parent ? edev->dev.parent : &edev->dev);
    if (!edev->dev.parent || IS_ERR_OR_NULL(edev->name)) {
        dev_err(&edev->dev, "extcon device name is null\n");
        return -EINVAL;
    }
    ret = dev_set_name(&edev->dev, "extcon%lu", (unsigned long)atomic_inc_return(&edev_no));
    if (ret)
        return ret;

    if (edev->max_supported) {
        edev->cables = static_cast<extcon_cable_rec *>(kcalloc((size_t)n, sizeof(extcon_cable_rec), GFP_KERNEL));
        if (!edev->cables) {
            ret = -ENOMEM;
            goto err;
        }
        for (int i = 0; i < n; i++) {
            extcon_cable_rec *cable = &edev->cables[i];
            cable->edev = edev;
            cable->cable_index = i;
            cable->attr_g.name = kasprintf(GFP_KERNEL, "cable.%d", i);
            if (!cable->attr_g.name) {
                ret = -ENOMEM;
                goto err;
            }
            cable->attrs[0] = &cable->attr_name.attr;
            cable->attrs[1] = &cable->attr_state.attr;
            cable->attrs[2] = nullptr;
            cable->attr_g.attrs = cable->attrs;
            cable->attr_name = {{"name", 0444}, cable_name_show, nullptr};
            cable->attr_state = {{"state", 0444}, cable_state_show, nullptr};
        }
    }
    if (edev->max_supported && edev->mutually_exclusive && edev->mutually_exclusive[0]) {
        int sets = 0;
        while (edev->mutually_exclusive[sets])
            sets++;
        edev->attrs_muex = static_cast<attribute **>(kcalloc((size_t)sets + 1, sizeof(attribute *), GFP_KERNEL));
        edev->d_attrs_muex = static_cast<dev_attribute *>(kcalloc((size_t)sets, sizeof(dev_attribute), GFP_KERNEL));
        if (!edev->attrs_muex || !edev->d_attrs_muex) {
            ret = -ENOMEM;
            goto err;
        }
        for (int i = 0; i < sets; i++) {
            char *name = kasprintf(GFP_KERNEL, "0x%x", edev->mutually_exclusive[i]);
            if (!name) {
                ret = -ENOMEM;
                goto err;
            }
            edev->d_attrs_muex[i].attr.name = name;
            edev->d_attrs_muex[i].attr.mode = 0000;
            edev->attrs_muex[i] = &edev->d_attrs_muex[i].attr;
        }
        edev->attr_g_muex.name = "mutually_exclusive";
        edev->attr_g_muex.attrs = edev->attrs_muex;
    }
    if (edev->max_supported) {
        auto **groups = static_cast<const attribute_group **>(
            kcalloc((size_t)n + 2, sizeof(attribute_group *), GFP_KERNEL));
        if (!groups) {
            ret = -ENOMEM;
            goto err;
        }
        for (int i = 0; i < n; i++)
            groups[i] = &edev->cables[i].attr_g;
        if (edev->attrs_muex)
            groups[n] = &edev->attr_g_muex;
        edev->extcon_dev_type.name = dev_name(&edev->dev);
        edev->extcon_dev_type.release = dummy_release;
        edev->extcon_dev_type.groups = groups;
        edev->dev.kind = &edev->extcon_dev_type;
        edev->nh = static_cast<raw_notifier_head *>(kcalloc((size_t)n, sizeof(raw_notifier_head), GFP_KERNEL));
        if (!edev->nh) {
            ret = -ENOMEM;
            goto err;
        }
    }
    edev->nh_all.head = nullptr;
    edev->state = 0;
    dev_set_drvdata(&edev->dev, edev);
    ret = device_register(&edev->dev);
    if (ret) {
        put_device(&edev->dev);
        goto err;
    }
    mutex_lock(&extcon_dev_list_lock);
    list_add(&edev->entry, &extcon_dev_list);
    mutex_unlock(&extcon_dev_list_lock);
    return 0;
err:
    free_arrays(edev);
    return ret;
}

void extcon_dev_unregister(extcon_dev *edev)
{
    if (!edev)
        return;
    mutex_lock(&extcon_dev_list_lock);
    list_del(&edev->entry);
    mutex_unlock(&extcon_dev_list_lock);
    if (!get_device(&edev->dev)) {
        dev_err(&edev->dev, "Failed to unregister extcon_dev (%s)\n", edev->name);
        return;
    }
    device_unregister(&edev->dev);
    free_arrays(edev);
    put_device(&edev->dev);
}

extcon_dev *extcon_find_edev_by_node(of_node *node)
{
    extcon_dev *found = ERR_PTR<extcon_dev>(-EPROBE_DEFER);
    mutex_lock(&extcon_dev_list_lock);
    extcon_dev *edev;
    list_for_each_entry(edev, &extcon_dev_list, entry) {
        if (edev->dev.parent && edev->dev.parent->of_node == node) {
            found = edev;
            break;
        }
    }
    mutex_unlock(&extcon_dev_list_lock);
    return found;
}

extcon_dev *extcon_get_edev_by_phandle(device *dev, int index)
{
    if (!dev || !dev->of_node)
        return ERR_PTR<extcon_dev>(-EINVAL);
    of_node *node = of_parse_phandle(dev->of_node, "extcon", index);
    if (!node)
        return ERR_PTR<extcon_dev>(-ENODEV);
    return extcon_find_edev_by_node(node);
}

const char *extcon_get_edev_name(extcon_dev *edev) { return edev ? edev->name : nullptr; }

// Managed forms.
namespace {

void devm_extcon_dev_release(device *, void *res) { extcon_dev_free(*static_cast<extcon_dev **>(res)); }
void devm_extcon_dev_unreg(device *, void *res) { extcon_dev_unregister(*static_cast<extcon_dev **>(res)); }
int devm_extcon_dev_match(device *, void *res, void *data) { return *static_cast<extcon_dev **>(res) == data; }

struct extcon_dev_notifier_devres {
    extcon_dev *edev;
    u32 id;
    notifier_entry *nb;
};

void devm_extcon_dev_notifier_unreg(device *, void *res)
{
    auto *d = static_cast<extcon_dev_notifier_devres *>(res);
    (void)extcon_unregister_notifier(d->edev, d->id, d->nb);
}
void devm_extcon_dev_notifier_all_unreg(device *, void *res)
{
    auto *d = static_cast<extcon_dev_notifier_devres *>(res);
    (void)extcon_unregister_notifier_all(d->edev, d->nb);
}
int devm_notifier_match(device *, void *res, void *data)
{
    return static_cast<extcon_dev_notifier_devres *>(res)->edev == data;
}

} // namespace

extcon_dev *devm_extcon_dev_allocate(device *dev, const u32 *supported_cable)
{
    auto **ptr = static_cast<extcon_dev **>(devres_alloc(devm_extcon_dev_release, sizeof(extcon_dev *), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<extcon_dev>(-ENOMEM);
    extcon_dev *edev = extcon_dev_allocate(supported_cable);
    if (IS_ERR(edev)) {
        devres_free(ptr);
        return edev;
    }
    edev->dev.parent = dev;
    *ptr = edev;
    devres_add(dev, ptr);
    return edev;
}

void devm_extcon_dev_free(device *dev, extcon_dev *edev)
{
    WARN_ON(devres_release(dev, devm_extcon_dev_release, devm_extcon_dev_match, edev));
}

int devm_extcon_dev_register(device *dev, extcon_dev *edev)
{
    auto **ptr = static_cast<extcon_dev **>(devres_alloc(devm_extcon_dev_unreg, sizeof(extcon_dev *), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = extcon_dev_register(edev);
    if (ret) {
        devres_free(ptr);
        return ret;
    }
    *ptr = edev;
    devres_add(dev, ptr);
    return 0;
}

void devm_extcon_dev_unregister(device *dev, extcon_dev *edev)
{
    WARN_ON(devres_release(dev, devm_extcon_dev_unreg, devm_extcon_dev_match, edev));
}

int devm_extcon_register_notifier(device *dev, extcon_dev *edev, u32 id, notifier_entry *nb)
{
    auto *d = static_cast<extcon_dev_notifier_devres *>(
        devres_alloc(devm_extcon_dev_notifier_unreg, sizeof(extcon_dev_notifier_devres), GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    int ret = extcon_register_notifier(edev, id, nb);
    if (ret) {
        devres_free(d);
        return ret;
    }
    d->edev = edev;
    d->id = id;
    d->nb = nb;
    devres_add(dev, d);
    return 0;
}

void devm_extcon_unregister_notifier(device *dev, extcon_dev *edev, u32, notifier_entry *)
{
    WARN_ON(devres_release(dev, devm_extcon_dev_notifier_unreg, devm_notifier_match, edev));
}

int devm_extcon_register_notifier_all(device *dev, extcon_dev *edev, notifier_entry *nb)
{
    auto *d = static_cast<extcon_dev_notifier_devres *>(
        devres_alloc(devm_extcon_dev_notifier_all_unreg, sizeof(extcon_dev_notifier_devres), GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    int ret = extcon_register_notifier_all(edev, nb);
    if (ret) {
        devres_free(d);
        return ret;
    }
    d->edev = edev;
    d->nb = nb;
    devres_add(dev, d);
    return 0;
}

void devm_extcon_unregister_notifier_all(device *dev, extcon_dev *edev, notifier_entry *)
{
    WARN_ON(devres_release(dev, devm_extcon_dev_notifier_all_unreg, devm_notifier_match, edev));
}

int __init extcon_class_init() { return create_extcon_class(); }

device_startup_call(extcon_class_init);
