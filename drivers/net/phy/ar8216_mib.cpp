// AR8xxx hardware counters: capture and flush through the counter function
// register, 64-bit software copies fed by polling, the per-port byte
// statistics and the "mib" text. mib_lock serialises everything that reads
// or copies the counters.
#include <morvu/ar8216.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/delay.h>
#include <morvu/sched.h>
#include <morvu/jiffies.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/errno.h>

// Keeps 64-bit totals for each port and counter by adding up what the chip reports. A poll or a
// user request has the chip capture its counters, reads the selected rows and folds them into
// mib_stats, from which the byte statistics and the text are produced. The rows read depend on
// mib_type, and the captures, reads and updates of the totals run under mib_lock. Memory must be
// allocated before polling starts, and polling must be stopped without holding mib_lock, because
// the work item takes that lock itself.
#define MIB_DESC(s, o, n, t) {s, o, n, t}

// The first value is the size in 32-bit words, so a row of size 2 takes 8 bytes: RxGoodByte at
// 0x38 is followed by RxBadByte at 0x40. The last value is the type; the two rows of type 0 are
// the ones the byte statistics need, so they are read even at mib_type 0.
constexpr ar8x_counter_desc ar8216_mibs[37] = {
    MIB_DESC(1, 0x00, "RxBroad", 1),     MIB_DESC(1, 0x04, "RxPause", 1),     MIB_DESC(1, 0x08, "RxMulti", 1),
    MIB_DESC(1, 0x0c, "RxFcsErr", 1),    MIB_DESC(1, 0x10, "RxAlignErr", 1),  MIB_DESC(1, 0x14, "RxRunt", 1),
    MIB_DESC(1, 0x18, "RxFragment", 1),  MIB_DESC(1, 0x1c, "Rx64Byte", 1),    MIB_DESC(1, 0x20, "Rx128Byte", 1),
    MIB_DESC(1, 0x24, "Rx256Byte", 1),   MIB_DESC(1, 0x28, "Rx512Byte", 1),   MIB_DESC(1, 0x2c, "Rx1024Byte", 1),
    MIB_DESC(1, 0x30, "RxMaxByte", 1),   MIB_DESC(1, 0x34, "RxTooLong", 1),   MIB_DESC(2, 0x38, "RxGoodByte", 0),
    MIB_DESC(2, 0x40, "RxBadByte", 1),   MIB_DESC(1, 0x48, "RxOverFlow", 1),  MIB_DESC(1, 0x4c, "Filtered", 1),
    MIB_DESC(1, 0x50, "TxBroad", 1),     MIB_DESC(1, 0x54, "TxPause", 1),     MIB_DESC(1, 0x58, "TxMulti", 1),
    MIB_DESC(1, 0x5c, "TxUnderRun", 1),  MIB_DESC(1, 0x60, "Tx64Byte", 1),    MIB_DESC(1, 0x64, "Tx128Byte", 1),
    MIB_DESC(1, 0x68, "Tx256Byte", 1),   MIB_DESC(1, 0x6c, "Tx512Byte", 1),   MIB_DESC(1, 0x70, "Tx1024Byte", 1),
    MIB_DESC(1, 0x74, "TxMaxByte", 1),   MIB_DESC(1, 0x78, "TxOverSize", 1),  MIB_DESC(2, 0x7c, "TxByte", 0),
    MIB_DESC(1, 0x84, "TxCollision", 1), MIB_DESC(1, 0x88, "TxAbortCol", 1),  MIB_DESC(1, 0x8c, "TxMultiCol", 1),
    MIB_DESC(1, 0x90, "TxSingleCol", 1), MIB_DESC(1, 0x94, "TxExcDefer", 1),  MIB_DESC(1, 0x98, "TxDefer", 1),
    MIB_DESC(1, 0x9c, "TxLateCol", 1),
};

// Row order matters, because mib_rxb_id 15 and mib_txb_id 31 in the chip tables point at
// RxGoodByte and TxByte here. Compared with the AR8216 table, the 1518 byte rows shift the later
// offsets.
constexpr ar8x_counter_desc ar8236_mibs[AR8X_MAX_MIBS] = {
    MIB_DESC(1, 0x00, "RxBroad", 1),     MIB_DESC(1, 0x04, "RxPause", 1),     MIB_DESC(1, 0x08, "RxMulti", 1),
    MIB_DESC(1, 0x0c, "RxFcsErr", 1),    MIB_DESC(1, 0x10, "RxAlignErr", 1),  MIB_DESC(1, 0x14, "RxRunt", 1),
    MIB_DESC(1, 0x18, "RxFragment", 1),  MIB_DESC(1, 0x1c, "Rx64Byte", 1),    MIB_DESC(1, 0x20, "Rx128Byte", 1),
    MIB_DESC(1, 0x24, "Rx256Byte", 1),   MIB_DESC(1, 0x28, "Rx512Byte", 1),   MIB_DESC(1, 0x2c, "Rx1024Byte", 1),
    MIB_DESC(1, 0x30, "Rx1518Byte", 1),  MIB_DESC(1, 0x34, "RxMaxByte", 1),   MIB_DESC(1, 0x38, "RxTooLong", 1),
    MIB_DESC(2, 0x3c, "RxGoodByte", 0),  MIB_DESC(2, 0x44, "RxBadByte", 1),   MIB_DESC(1, 0x4c, "RxOverFlow", 1),
    MIB_DESC(1, 0x50, "Filtered", 1),    MIB_DESC(1, 0x54, "TxBroad", 1),     MIB_DESC(1, 0x58, "TxPause", 1),
    MIB_DESC(1, 0x5c, "TxMulti", 1),     MIB_DESC(1, 0x60, "TxUnderRun", 1),  MIB_DESC(1, 0x64, "Tx64Byte", 1),
    MIB_DESC(1, 0x68, "Tx128Byte", 1),   MIB_DESC(1, 0x6c, "Tx256Byte", 1),   MIB_DESC(1, 0x70, "Tx512Byte", 1),
    MIB_DESC(1, 0x74, "Tx1024Byte", 1),  MIB_DESC(1, 0x78, "Tx1518Byte", 1),  MIB_DESC(1, 0x7c, "TxMaxByte", 1),
    MIB_DESC(1, 0x80, "TxOverSize", 1),  MIB_DESC(2, 0x84, "TxByte", 0),      MIB_DESC(1, 0x8c, "TxCollision", 1),
    MIB_DESC(1, 0x90, "TxAbortCol", 1),  MIB_DESC(1, 0x94, "TxMultiCol", 1),  MIB_DESC(1, 0x98, "TxSingleCol", 1),
    MIB_DESC(1, 0x9c, "TxExcDefer", 1),  MIB_DESC(1, 0xa0, "TxDefer", 1),     MIB_DESC(1, 0xa4, "TxLateCol", 1),
};

static_assert(sizeof ar8216_mibs / sizeof ar8216_mibs[0] <= AR8X_MAX_MIBS);

namespace {

bool has_mibs(const ar8x_switch *priv) { return priv->chip->caps & AR8X_CAP_MIB_COUNTERS; }

// Puts the command in bits 24 to 26 and polls bit 17 until it clears, up to ten times with 1 ms
// sleeps. Capture, for example, writes 3 << 24 = 0x03000000. Callers hold mib_lock, so that
// commands do not overlap and the captured values stay put until they are read.
int ar8x_mib_op(ar8x_switch *priv, u32 op)
{
    const u32 reg = priv->chip->mib_func;
    (void)ar8x_reg_rmw(priv, reg, 0x07000000, op << 24);
    for (int i = 0; i < 10; i++) {
        if (!(ar8x_reg_read(priv, reg) & (1u << 17)))
            return 0;
        msleep(1);
        cond_resched();
    }
    return -ETIMEDOUT;
}

constexpr u32 MIB_OP_FLUSH = 1;
constexpr u32 MIB_OP_CAPTURE = 3;

// The rows a poll reads, in table order: those whose type does not exceed
// the counter type. Picked when the counters are set up and at each type
// change, with mib_lock held once polls may run.
void counters_pick_rows(ar8x_switch *priv)
{
    const ar8x_chip_desc *chip = priv->chip;
    const u32 num = chip->num_mibs < AR8X_MAX_MIBS ? chip->num_mibs : AR8X_MAX_MIBS;
    u32 n = 0;
    // Table order is kept. With mib_type 0 the AR8236 table yields rows 15 and 31; with 1 it
    // yields all 39.
    for (u32 i = 0; i < num; i++)
        if (chip->mib_decs[i].type <= priv->mib_type)
            priv->mib_rows[n++] = (u8)i;
    priv->mib_nrows = (u8)n;
}

// Fetches ports first to end - 1 (below the port count) with mib_lock held.
void counters_fetch_ports(ar8x_switch *priv, u32 first, u32 end, bool clear)
{
    const ar8x_chip_desc *chip = priv->chip;
    const ar8x_counter_desc *decs = chip->mib_decs;
    const u8 *rows = priv->mib_rows;
    const u32 n = priv->mib_nrows;

    for (u32 port = first; port < end; port++) {
        // For port 2 of an AR8236 the base is 0x20200, so RxGoodByte is read at 0x2023c and its
        // upper half at 0x20240.
        const u32 base = chip->mib_start + port * chip->mib_stride;
        // The totals form one flat array, port after port, spaced by num_mibs and not by the
        // number of picked rows: port 2, row 15 is element 2 * 39 + 15 = 93.
        u64 *mib = &priv->mib_stats[port * chip->num_mibs];
        for (u32 k = 0; k < n; k++) {
            const u32 i = rows[k];
            const ar8x_counter_desc *d = &decs[i];
            u64 t = ar8x_reg_read(priv, base + d->offset);
            if (d->size == 2)
                t |= (u64)ar8x_reg_read(priv, base + d->offset + 4) << 32;
            // The register is read even when clearing, and its value dropped. Otherwise the
            // reading is added, not stored, so it is treated as the increase since the previous
            // read.
            if (clear)
                mib[i] = 0;
            else
                mib[i] += t;
            cond_resched();
        }
    }
}

void ar8x_counters_fetch(ar8x_switch *priv, int port, bool clear)
{
    counters_fetch_ports(priv, (u32)port, (u32)port + 1, clear);
}

} // namespace

// Must succeed before the first poll, which writes through mib_stats without a null test. A chip
// without counters returns 0 and gets no array.
int ar8x_counters_alloc(ar8x_switch *priv)
{
    if (!has_mibs(priv))
        return 0;
    const size_t n = (size_t)priv->dev.ports * priv->chip->num_mibs;
    priv->mib_stats = static_cast<u64 *>(kzalloc(n * sizeof(u64), GFP_KERNEL));
    if (!priv->mib_stats)
        return -ENOMEM;
    counters_pick_rows(priv);
    return 0;
}

void ar8x_mib_work(work_item *work)
{
    delayed_work_item *dw = container_of(work, delayed_work_item, work);
    ar8x_switch *priv = container_of(dw, ar8x_switch, mib_work);
    mutex_lock(&priv->mib_lock);
    // If the capture times out, this round adds nothing to the totals. The work is queued again
    // either way, so one failure does not end the polling.
    if (!ar8x_mib_op(priv, MIB_OP_CAPTURE))
        counters_fetch_ports(priv, 0, priv->dev.ports, false);
    mutex_unlock(&priv->mib_lock);
    (void)queue_delayed_work(system_wq, &priv->mib_work, msecs_to_jiffies(priv->mib_poll_interval));
}

void ar8x_mib_poll_start(ar8x_switch *priv)
{
    if (!has_mibs(priv) || !priv->mib_poll_interval)
        return;
    (void)queue_delayed_work(system_wq, &priv->mib_work, msecs_to_jiffies(priv->mib_poll_interval));
}

// Waits for a running poll to finish, and the cancel also copes with work that queues itself
// again. Calling it with mib_lock held would deadlock against ar8x_mib_work.
void ar8x_mib_poll_stop(ar8x_switch *priv)
{
    if (!has_mibs(priv) || !priv->mib_poll_interval)
        return;
    (void)cancel_delayed_work_sync(&priv->mib_work);
}

// Returns the totals as of the last update without a capture of its own, so they can be as old as
// the poll interval. That is why it is refused while polling is off.
int ar8x_port_stats_get(swcfg_switch *dev, int port, swcfg_port_stats *stats)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    const ar8x_chip_desc *chip = priv->chip;
    if (!has_mibs(priv) || !priv->mib_poll_interval || (!chip->mib_rxb_id && !chip->mib_txb_id))
        return -EOPNOTSUPP;
    if (port < 0 || (u32)port >= dev->ports)
        return -EINVAL;
    mutex_lock(&priv->mib_lock);
    const u64 *mib = &priv->mib_stats[(u32)port * chip->num_mibs];
    stats->tx_bytes = mib[chip->mib_txb_id];
    stats->rx_bytes = mib[chip->mib_rxb_id];
    mutex_unlock(&priv->mib_lock);
    return 0;
}

int ar8x_sw_reset_mibs(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (!has_mibs(priv))
        return -EOPNOTSUPP;
    // Totals and chip counters are zeroed under one lock hold, so no poll can add old counts to
    // the fresh totals in between.
    mutex_lock(&priv->mib_lock);
    memset(priv->mib_stats, 0, (size_t)dev->ports * priv->chip->num_mibs * sizeof(u64));
    const int ret = ar8x_mib_op(priv, MIB_OP_FLUSH);
    mutex_unlock(&priv->mib_lock);
    return ret;
}

int ar8x_sw_set_mib_poll(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (!has_mibs(priv))
        return -EOPNOTSUPP;
    // The stop must see the old interval: if 0 were stored first, ar8x_mib_poll_stop would return
    // early and leave the work running. A new interval of 0 then makes the start do nothing, which
    // turns polling off.
    ar8x_mib_poll_stop(priv);
    priv->mib_poll_interval = (u32)val->value.i;
    ar8x_mib_poll_start(priv);
    return 0;
}

int ar8x_sw_get_mib_poll(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (!has_mibs(priv))
        return -EOPNOTSUPP;
    val->value.i = (s32)priv->mib_poll_interval;
    return 0;
}

int ar8x_sw_set_mib_type(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (!has_mibs(priv))
        return -EOPNOTSUPP;
    // A poll may be walking mib_rows, so the type and the row list change together under the lock.
    mutex_lock(&priv->mib_lock);
    priv->mib_type = (u8)val->value.i;
    counters_pick_rows(priv);
    mutex_unlock(&priv->mib_lock);
    return 0;
}

int ar8x_sw_get_mib_type(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (!has_mibs(priv))
        return -EOPNOTSUPP;
    val->value.i = priv->mib_type;
    return 0;
}

int ar8x_sw_reset_port_mib(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    if (!has_mibs(priv))
        return -EOPNOTSUPP;
    if (val->port_vlan >= dev->ports)
        return -EINVAL;
    mutex_lock(&priv->mib_lock);
    const int ret = ar8x_mib_op(priv, MIB_OP_CAPTURE);
    // The capture comes first so that counts up to this moment are read and dropped instead of
    // showing up in the next poll. Just the rows picked by mib_type are cleared.
    if (!ret)
        ar8x_counters_fetch(priv, (int)val->port_vlan, true);
    mutex_unlock(&priv->mib_lock);
    return ret;
}

int ar8x_port_mib_get(swcfg_switch *dev, const swcfg_attribute *, swcfg_value *val)
{
    ar8x_switch *priv = swdev_to_ar8x(dev);
    const ar8x_chip_desc *chip = priv->chip;
    if (!has_mibs(priv) || !priv->mib_poll_interval)
        return -EOPNOTSUPP;
    const u32 port = val->port_vlan;
    if (port >= dev->ports)
        return -EINVAL;

    mutex_lock(&priv->mib_lock);
    const int ret = ar8x_mib_op(priv, MIB_OP_CAPTURE);
    if (ret) {
        mutex_unlock(&priv->mib_lock);
        return ret;
    }
    // Brings the totals up to date first, so the text is not limited to the age of the last poll.
    ar8x_counters_fetch(priv, (int)port, false);

    char *buf = priv->buf;
    const size_t size = sizeof priv->buf;
    // scnprintf returns the characters really stored, without the terminator, so len stays below
    // size and size - len never wraps.
    size_t len = (size_t)scnprintf(buf, size, "MIB counters\n");
    const u64 *mib = &priv->mib_stats[port * chip->num_mibs];
    bool any = false;
    for (u32 i = 0; i < chip->num_mibs; i++) {
        const ar8x_counter_desc *d = &chip->mib_decs[i];
        if (d->type > priv->mib_type)
            continue;
        const u64 v = mib[i];
        any |= v != 0;
        len += (size_t)scnprintf(buf + len, size - len, "%-12s: %llu\n", d->name, (unsigned long long)v);
        // Only the two byte counters get a readable size, and only from 1024 up. If the buffer ran
        // full, the line lacks its newline and the suffix is skipped.
        if ((i == chip->mib_txb_id || i == chip->mib_rxb_id) && v >= 1024 && len > 0 && buf[len - 1] == '\n') {
            // One truncated decimal, without overflowing on huge values.
            const u32 shift = v >= (1ull << 30) ? 30 : v >= (1ull << 20) ? 20 : 10;
            const char *unit = shift == 30 ? "GiB" : shift == 20 ? "MiB" : "KiB";
            // x is the value in tenths of the unit: 1536 with shift 10 gives 1 * 10 + (512 * 10 >>
            // 10) = 15, printed as 1.5 KiB.
            const u64 x = (v >> shift) * 10 + (((v & ((1ull << shift) - 1)) * 10) >> shift);
            // Steps back over the newline so that the suffix lands on the same line.
            len--;
            len += (size_t)scnprintf(buf + len, size - len, " (%lu.%lu %s)\n", (unsigned long)(x / 10),
                                     (unsigned long)(x % 10), unit);
        }
    }
    mutex_unlock(&priv->mib_lock);
    // All shown counters being zero gives a fixed text instead of a list of zeros; 11 is its
    // length without the terminator.
    if (!any) {
        val->value.s = "No MIB data";
        val->len = 11;
        return 0;
    }
    val->value.s = buf;
    val->len = (u32)len;
    return 0;
}
