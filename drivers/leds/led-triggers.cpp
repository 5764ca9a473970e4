// The LED trigger core: the registry of triggers, attaching one to an LED
// (from its "trigger" file, its default trigger, or when the trigger an LED
// names registers later), the change uevent, and events to all LEDs of a
// trigger. Locks: trigger list, LED list, the LED's trigger lock, the
// trigger's LED-list lock (interrupts off).
#include <morvu/leds.h>
#include <morvu/kobject.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/devres.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

// Keeps the global list of triggers and moves lights between them. Attaching and detaching both
// end in led_trigger_set, which unhooks the old trigger, hooks up the new one and announces the
// change; its callers here hold the light's trigger_lock for writing. Default triggers are matched
// from both sides, when a light registers and when a trigger does, so either may come first. An
// attached light also sits on its trigger's led_cdevs list, which the event and blink calls walk
// to reach it.
constinit DECLARE_RWSEM(led_trigger_list_lock);

namespace {

constinit list_head trigger_list = LIST_HEAD_INIT(trigger_list);

bool trigger_fits(const led_classdev *led, const led_trigger *trig)
{
    // A trigger without a type fits any light; one with a type fits only lights carrying the same
    // type.
    return !trig->trigger_type || trig->trigger_type == led->trigger_type;
}

// Compares a written name, ignoring one trailing newline.
bool name_matches(const char *written, size_t len, const char *name)
{
    if (len && written[len - 1] == '\n')
        len--;
    // The length is compared as well, so a prefix does not match: "time\n" shrinks to 4 characters
    // and fails against "timer" with 5. The written text needs no terminator.
    return strlen(name) == len && !strncmp(written, name, len);
}

} // namespace

// The caller must hold led->trigger_lock for writing. A null trig detaches. If the new trigger
// fails, the light ends up with none, since the old one has already been let go.
int led_trigger_set(led_classdev *led, led_trigger *trig)
{
    if (!led->trigger && !trig)
        return 0;
    // This may fail for lack of memory; the switch still takes place and only the uevent is left
    // out.
    char *event = kasprintf(GFP_KERNEL, "TRIGGER=%s", trig ? trig->name : "none");
    if (led->trigger) {
        unsigned long flags;
        spin_lock_irqsave(&led->trigger->leddev_list_lock, flags);
        // Taken off the list first, so that events from the old trigger no longer reach the light
        // while its work and blinking are being stopped.
        list_del(&led->trig_list);
        spin_unlock_irqrestore(&led->trigger->leddev_list_lock, flags);
        (void)cancel_work_sync(&led->set_brightness_work);
        led_stop_software_blink(led);
        if (led->trigger->deactivate)
            led->trigger->deactivate(led);
        if (led->trigger->groups)
            device_remove_groups(led->dev, led->trigger->groups);
        led->trigger = nullptr;
        led->trigger_data = nullptr;
        led->activated = false;
        // Clears whatever level the old trigger left, so the next one starts from a dark light.
        led_set_brightness(led, 0);
    }
    int ret = 0;
    if (trig) {
        unsigned long flags;
        spin_lock_irqsave(&trig->leddev_list_lock, flags);
        // The light joins before activate runs, so an event may already arrive during activation.
        list_add_tail(&led->trig_list, &trig->led_cdevs);
        spin_unlock_irqrestore(&trig->leddev_list_lock, flags);
        led->trigger = trig;
        if (trig->activate)
            ret = trig->activate(led);
        else
            ret = 0;
        // The trigger's files appear only once activation has succeeded; if adding them fails,
        // deactivate undoes the activation.
        if (!ret && trig->groups) {
            ret = device_add_groups(led->dev, trig->groups);
            if (ret) {
                dev_err(led->dev, "Failed to add trigger attributes\n");
                if (trig->deactivate)
                    trig->deactivate(led);
            }
        }
        // Undoes the attachment by hand, since the detaching branch above ran before this trigger
        // was set. No uevent is sent on this path.
        if (ret) {
            spin_lock_irqsave(&trig->leddev_list_lock, flags);
            list_del(&led->trig_list);
            spin_unlock_irqrestore(&trig->leddev_list_lock, flags);
            led->trigger = nullptr;
            led->trigger_data = nullptr;
            led_set_brightness(led, 0);
            kfree(event);
            return ret;
        }
    }
    if (event) {
        char *envp[] = {event, nullptr};
        if (kobject_uevent_env(&led->dev->kobj, KOBJ_CHANGE, envp))
            dev_err(led->dev, "%s: Error sending uevent\n", "led_trigger_set");
        kfree(event);
    }
    return 0;
}

void led_trigger_remove(led_classdev *led)
{
    // Takes trigger_lock itself, so a caller must not already hold it.
    down_write(&led->trigger_lock);
    (void)led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);
}

void led_trigger_set_default(led_classdev *led)
{
    if (!led->default_trigger)
        return;
    // The list lock comes before the light's lock, the same order as in the trigger file's read
    // and write, and keeps the found trigger registered while it is being attached.
    down_read(&led_trigger_list_lock);
    down_write(&led->trigger_lock);
    led_trigger *trig;
    list_for_each_entry(trig, &trigger_list, next_trig) {
        if (!strcmp(led->default_trigger, trig->name) && trigger_fits(led, trig)) {
            // Set before attaching, so the trigger's activate callback can already see it.
            led->flags |= LED_INIT_DEFAULT_TRIGGER;
            (void)led_trigger_set(led, trig);
            break;
        }
    }
    up_write(&led->trigger_lock);
    up_read(&led_trigger_list_lock);
}

int led_trigger_register(led_trigger *trig)
{
    INIT_LIST_HEAD(&trig->led_cdevs);
    down_write(&led_trigger_list_lock);
    led_trigger *pos;
    list_for_each_entry(pos, &trigger_list, next_trig) {
        // A name may be used twice only by triggers with two different types. If the types are
        // equal or either has none, one light could fit both and the name would be ambiguous.
        if (!strcmp(pos->name, trig->name) &&
            (trig->trigger_type == pos->trigger_type || !trig->trigger_type || !pos->trigger_type)) {
            up_write(&led_trigger_list_lock);
            return -EEXIST;
        }
    }
    list_add_tail(&trig->next_trig, &trigger_list);
    up_write(&led_trigger_list_lock);

    down_read(&leds_list_lock);
    led_classdev *led;
    list_for_each_entry(led, &leds_list, node) {
        down_write(&led->trigger_lock);
        // Only a light without a trigger is taken, so a choice already made through the file is
        // not overridden.
        if (!led->trigger && led->default_trigger && !strcmp(led->default_trigger, trig->name) &&
            trigger_fits(led, trig)) {
            led->flags |= LED_INIT_DEFAULT_TRIGGER;
            (void)led_trigger_set(led, trig);
        }
        up_write(&led->trigger_lock);
    }
    up_read(&leds_list_lock);
    return 0;
}

void led_trigger_unregister(led_trigger *trig)
{
    // Covers a zeroed trigger that was never registered and one already unregistered, whose entry
    // list_del_init left pointing at itself.
    if (!trig->next_trig.next || list_empty(&trig->next_trig))
        return;
    down_write(&led_trigger_list_lock);
    // Leaves the list before the lights are released, so that no light can pick the trigger up by
    // name behind the loop.
    list_del_init(&trig->next_trig);
    up_write(&led_trigger_list_lock);
    down_read(&leds_list_lock);
    led_classdev *led;
    list_for_each_entry(led, &leds_list, node) {
        down_write(&led->trigger_lock);
        if (led->trigger == trig)
            (void)led_trigger_set(led, nullptr);
        up_write(&led->trigger_lock);
    }
    up_read(&leds_list_lock);
}

static void devm_led_trigger_release(device *, void *res)
{
    led_trigger_unregister(*static_cast<led_trigger **>(res));
}

int devm_led_trigger_register(device *dev, led_trigger *trig)
{
    // The record holds just the pointer; the trigger itself belongs to the caller and must live
    // until the release has run.
    auto **dr = static_cast<led_trigger **>(devres_alloc(devm_led_trigger_release, sizeof(led_trigger *), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    *dr = trig;
    int ret = led_trigger_register(trig);
    if (ret) {
        devres_free(dr);
        return ret;
    }
    devres_add(dev, dr);
    return 0;
}

void led_trigger_register_simple(const char *name, led_trigger **tp)
{
    auto *trig = static_cast<led_trigger *>(kzalloc(sizeof(led_trigger), GFP_KERNEL));
    if (!trig) {
        pr_warn("LED trigger %s failed to register (no memory)\n", name);
        *tp = nullptr;
        return;
    }
    // The string is not copied, so it must outlive the trigger.
    trig->name = name;
    int err = led_trigger_register(trig);
    if (err < 0) {
        kfree(trig);
        // The caller sees a failure only as a null *tp, which led_trigger_event, the blink calls
        // and led_trigger_unregister_simple all accept.
        trig = nullptr;
        pr_warn("LED trigger %s failed to register (%d)\n", name, err);
    }
    *tp = trig;
}

void led_trigger_unregister_simple(led_trigger *trig)
{
    if (trig)
        led_trigger_unregister(trig);
    // Unregistering has detached the lights by now, so none of them still points at the memory
    // being freed.
    kfree(trig);
}

namespace {

// `apply` on every LED the trigger drives, under its list lock.
template <typename Apply> void for_each_trigger_led(led_trigger *trig, Apply apply)
{
    if (!trig)
        return;
    // Interrupts stay off and the spinlock held while apply runs, so apply must not sleep. For
    // brightness that works because drivers that sleep are served through the work queue.
    unsigned long flags;
    spin_lock_irqsave(&trig->leddev_list_lock, flags);
    led_classdev *led;
    list_for_each_entry(led, &trig->led_cdevs, trig_list)
        apply(led);
    spin_unlock_irqrestore(&trig->leddev_list_lock, flags);
}

} // namespace

void led_trigger_event(led_trigger *trig, unsigned int brightness)
{
    for_each_trigger_led(trig, [&](led_classdev *led) { led_set_brightness(led, brightness); });
}

void led_trigger_blink(led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off)
{
    for_each_trigger_led(trig, [&](led_classdev *led) { led_blink_set(led, delay_on, delay_off); });
}

void led_trigger_blink_oneshot(led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off, int invert)
{
    for_each_trigger_led(trig,
                         [&](led_classdev *led) { led_blink_set_oneshot(led, delay_on, delay_off, invert); });
}

void led_trigger_rename_static(const char *name, led_trigger *trig)
{
    // The name is overwritten in place, so trig->name must be writable and long enough. The write
    // lock keeps a listing or a name search from seeing it half copied.
    down_write(&led_trigger_list_lock);
    // The caller's buffer holds the new name.
    __builtin_strcpy(const_cast<char *>(trig->name), name);
    up_write(&led_trigger_list_lock);
}

// The listing: "none" or "[none]", then each usable trigger with the
// attached one in brackets. Like snprintf, the length it needs whatever
// fits in size.
static size_t led_trigger_format(char *buf, size_t size, led_classdev *led)
{
    size_t len = 0;
    auto add = [&](const char *fmt, const char *a, const char *b, const char *c) {
        // Once the buffer is full or absent, snprintf gets size 0: it writes nothing but still
        // returns the length needed, so len keeps counting. With "timer" attached and "heartbeat"
        // available, "none [timer] heartbeat\n" counts 23.
        const int n = snprintf(len < size ? buf + len : nullptr, len < size ? size - len : 0, fmt, a, b, c);
        len += n > 0 ? (size_t)n : 0;
    };
    add("%s%s%s", led->trigger ? "none" : "[none]", "", "");
    led_trigger *trig;
    list_for_each_entry(trig, &trigger_list, next_trig) {
        if (!trigger_fits(led, trig))
            continue;
        const bool hit = led->trigger && !strcmp(led->trigger->name, trig->name);
        add(" %s%s%s", hit ? "[" : "", trig->name, hit ? "]" : "");
    }
    add("%s%s%s", "\n", "", "");
    return len;
}

ssize_t led_trigger_read(file *, kobject *kobj, bin_attribute *, char *buf, loff_t pos, size_t count)
{
    auto *led = static_cast<led_classdev *>(dev_get_drvdata(kobj_to_dev(kobj)));
    // Both locks are held over the two formatting passes, so the length measured by the first is
    // still right for the second.
    down_read(&led_trigger_list_lock);
    down_read(&led->trigger_lock);
    const size_t len = led_trigger_format(nullptr, 0, led);
    // The extra byte is for the terminator snprintf writes; it is not handed to the reader.
    char *text = static_cast<char *>(kvmalloc(len + 1, GFP_KERNEL));
    if (!text) {
        up_read(&led->trigger_lock);
        up_read(&led_trigger_list_lock);
        return -ENOMEM;
    }
    (void)led_trigger_format(text, len + 1, led);
    up_read(&led->trigger_lock);
    up_read(&led_trigger_list_lock);
    ssize_t n = 0;
    // An offset at or past the end returns 0, which ends the read. With 23 bytes of text, offset
    // 20 and count 4096, min picks the remaining 3.
    if (pos >= 0 && (size_t)pos < len) {
        n = (ssize_t)min(count, len - (size_t)pos);
        memcpy(buf, text + pos, (size_t)n);
    }
    kvfree(text);
    return n;
}

ssize_t led_trigger_write(file *, kobject *kobj, bin_attribute *, char *buf, loff_t, size_t count)
{
    // The offset is ignored, so a write has to carry the whole trigger name in one piece.
    return led_trigger_store(kobj_to_dev(kobj), buf, count);
}

// A failed activation is reported to the writer, not as success.
ssize_t led_trigger_store(device *dev, const char *buf, size_t count)
{
    auto *led = static_cast<led_classdev *>(dev_get_drvdata(dev));
    mutex_lock(&led->led_access);
    // Stays the result if no registered trigger that fits the light has the written name.
    ssize_t ret = -EINVAL;
    if (led_sysfs_is_disabled(led)) {
        ret = -EBUSY;
    } else if (name_matches(buf, count, "none")) {
        led_trigger_remove(led);
        ret = (ssize_t)count;
    } else {
        // Held until the attachment is done, since the trigger found must not be unregistered in
        // between.
        down_read(&led_trigger_list_lock);
        led_trigger *trig;
        list_for_each_entry(trig, &trigger_list, next_trig) {
            if (name_matches(buf, count, trig->name) && trigger_fits(led, trig)) {
                down_write(&led->trigger_lock);
                int err = led_trigger_set(led, trig);
                up_write(&led->trigger_lock);
                // Returning the full count tells the writer that everything, including a trailing
                // newline, was consumed.
                ret = err ? err : (ssize_t)count;
                break;
            }
        }
        up_read(&led_trigger_list_lock);
    }
    mutex_unlock(&led->led_access);
    return ret;
}
