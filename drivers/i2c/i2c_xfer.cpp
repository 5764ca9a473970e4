// I2C transfers: the bus lock, suspended adapters, declared limits,
// arbitration retries, DMA-safe buffers and bus recovery.
#include <morvu/i2c.h>
#include <morvu/gpio_consumer.h>
#include <morvu/system_state.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/ratelimit.h>
#include <morvu/bitops.h>
#include <morvu/delay.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/bug.h>

namespace {

// Relaxed atomics keep the count exact when registrations race, but they order no other memory
// access around it.
int trace_listeners;

} // namespace

int i2c_transfer_trace_reg()
{
    __atomic_add_fetch(&trace_listeners, 1, __ATOMIC_RELAXED);
    return 0;
}

void i2c_transfer_trace_unreg() { __atomic_sub_fetch(&trace_listeners, 1, __ATOMIC_RELAXED); }

// Late in shutdown, with interrupts off, nothing may sleep on the bus.
bool i2c_in_atomic_xfer_mode() { return system_state > SYSTEM_RUNNING && irqs_disabled(); }

namespace {

DEFINE_RATELIMIT_STATE(quirk_ratelimit, 500, 10);

int i2c_quirk_error(i2c_adapter *adap, const i2c_message *msg, const char *err_msg)
{
    // The limiter is shared by all adapters, so one noisy adapter can use up the messages of
    // another. Only the log line is limited; the error is returned each time.
    if (__ratelimit(&quirk_ratelimit))
        dev_err(&adap->dev, "adapter quirk: %s (addr 0x%04x, size %u, %s)\n", err_msg,
                msg->address, msg->length, msg->flags & I2C_M_RD ? "read" : "write");
    return -EOPNOTSUPP;
}

// A limit of 0 means none was declared: 500 against 0 passes, 8 against 8 passes, 9 against 8 does
// not.
bool exceeds(unsigned int value, unsigned int limit) { return limit && value > limit; }

int i2c_check_for_quirks(i2c_adapter *adap, const i2c_message *msgs, int num)
{
    const i2c_adapter_limits *q = adap->limits;
    int max_num = q->max_messages;
    bool do_len_check = true;

    if (q->flags & I2C_AQ_COMB) {
        // For adapters with combined messages, a limit of two replaces max_messages.
        max_num = 2;
        if (num == 2) {
            if ((q->flags & I2C_AQ_COMB_WRITE_FIRST) && (msgs[0].flags & I2C_M_RD))
                return i2c_quirk_error(adap, &msgs[0], "1st comb msg must be write");
            if ((q->flags & I2C_AQ_COMB_READ_SECOND) && !(msgs[1].flags & I2C_M_RD))
                return i2c_quirk_error(adap, &msgs[1], "2nd comb msg must be read");
            if ((q->flags & I2C_AQ_COMB_SAME_ADDR) && msgs[0].address != msgs[1].address)
                return i2c_quirk_error(adap, &msgs[0], "comb msg only to same addr");
            // In a pair the length limits go by position, not by direction. The per-direction
            // length checks in the loop below are therefore turned off, while the zero-length
            // checks still apply.
            if (exceeds(msgs[0].length, q->max_first_length))
                return i2c_quirk_error(adap, &msgs[0], "msg too long");
            if (exceeds(msgs[1].length, q->max_second_length))
                return i2c_quirk_error(adap, &msgs[1], "msg too long");
            do_len_check = false;
        }
    }

    if (exceeds((unsigned int)num, (unsigned int)max_num))
        return i2c_quirk_error(adap, &msgs[0], "too many messages");

    for (int i = 0; i < num; i++) {
        u16 len = msgs[i].length;
        if (msgs[i].flags & I2C_M_RD) {
            if (do_len_check && exceeds(len, q->max_read_length))
                return i2c_quirk_error(adap, &msgs[i], "msg too long");
            if ((q->flags & I2C_AQ_NO_ZERO_LEN_READ) && len == 0)
                return i2c_quirk_error(adap, &msgs[i], "no zero length");
        } else {
            if (do_len_check && exceeds(len, q->max_write_length))
                return i2c_quirk_error(adap, &msgs[i], "msg too long");
            if ((q->flags & I2C_AQ_NO_ZERO_LEN_WRITE) && len == 0)
                return i2c_quirk_error(adap, &msgs[i], "no zero length");
        }
    }
    return 0;
}

} // namespace

// Only one warning per suspended period.
int i2c_check_suspended(i2c_adapter *adap)
{
    if (!test_bit(I2C_ALF_IS_SUSPENDED, &adap->lock_state_bits))
        return 0;
    // The bit is tested and set in one step, so callers racing here print a single warning between
    // them.
    if (!test_and_set_bit(I2C_ALF_SUSPEND_REPORTED, &adap->lock_state_bits))
        dev_warn(&adap->dev, "%s %s: Transfer while suspended\n",
                 adap->dev.driver ? adap->dev.driver->name : "",
                 dev_name(&adap->dev));
    return -ESHUTDOWN;
}

// The caller must hold the bus lock, as i2c_transfer does. A handler's result is passed on as it
// is; callers here compare it with the number of messages to tell a complete transfer.
int __i2c_transfer(i2c_adapter *adap, i2c_message *msgs, int num)
{
    if (!adap->algorithm->transfer)
        return -EOPNOTSUPP;
    if (!msgs || num < 1) {
        dev_warn(&adap->dev, "invalid transfer of %d messages\n", num);
        return -EINVAL;
    }
    int ret = i2c_check_suspended(adap);
    if (ret)
        return ret;
    if (adap->limits && i2c_check_for_quirks(adap, msgs, num))
        return -EOPNOTSUPP;

    // Decided once, so every retry uses the same handler. In atomic mode without an atomic
    // handler, the normal one is still called.
    bool atomic = i2c_in_atomic_xfer_mode() && adap->algorithm->transfer_atomic;
    u32 orig_jiffies = jiffies;
    ret = 0;
    // With retries at 0 there is still one call. Once the timeout has passed since the first
    // attempt, -EAGAIN goes back to the caller.
    for (int tries = 0; tries <= adap->retries; tries++) {
        ret = atomic ? adap->algorithm->transfer_atomic(adap, msgs, num)
                     : adap->algorithm->transfer(adap, msgs, num);
        if (ret != -EAGAIN)
            break;
        if (time_after(jiffies, orig_jiffies + (u32)adap->timeout))
            break;
    }
    return ret;
}

namespace {

// The bus lock for one transfer; atomic mode only tries it.
int i2c_lock_for_transfer(i2c_adapter *adap)
{
    if (i2c_in_atomic_xfer_mode()) {
        // Only a warning: the transfer still goes ahead if the lock is free.
        if (!adap->algorithm->transfer_atomic && !adap->algorithm->smbus_transfer_atomic)
            dev_warn(&adap->dev, "No atomic I2C transfer handler for '%s'\n",
                     dev_name(&adap->dev));
        // Waiting for the lock could sleep with interrupts off, so a busy bus is reported as
        // -EAGAIN instead.
        return i2c_trylock_bus(adap, I2C_LOCK_SEGMENT) ? 0 : -EAGAIN;
    }
    i2c_lock_bus(adap, I2C_LOCK_SEGMENT);
    return 0;
}

} // namespace

// Takes the segment lock itself, so code that already holds it must call __i2c_transfer.
int i2c_transfer(i2c_adapter *adap, i2c_message *msgs, int num)
{
    int ret = i2c_lock_for_transfer(adap);
    if (ret)
        return ret;
    ret = __i2c_transfer(adap, msgs, num);
    i2c_unlock_bus(adap, I2C_LOCK_SEGMENT);
    return ret;
}

// SMBus takes the same lock; its file shares the helper.
int i2c_smbus_lock_for_transfer(i2c_adapter *adap) { return i2c_lock_for_transfer(adap); }

// The count must fit in 16 bits, because the message length is a u16. Of the client's flags, just
// the ten-bit one is passed on.
int i2c_transfer_buffer_flags(const i2c_client *client, u8 *buf, int count, u16 flags)
{
    i2c_message msg = {client->address, (u16)(flags | (client->flags & I2C_M_TEN)), (u16)count,
                       buf};
    int ret = i2c_transfer(client->adapter, &msg, 1);
    // One finished message is turned into its byte count; anything else is returned unchanged.
    return ret == 1 ? count : ret;
}

// Null tells the driver to do without DMA, be it for a short message, a threshold of 0 or a failed
// allocation. With a threshold of 8, 7 bytes give null and 8 bytes a buffer. Hand the result to
// i2c_put_dma_safe_msg_buf when done.
u8 *i2c_get_dma_safe_msg_buf(i2c_message *msg, unsigned int threshold)
{
    if (!threshold || msg->length < threshold || msg->length == 0)
        return nullptr;
    if (msg->flags & I2C_M_DMA_SAFE)
        return msg->buffer;
    // Zeroed, so that a short read does not copy old heap contents back to the caller.
    if (msg->flags & I2C_M_RD)
        return static_cast<u8 *>(kzalloc(msg->length, GFP_KERNEL));
    auto *buf = static_cast<u8 *>(kmalloc(msg->length, GFP_KERNEL));
    if (buf)
        memcpy(buf, msg->buffer, msg->length);
    return buf;
}

// Pass xferred as false after a failure, and a read leaves msg->buffer untouched. A buffer that is
// the message's own belongs to the caller and is not freed.
void i2c_put_dma_safe_msg_buf(u8 *buf, i2c_message *msg, bool xferred)
{
    if (!buf || buf == msg->buffer)
        return;
    if (xferred && (msg->flags & I2C_M_RD))
        memcpy(msg->buffer, buf, msg->length);
    kfree(buf);
}

// Also gives -EOPNOTSUPP after i2c_setup_recovery has turned recovery down, since that clears the
// pointer.
int i2c_recover_bus(i2c_adapter *adap)
{
    if (!adap->recovery)
        return -EOPNOTSUPP;
    return adap->recovery->recover(adap);
}

namespace {

// One half step: SCL to the level, SDA follows within the step.
void half_step(i2c_recovery_ops *bri, i2c_adapter *adap, int level)
{
    // SDA rising while SCL is high makes a STOP, so the extra pulses do no harm to a listening
    // device. On the way down SCL falls first, so that the falling SDA is not seen as a START.
    bri->set_scl(adap, level);
    // The longer wait before SDA rises gives the STOP its setup time.
    udelay(level ? 5 : 3);
    if (bri->set_sda)
        bri->set_sda(adap, level);
    udelay(3);
}

} // namespace

// Clocks SCL until a device that holds SDA low lets go of it. Returns 0 once the bus is free or
// when its state cannot be read, and -EBUSY while it is still held. The after_recovery hook runs
// on every way out, so what before_recovery set up can be undone.
int i2c_generic_scl_recovery(i2c_adapter *adap)
{
    i2c_recovery_ops *bri = adap->recovery;
    int ret = 0;

    if (bri->before_recovery)
        bri->before_recovery(adap);

    half_step(bri, adap, 1);
    // Nine clock pulses, two half steps each.
    int budget = 18;
    for (;;) {
        // SCL was just released; if it still reads low, something else holds it and no pulse can
        // get through.
        if (!bri->get_scl(adap)) {
            dev_err(&adap->dev, "SCL is stuck low, exit recovery\n");
            ret = -EBUSY;
            break;
        }
        half_step(bri, adap, 0);
        if (--budget == 0)
            break;
        half_step(bri, adap, 1);
        int free = bri->bus_free ? bri->bus_free(adap)
                   : bri->get_sda ? bri->get_sda(adap)
                                  : -EOPNOTSUPP;
        if (free > 0) {
            ret = 0;
            break;
        }
        // Kept as the result in case the budget runs out. Each round uses two steps, so 18 steps
        // end after nine low and high pairs.
        ret = free == 0 ? -EBUSY : free;
        if (--budget == 0)
            break;
    }

    // No way to see the bus: the pulses were all that could be done.
    if (ret == -EOPNOTSUPP)
        ret = 0;
    if (bri->after_recovery)
        bri->after_recovery(adap);
    return ret;
}

namespace {

int gpio_get_scl(i2c_adapter *adap) { return gpiod_get_value_cansleep(adap->recovery->scl_line); }
void gpio_set_scl(i2c_adapter *adap, int v) { gpiod_set_value(adap->recovery->scl_line, v); }
int gpio_get_sda(i2c_adapter *adap) { return gpiod_get_value_cansleep(adap->recovery->sda_line); }

void recovery_refused(i2c_adapter *adap, const char *why, bool error_level)
{
    if (error_level)
        dev_err(&adap->dev, "Not using recovery: %s\n", why);
    adap->recovery = nullptr;
}

} // namespace

// Recovery is optional: without a usable method the adapter carries on and the result is still 0.
// The one error returned is -EPROBE_DEFER, for a GPIO that is not ready yet. Must run before
// i2c_recover_bus, as it fills in the hooks that the generic method calls.
int i2c_setup_recovery(i2c_adapter *adap)
{
    i2c_recovery_ops *bri = adap->recovery;
    if (!bri)
        return 0;

    if (bri->pin_control && bri->pin_state_normal && bri->pin_state_gpio) {
        dev_info(&adap->dev, "using pinctrl states for GPIO recovery");
    } else {
        // The pin states are useful only together, so a partial set is cleared as a whole.
        bri->pin_control = nullptr;
        bri->pin_state_normal = nullptr;
        bri->pin_state_gpio = nullptr;
    }

    device *dev = &adap->dev;
    // A driver with its own recover function skips the GPIO search.
    if (!bri->recover || bri->recover == i2c_generic_scl_recovery) {
        if (!bri->scl_line) {
            gpio_desc *g = devm_gpiod_get_optional(dev, "scl", GPIOD_OUT_HIGH);
            if (IS_ERR(g) && PTR_ERR(g) == -EPROBE_DEFER)
                return -EPROBE_DEFER;
            // An SCL GPIO is enough to choose the generic method for a driver that named none.
            // Errors other than deferral count the same as no GPIO.
            if (!IS_ERR_OR_NULL(g)) {
                bri->scl_line = g;
                bri->recover = i2c_generic_scl_recovery;
                dev_info(dev, "using generic GPIOs for recovery\n");
            }
        }
        if (bri->scl_line && !bri->sda_line) {
            // A line shared with SCL must not see SCL high while it is probed.
            gpiod_set_value(bri->scl_line, 0);
            udelay(10);
            gpio_desc *g = devm_gpiod_get_optional(dev, "sda", GPIOD_IN);
            udelay(10);
            // SCL goes high again before the result is checked, so a deferral does not leave the
            // bus clock held low.
            gpiod_set_value(bri->scl_line, 1);
            if (IS_ERR(g) && PTR_ERR(g) == -EPROBE_DEFER)
                return -EPROBE_DEFER;
            if (!IS_ERR_OR_NULL(g))
                bri->sda_line = g;
        }
    }

    if (!bri->recover) {
        recovery_refused(adap, "no suitable method provided", false);
        return 0;
    }
    if (bri->scl_line && bri->recover == i2c_generic_scl_recovery) {
        // With an SCL GPIO, these helpers replace whatever SCL hooks the driver had set.
        bri->get_scl = gpio_get_scl;
        bri->set_scl = gpio_set_scl;
        if (bri->sda_line) {
            bri->get_sda = gpio_get_sda;
            // The line was asked for as an input, so it is only read.
            bri->set_sda = nullptr;
        }
    } else if (bri->recover == i2c_generic_scl_recovery) {
        if (!bri->set_scl || !bri->get_scl) {
            recovery_refused(adap, "no {get|set}_scl() found", true);
            return 0;
        }
        // Reading SDA shows whether the bus came free; driving it at least lets each pulse end in
        // a STOP. With neither, generic recovery is turned down.
        if (!bri->set_sda && !bri->get_sda) {
            recovery_refused(adap, "either get_sda() or set_sda() needed", true);
            return 0;
        }
    }
    return 0;
}
