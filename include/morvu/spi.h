// The SPI bus: controllers with numbered buses, the devices at their chip
// selects, the drivers that bind to them, and per-owner statistics.
#pragma once
#include <morvu/types.h>
#include <morvu/device.h>
#include <morvu/completion.h>
#include <morvu/kthread.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/err.h>
#include <morvu/gfp.h>
#include <morvu/scatterlist.h>
#include <morvu/ktime.h>

struct spi_controller;
struct spi_device;
struct spi_transaction;
struct spi_transfer;
// Pointers to these types are enough here. The memory table is completed in spi-mem.h, which
// includes this header, so including that one in return would make a cycle.
struct spi_mem_ctrl_ops;
struct gpio_desc;
struct property_entry;
struct module;
struct of_node;

// Mode bits of devices and controllers.
constexpr u32 SPIM_CPHA = 0x1;
constexpr u32 SPIM_CPOL = 0x2;
constexpr u32 SPIM_CS_HIGH = 0x4;
constexpr u32 SPIM_LSB_FIRST = 0x8;
constexpr u32 SPIM_3WIRE = 0x10;
constexpr u32 SPIM_LOOP = 0x20;
constexpr u32 SPIM_NO_CS = 0x40;
constexpr u32 SPIM_TX_DUAL = 0x100;
constexpr u32 SPIM_TX_QUAD = 0x200;
constexpr u32 SPIM_RX_DUAL = 0x400;
constexpr u32 SPIM_RX_QUAD = 0x800;
constexpr u32 SPIM_CS_WORD = 0x1000;
constexpr u32 SPIM_TX_OCTAL = 0x2000;
constexpr u32 SPIM_RX_OCTAL = 0x4000;
// The union of the dual, quad and octal bits in both directions: 0xf00 for dual and quad plus
// 0x6000 for octal. SPIM_CS_WORD, 0x1000, lies between them and is left out on purpose, as it says
// nothing about lines.
constexpr u32 SPIM_MULTI_LINE = 0x6f00;

// Controller constraint flags.
constexpr u16 SPIC_HALF_DUPLEX = 0x1;
constexpr u16 SPIC_NO_RX = 0x2;
constexpr u16 SPIC_NO_TX = 0x4;
constexpr u16 SPIC_MUST_RX = 0x8;
constexpr u16 SPIC_MUST_TX = 0x10;
constexpr u16 SPIC_GPIO_SS = 0x20;

// Delay units.
constexpr u8 SPI_DELAY_UNIT_USECS = 0;
constexpr u8 SPI_DELAY_UNIT_NSECS = 1;
constexpr u8 SPI_DELAY_UNIT_SCK = 2;

// A value means nothing without its unit. A zero-filled record reads as 0 microseconds, so cleared
// structures ask for no delay. The u16 limits one delay to 65535 units, about 65 ms in
// microseconds.
struct spi_delay_spec {
    u16 value;
    u8 unit;
};

// Buckets 0 to 16; the last one collects every length from 65536 bytes up.
constexpr int SPI_STATS_HISTO_SIZE = 17;

// Changed and read with interrupts masked.
struct spi_stat_counters {
    unsigned long messages;
    unsigned long transfers;
    unsigned long errors;
    unsigned long timedout;
    unsigned long spi_sync;
    unsigned long spi_sync_immediate;
    unsigned long spi_async;
    u64 bytes;
    u64 bytes_rx;
    u64 bytes_tx;
    unsigned long transfer_bytes_histo[SPI_STATS_HISTO_SIZE];
    unsigned long transfers_split_maxsize;
};

// A transfer length's histogram bucket: its highest set bit, capped.
constexpr int spi_stats_bucket(size_t len)
{
    int k = 0;
    // Lengths 0 and 1 both give bucket 0, 4095 gives 11 and 4096 gives 12. The second condition
    // stops k at 16, so 1 MiB also lands in 16 and the result is always a valid index into
    // transfer_bytes_histo.
    while (len > 1 && k < SPI_STATS_HISTO_SIZE - 1) {
        len >>= 1;
        k++;
    }
    return k;
}

struct spi_transaction {
    // Links the transfers through their own link field, in the order in which they were added.
    list_head xfers;
    spi_device *target;
    unsigned long unused;
    void (*on_complete)(void *cookie);
    void *cookie;
    u32 frame_len;
    u32 done_len;
    int outcome;
    // A single link, so a message can wait in one queue at a time and must not be submitted again
    // before it has completed.
    list_head queue_link;
    void *ctlr_msg_state;
    list_head res_list;
};

// Transfer bit byte: chip-select toggle and the line codes (1, 2 or 4).
constexpr u8 SPI_XFER_CS_TOGGLE = 0x80;
// Outgoing lines take bits 4 to 6, incoming lines bits 1 to 3, and bit 7 is the chip-select
// toggle. Four lines out and one in with the toggle set is 0x80 + 0x40 + 0x02 = 0xc2.
constexpr u8 SPI_XFER_OUT_LINES_SHIFT = 4;
constexpr u8 SPI_XFER_IN_LINES_SHIFT = 1;
constexpr u8 SPI_XFER_LINES_MASK = 0x7;

// The system clock read before and after a transfer's timed word.
struct spi_stamp_pair {
    timespec64 pre, post;
};

// A DMA channel as the queue sees it: the device that maps its buffers.
struct spi_dma_channel {
    device *dev;
};

// Bit 0 of fail_flags: the transfer failed before it started, so it may be
// tried again without DMA.
constexpr u16 SPI_XFER_FAIL_NO_START = 0x1;

struct spi_transfer {
    const u8 *out_buf;
    u8 *in_buf;
    u32 length;
    u64 out_dma, in_dma;
    sg_table out_sgt, in_sgt;
    u8 bits;
    u8 bits_per_word;
    u16 after_us;
    spi_delay_spec after_delay, cs_toggle_delay, inter_word_delay;
    u32 speed_hz;
    u32 actual_hz;
    u32 stamp_pre_word, stamp_post_word;
    spi_stamp_pair *stamp;
    bool stamped;
    // Ties the transfer to one message. Adding it to a second while it is still linked would
    // corrupt both lists.
    list_head link;
    u16 fail_flags;
};

constexpr int SPI_NAME_SIZE = 32;
// Zero can be a real GPIO number, so the lack of one needs a negative value, and a cleared
// cs_gpio_num does not mean none.
constexpr int SPI_CS_GPIO_NONE = -2;

struct spi_controller {
    device dev;
    list_head link;
    s16 bus_number;
    u16 cs_count;
    u32 mode_caps;
    u32 default_mode;
    u32 word_size_mask;
    u32 min_hz, max_hz;
    u16 ctrl_flags;
    bool managed;
    bool target_mode;
    size_t (*max_transfer_len)(spi_device *spi);
    size_t (*max_message_len)(spi_device *spi);
    sleep_mutex io_lock;
    sleep_mutex bus_lock;
    bool bus_locked;
    int (*setup_device)(spi_device *spi);
    int (*cs_timing)(spi_device *spi, spi_delay_spec *setup, spi_delay_spec *hold,
                     spi_delay_spec *inactive);
    // Has the signature of spi_queued_submit, which can therefore fill this slot for a controller
    // that uses the message queue.
    int (*submit)(spi_device *spi, spi_transaction *msg);
    void (*release_device)(spi_device *spi);
    bool (*dma_ok)(spi_controller *ctlr, spi_device *spi, spi_transfer *xfer);
    bool has_queue;
    kthread_worker_rec *pump_worker;
    // The work item lives inside the controller, so the worker must be finished with it before the
    // controller's memory goes away.
    kthread_work_item pump_work;
    list_head msg_queue;
    spi_transaction *cur_trans;
    bool pump_idling, pump_busy, queue_running, rt_pump;
    bool auto_pm;
    bool cur_prepared, cur_mapped, last_cs_on, last_cs_active_high, pio_fallback;
    completion_event xfer_done;
    size_t max_dma_chunk;
    int (*hw_prepare)(spi_controller *ctlr);
    // spi_run_message_default has this signature and can serve controllers that supply only the
    // per-transfer hooks.
    int (*run_message)(spi_controller *ctlr, spi_transaction *msg);
    int (*hw_unprepare)(spi_controller *ctlr);
    int (*msg_prepare)(spi_controller *ctlr, spi_transaction *msg);
    int (*msg_unprepare)(spi_controller *ctlr, spi_transaction *msg);
    void (*chip_select)(spi_device *spi, bool enable);
    int (*run_transfer)(spi_controller *ctlr, spi_device *spi, spi_transfer *xfer);
    void (*on_error)(spi_controller *ctlr, spi_transaction *msg);
    const spi_mem_ctrl_ops *mem_table;
    spi_delay_spec cs_setup_delay, cs_hold_delay, cs_idle_delay;
    int *cs_gpio_nums;
    gpio_desc **cs_gpio_descs;
    bool gpio_desc_cs;
    u8 spare_native_cs;
    u8 native_cs_count;
    spi_stat_counters stats;
    spi_dma_channel *dma_tx_chan, *dma_rx_chan;
    void *fill_rx_buf, *fill_tx_buf;
    bool stamps_own;
    // There is one slot per controller, so only one timed section can be open at a time.
    unsigned long stamp_irq_state;
};

struct spi_device {
    device dev;
    spi_controller *ctlr;
    u32 max_hz;
    u8 cs;
    u8 bits_per_word;
    bool rt_pump;
    u32 mode;
    int irq;
    void *ctlr_state;
    void *ctlr_data;
    // The terminating zero counts, which leaves 31 characters for the name.
    char modalias[SPI_NAME_SIZE];
    const char *driver_override;
    int cs_gpio_num;
    gpio_desc *cs_gpio_desc;
    spi_delay_spec inter_word_delay;
    spi_stat_counters stats;
};

struct spi_board_entry {
    char modalias[SPI_NAME_SIZE];
    const void *platform_data;
    const property_entry *properties;
    void *ctlr_data;
    int irq;
    u32 max_hz;
    u16 bus_number;
    // Wider than the u8 cs of spi_device, so only values 0 to 255 survive the move into a device.
    u16 chip_select;
    u32 mode;
};

struct spi_device_id {
    char name[SPI_NAME_SIZE];
    unsigned long driver_data;
};

struct spi_client_driver {
    const spi_device_id *id_table;
    int (*probe)(spi_device *spi);
    void (*remove)(spi_device *spi);
    void (*shutdown)(spi_device *spi);
    device_driver driver;
};

extern bus_type spi_bus_type;
extern device_class spi_controller_class;

// Plain pointer arithmetic without a type check. Controllers embed a device too, so the argument
// must be known to sit inside an spi_device; on the shared bus or parent lists, test what it is
// first.
inline spi_device *to_spi_device(device *dev) { return container_of(dev, spi_device, dev); }
inline spi_controller *to_spi_controller(device *dev) { return container_of(dev, spi_controller, dev); }
inline spi_client_driver *to_spi_driver(device_driver *drv)
{
    // The driver field is not the first member, so without this test a null would come back as a
    // non-null pointer just below address zero, and callers' null checks would pass it.
    return drv ? container_of(drv, spi_client_driver, driver) : nullptr;
}
// Reads the driver-data pointer of the embedded device, so a dev_set_drvdata on that device
// changes what this returns.
inline void *spi_controller_get_devdata(spi_controller *ctlr) { return dev_get_drvdata(&ctlr->dev); }
inline spi_controller *spi_controller_get(spi_controller *ctlr)
{
    // Null covers both a null argument and a reference that could not be taken. A non-null result
    // owns one reference, to be returned through spi_controller_put.
    return ctlr && get_device(&ctlr->dev) ? ctlr : nullptr;
}
inline void spi_controller_put(spi_controller *ctlr)
{
    // Null is accepted, so error paths can drop a reference that was never obtained.
    if (ctlr)
        put_device(&ctlr->dev);
}
// Same contract as spi_controller_get: use the returned pointer rather than the argument, and
// balance it with spi_dev_put.
inline spi_device *spi_dev_get(spi_device *spi) { return spi && get_device(&spi->dev) ? spi : nullptr; }
inline void spi_dev_put(spi_device *spi)
{
    if (spi)
        put_device(&spi->dev);
}

[[nodiscard]] int __spi_register_driver(module *owner, spi_client_driver *sdrv);
inline int spi_register_driver(spi_client_driver *sdrv) { return __spi_register_driver(nullptr, sdrv); }
inline void spi_unregister_driver(spi_client_driver *sdrv)
{
    if (sdrv)
        driver_unregister(&sdrv->driver);
}
const spi_device_id *spi_get_device_id(const spi_device *spi);

spi_controller *__spi_alloc_controller(device *parent, unsigned int size, bool target);
spi_controller *__devm_spi_alloc_controller(device *parent, unsigned int size, bool target);
[[nodiscard]] int spi_register_controller(spi_controller *ctlr);
[[nodiscard]] int devm_spi_register_controller(device *parent, spi_controller *ctlr);
void spi_unregister_controller(spi_controller *ctlr);
spi_controller *spi_busnum_to_master(u16 bus);

// Allocation and adding are separate so that the caller can fill in chip select, mode and speed
// between them. spi_new_device goes from a board entry to a device in one call.
spi_device *spi_alloc_device(spi_controller *ctlr);
[[nodiscard]] int spi_add_device(spi_device *spi);
spi_device *spi_new_device(spi_controller *ctlr, const spi_board_entry *entry);
void spi_unregister_device(spi_device *spi);
spi_device *of_find_spi_device_by_node(of_node *node);
void spi_of_populate(spi_controller *ctlr);
[[nodiscard]] int spi_setup(spi_device *spi);
[[nodiscard]] int spi_set_cs_timing(spi_device *spi, spi_delay_spec *setup, spi_delay_spec *hold,
                                    spi_delay_spec *inactive);

// Messages: the checks every submission runs, then the calls. The caller
// keeps a message alive until on_complete; spi_sync may sleep.
[[nodiscard]] int spi_validate_message(spi_device *spi, spi_transaction *msg);
[[nodiscard]] int spi_async(spi_device *spi, spi_transaction *msg);
[[nodiscard]] int spi_async_locked(spi_device *spi, spi_transaction *msg);
[[nodiscard]] int spi_sync(spi_device *spi, spi_transaction *msg);
[[nodiscard]] int spi_sync_locked(spi_device *spi, spi_transaction *msg);
// Pairs with spi_bus_unlock. Between the two, the holder sends through the _locked calls; the
// ordinary ones are for everybody who does not hold the bus.
int spi_bus_lock(spi_controller *ctlr);
int spi_bus_unlock(spi_controller *ctlr);
[[nodiscard]] int spi_write_then_read(spi_device *spi, const void *txbuf, unsigned int n_tx,
                                      void *rxbuf, unsigned int n_rx);

// Chip-select driving with the controller's software delays.
void spi_cs_drive(spi_device *spi, bool enable, bool force);
// The transfer is needed for delays counted in clock cycles, which have no length in time until a
// clock rate is known: 8 cycles at 1 MHz are 8000 ns.
[[nodiscard]] int spi_delay_to_ns(const spi_delay_spec *delay, const spi_transfer *xfer);
int spi_delay_exec(const spi_delay_spec *delay, const spi_transfer *xfer);

// Line codes of a transfer's bit byte.
inline u8 spi_xfer_out_lines(const spi_transfer *x)
{
    // The mask also removes the chip-select toggle, which the shift brings down to bit 3: 0xc2 >>
    // 4 is 0xc, and & 7 leaves 4.
    return (u8)((x->bits >> SPI_XFER_OUT_LINES_SHIFT) & SPI_XFER_LINES_MASK);
}
inline u8 spi_xfer_in_lines(const spi_transfer *x)
{
    return (u8)((x->bits >> SPI_XFER_IN_LINES_SHIFT) & SPI_XFER_LINES_MASK);
}
inline void spi_xfer_set_lines(spi_transfer *x, u8 out, u8 in)
{
    // Replaces both line codes and keeps only the toggle from the old byte, so setting lines never
    // changes chip-select behaviour. Codes are cut to three bits; with 0x80 in place, out 4 and in
    // 1 give 0xc2.
    x->bits = (u8)((x->bits & SPI_XFER_CS_TOGGLE) | (out & SPI_XFER_LINES_MASK) << SPI_XFER_OUT_LINES_SHIFT |
                   (in & SPI_XFER_LINES_MASK) << SPI_XFER_IN_LINES_SHIFT);
}

// Must run before the first spi_message_add_tail, and never on a message in flight, since it
// forgets the transfers, the callback and the resources.
inline void spi_message_init(spi_transaction *msg)
{
    *msg = spi_transaction{};
    // Clearing leaves null links, but an empty list head has to point to itself; list_add_tail
    // would otherwise follow a null pointer.
    INIT_LIST_HEAD(&msg->xfers);
    INIT_LIST_HEAD(&msg->res_list);
}
// Transfers run in the order added. The message only links x and does not copy it, so x and its
// buffers must live until the message completes.
inline void spi_message_add_tail(spi_transfer *x, spi_transaction *msg) { list_add_tail(&x->link, &msg->xfers); }

// The queue and its pump, for controller drivers. io_lock is held while
// run_message runs; the message may end later, from an interrupt, through
// spi_finalize_current_message.
void spi_finalize_current_transfer(spi_controller *ctlr);
void spi_finalize_current_message(spi_controller *ctlr);
spi_transaction *spi_get_next_queued_message(spi_controller *ctlr);
void spi_queue_flush(spi_controller *ctlr);
[[nodiscard]] int spi_controller_suspend(spi_controller *ctlr);
[[nodiscard]] int spi_controller_resume(spi_controller *ctlr);
// Every pre call needs its post call with the same transfer and the same irqs_off, because
// interrupt state may be carried from one to the other in the controller.
void spi_take_timestamp_pre(spi_controller *ctlr, spi_transfer *xfer, size_t progress, bool irqs_off);
void spi_take_timestamp_post(spi_controller *ctlr, spi_transfer *xfer, size_t progress, bool irqs_off);
void spi_statistics_add_transfer_stats(spi_stat_counters *stats, spi_transfer *xfer, spi_controller *ctlr);

// Used by registration: the pump's worker, started queue, and teardown.
[[nodiscard]] int spi_controller_init_queue(spi_controller *ctlr);
[[nodiscard]] int spi_queue_start(spi_controller *ctlr);
[[nodiscard]] int spi_queue_stop(spi_controller *ctlr);
[[nodiscard]] int spi_controller_destroy_queue(spi_controller *ctlr);
[[nodiscard]] int spi_queued_submit(spi_device *spi, spi_transaction *msg);
[[nodiscard]] int spi_run_message_default(spi_controller *ctlr, spi_transaction *msg);
void spi_pump(spi_controller *ctlr, bool in_worker);

// Per-message resources, released newest first when the message ends.
using spi_res_release_t = void (*)(spi_controller *ctlr, spi_transaction *msg, void *res);
// The caller owns the result until spi_res_add hands it to a message, which then releases it.
// spi_res_free is for a resource that was never added.
void *spi_res_alloc(spi_device *spi, spi_res_release_t release, size_t size, gfp_t gfp);
void spi_res_add(spi_transaction *msg, void *res);
void spi_res_free(void *res);
void spi_res_release(spi_controller *ctlr, spi_transaction *msg);

struct spi_replaced_set;
using spi_replaced_release_t = void (*)(spi_controller *ctlr, spi_transaction *msg, spi_replaced_set *rxfer);

struct spi_replaced_set {
    spi_replaced_release_t release;
    void *extradata;
    // The transfers taken out of the message wait here, so that they can be put back when the
    // message ends and its owner finds its own list again.
    list_head replaced_transfers;
    list_head *replaced_after;
    size_t inserted;
    // sizeof does not count this array, so an allocation must add inserted times
    // sizeof(spi_transfer), plus any extra data. The new transfers live inside this block and must
    // be off the message's list before it is freed.
    spi_transfer inserted_transfers[];
};

spi_replaced_set *spi_replace_transfers(spi_transaction *msg, spi_transfer *xfer_first, size_t remove,
                                        size_t insert, spi_replaced_release_t release,
                                        size_t extradata_size, gfp_t gfp);
// Each longer transfer becomes several that share its buffers at rising offsets: with maxsize
// 4096, one of 10000 bytes turns into 4096, 4096 and 1808.
[[nodiscard]] int spi_split_transfers_maxsize(spi_controller *ctlr, spi_transaction *msg, size_t maxsize,
                                              gfp_t gfp);

// Streaming maps of one transfer buffer, for controllers and memory ops.
[[nodiscard]] int spi_dma_map_buf(spi_controller *ctlr, device *dev, sg_table *sgt, void *buf, size_t len,
                                  int dir);
// Pass the device, table and direction that were used for the map.
void spi_dma_unmap_buf(spi_controller *ctlr, device *dev, sg_table *sgt, int dir);
