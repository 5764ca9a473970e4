// Memory-style operations on SPI devices: checks against the wiring and the
// controller, fitting the data phase to one message, execution through the
// controller's table or as a message of up to four transfers, and windows
// of a flash read or written by offset.
#include <morvu/spi-mem.h>
#include <morvu/devres.h>
#include <morvu/dma-mapping.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/bug.h>

#ifndef ENOTSUPP
#define ENOTSUPP 524
#endif

namespace {

bool width_ok(u8 width) { return width <= 8 && (width & (width - 1)) == 0; }

int width_allowed(spi_device *spi, u8 width, bool out)
{
    u32 mode = spi->mode;
    u32 dual = out ? SPIM_TX_DUAL : SPIM_RX_DUAL;
    u32 quad = out ? SPIM_TX_QUAD : SPIM_RX_QUAD;
    u32 octal = out ? SPIM_TX_OCTAL : SPIM_RX_OCTAL;
    switch (width) {
    case 1:
        return 0;
    case 2:
        return mode & (dual | quad | octal) ? 0 : -ENOTSUPP;
    case 4:
        return mode & (quad | octal) ? 0 : -ENOTSUPP;
    case 8:
        return mode & octal ? 0 : -ENOTSUPP;
    default:
        return -ENOTSUPP;
    }
}

bool uses_table(spi_controller *ctlr) { return ctlr->mem_table != nullptr; }

// The queue runs once first so that no queued message overlaps the
// controller's own memory path.
void direct_lock(spi_controller *ctlr)
{
    spi_queue_flush(ctlr);
    mutex_lock(&ctlr->bus_lock);
    mutex_lock(&ctlr->io_lock);
}

void direct_unlock(spi_controller *ctlr)
{
    mutex_unlock(&ctlr->io_lock);
    mutex_unlock(&ctlr->bus_lock);
}

} // namespace

int spi_mem_op_sanity(const spi_mem_op *op)
{
    if (!op->cmd_width || !op->cmd_bytes)
        return -EINVAL;
    if ((op->addr_bytes && !op->addr_width) || (op->dummy_bytes && !op->dummy_width) ||
        (op->data_len && !op->data_width))
        return -EINVAL;
    if (!width_ok(op->cmd_width) || !width_ok(op->addr_width) || !width_ok(op->dummy_width) ||
        !width_ok(op->data_width))
        return -EINVAL;
    return 0;
}

bool spi_mem_default_supports_op(spi_mem_dev *mem, const spi_mem_op *op)
{
    spi_device *spi = mem->spi;
    if (width_allowed(spi, op->cmd_width, true))
        return false;
    if (op->addr_bytes && width_allowed(spi, op->addr_width, true))
        return false;
    if (op->dummy_bytes && width_allowed(spi, op->dummy_width, true))
        return false;
    if (op->data_dir != SPI_MEM_NO_DATA && width_allowed(spi, op->data_width, op->data_dir == SPI_MEM_DATA_OUT))
        return false;
    if (op->cmd_dtr || op->addr_dtr || op->dummy_dtr || op->data_dtr)
        return false;
    return op->cmd_bytes == 1;
}

bool spi_mem_supports_op(spi_mem_dev *mem, const spi_mem_op *op)
{
    if (spi_mem_op_sanity(op))
        return false;
    const spi_mem_ctrl_ops *t = mem->spi->ctlr->mem_table;
    if (t && t->check_op)
        return t->check_op(mem, op);
    return spi_mem_default_supports_op(mem, op);
}

int spi_mem_adjust_op_size(spi_mem_dev *mem, spi_mem_op *op)
{
    spi_controller *ctlr = mem->spi->ctlr;
    const spi_mem_ctrl_ops *t = ctlr->mem_table;
    if (t && t->fit_op)
        return t->fit_op(mem, op);
    if (t && t->run_op)
        return 0;

    size_t head = (size_t)op->cmd_bytes + op->addr_bytes + op->dummy_bytes;
    size_t max_xfer = ctlr->max_transfer_len ? ctlr->max_transfer_len(mem->spi) : SIZE_MAX;
    size_t max_msg = ctlr->max_message_len ? ctlr->max_message_len(mem->spi) : SIZE_MAX;
    size_t limit = max_xfer < max_msg ? max_xfer : max_msg;
    if (head > limit)
        return -EINVAL;
    size_t len = op->data_len;
    if (len > limit)
        len = limit;
    if (len > max_msg - head)
        len = max_msg - head;
    if (!len)
        return -EINVAL;
    op->data_len = (u32)len;
    return 0;
}

int spi_mem_exec_op(spi_mem_dev *mem, const spi_mem_op *op)
{
    int ret = spi_mem_op_sanity(op);
    if (ret)
        return ret;
    if (!spi_mem_supports_op(mem, op))
        return -ENOTSUPP;

    spi_device *spi = mem->spi;
    spi_controller *ctlr = spi->ctlr;
    if (uses_table(ctlr) && !spi->cs_gpio_desc) {
        direct_lock(ctlr);
        ret = ctlr->mem_table->run_op(mem, op);
        direct_unlock(ctlr);
        if (ret != -ENOTSUPP)
            return ret;
    }

    size_t head_len = (size_t)op->cmd_bytes + op->addr_bytes + op->dummy_bytes;
    auto *head = static_cast<u8 *>(kzalloc(head_len, GFP_KERNEL | GFP_DMA));
    if (!head)
        return -ENOMEM;

    spi_transaction msg;
    spi_message_init(&msg);
    spi_transfer x[4]{};
    int n = 0;
    head[0] = (u8)op->cmd_code;
    x[n].out_buf = head;
    x[n].length = op->cmd_bytes;
    spi_xfer_set_lines(&x[n], op->cmd_width, 0);
    spi_message_add_tail(&x[n++], &msg);

    if (op->addr_bytes) {
        for (int i = 0; i < op->addr_bytes; i++) {
            int shift = 8 * (op->addr_bytes - i - 1);
            head[1 + i] = shift < 64 ? (u8)(op->addr_val >> shift) : 0;
        }
        x[n].out_buf = head + 1;
        x[n].length = op->addr_bytes;
        spi_xfer_set_lines(&x[n], op->addr_width, 0);
        spi_message_add_tail(&x[n++], &msg);
    }
    if (op->dummy_bytes) {
        memset(head + 1 + op->addr_bytes, 0xff, op->dummy_bytes);
        x[n].out_buf = head + 1 + op->addr_bytes;
        x[n].length = op->dummy_bytes;
        spi_xfer_set_lines(&x[n], op->dummy_width, 0);
        spi_message_add_tail(&x[n++], &msg);
    }
    if (op->data_len) {
        x[n].length = op->data_len;
        if (op->data_dir == SPI_MEM_DATA_IN) {
            x[n].in_buf = static_cast<u8 *>(op->data_buf);
            spi_xfer_set_lines(&x[n], 0, op->data_width);
        } else {
            x[n].out_buf = static_cast<const u8 *>(op->data_buf);
            spi_xfer_set_lines(&x[n], op->data_width, 0);
        }
        spi_message_add_tail(&x[n++], &msg);
    }
    // The command counts one byte: only its low byte goes out.
    u32 expected = 1u + op->addr_bytes + op->dummy_bytes + op->data_len;

    ret = spi_sync(spi, &msg);
    kfree(head);
    if (ret)
        return ret;
    return msg.done_len == expected ? 0 : -EIO;
}

const char *spi_mem_get_name(spi_mem_dev *mem) { return mem->name; }

// ---- Direct mappings ----

spi_mem_map_desc *spi_mem_dirmap_create(spi_mem_dev *mem, const spi_mem_map_info *info)
{
    if (!info->op_tmpl.addr_bytes || info->op_tmpl.addr_bytes > 8 || info->op_tmpl.data_dir == SPI_MEM_NO_DATA)
        return ERR_PTR<spi_mem_map_desc>(-EINVAL);
    auto *desc = static_cast<spi_mem_map_desc *>(kzalloc(sizeof(spi_mem_map_desc), GFP_KERNEL));
    if (!desc)
        return ERR_PTR<spi_mem_map_desc>(-ENOMEM);
    desc->mem = mem;
    desc->info = *info;
    const spi_mem_ctrl_ops *t = mem->spi->ctlr->mem_table;
    if (t && t->map_create && !t->map_create(desc))
        return desc;
    desc->nodirmap = true;
    if (!spi_mem_supports_op(mem, &desc->info.op_tmpl)) {
        kfree(desc);
        return ERR_PTR<spi_mem_map_desc>(-ENOTSUPP);
    }
    return desc;
}

void spi_mem_dirmap_destroy(spi_mem_map_desc *desc)
{
    const spi_mem_ctrl_ops *t = desc->mem->spi->ctlr->mem_table;
    if (!desc->nodirmap && t && t->map_destroy)
        t->map_destroy(desc);
    kfree(desc);
}

namespace {

void devm_dirmap_release(device *, void *res)
{
    spi_mem_dirmap_destroy(*static_cast<spi_mem_map_desc **>(res));
}

int devm_dirmap_match(device *, void *res, void *data)
{
    auto **ptr = static_cast<spi_mem_map_desc **>(res);
    if (WARN_ON(!ptr || !*ptr))
        return 0;
    return *ptr == data;
}

// One operation from the template; the caller loops over the range.
ssize_t map_fallback(spi_mem_map_desc *desc, u64 offs, size_t len, void *buf)
{
    spi_mem_op op = desc->info.op_tmpl;
    op.addr_val = desc->info.offset + offs;
    op.data_len = len > 0xffffffffu ? 0xffffffffu : (u32)len;
    op.data_buf = buf;
    int ret = spi_mem_adjust_op_size(desc->mem, &op);
    if (ret)
        return ret;
    ret = spi_mem_exec_op(desc->mem, &op);
    if (ret)
        return ret;
    return op.data_len;
}

ssize_t dirmap_io(spi_mem_map_desc *desc, u64 offs, size_t len, void *buf, bool write)
{
    if (desc->info.op_tmpl.data_dir != (write ? SPI_MEM_DATA_OUT : SPI_MEM_DATA_IN))
        return -EINVAL;
    if (!len)
        return 0;
    if (desc->nodirmap)
        return map_fallback(desc, offs, len, buf);
    spi_controller *ctlr = desc->mem->spi->ctlr;
    const spi_mem_ctrl_ops *t = ctlr->mem_table;
    if (write ? !t->map_write : !t->map_read)
        return -ENOTSUPP;
    direct_lock(ctlr);
    ssize_t ret = write ? t->map_write(desc, offs, len, buf) : t->map_read(desc, offs, len, buf);
    direct_unlock(ctlr);
    return ret;
}

} // namespace

spi_mem_map_desc *devm_spi_mem_dirmap_create(device *dev, spi_mem_dev *mem, const spi_mem_map_info *info)
{
    auto **ptr = static_cast<spi_mem_map_desc **>(
        devres_alloc(devm_dirmap_release, sizeof(spi_mem_map_desc *), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<spi_mem_map_desc>(-ENOMEM);
    spi_mem_map_desc *desc = spi_mem_dirmap_create(mem, info);
    if (IS_ERR(desc)) {
        devres_free(ptr);
        return desc;
    }
    *ptr = desc;
    devres_add(dev, ptr);
    return desc;
}

void devm_spi_mem_dirmap_destroy(device *dev, spi_mem_map_desc *desc)
{
    WARN_ON(devres_release(dev, devm_dirmap_release, devm_dirmap_match, desc));
}

ssize_t spi_mem_dirmap_read(spi_mem_map_desc *desc, u64 offs, size_t len, void *buf)
{
    return dirmap_io(desc, offs, len, buf, false);
}

ssize_t spi_mem_dirmap_write(spi_mem_map_desc *desc, u64 offs, size_t len, const void *buf)
{
    return dirmap_io(desc, offs, len, const_cast<void *>(buf), true);
}

// ---- DMA maps of a data phase ----

namespace {

device *mem_op_dev(spi_controller *ctlr, const spi_mem_op *op)
{
    if (op->data_dir == SPI_MEM_DATA_OUT && ctlr->dma_tx_chan)
        return ctlr->dma_tx_chan->dev;
    if (op->data_dir == SPI_MEM_DATA_IN && ctlr->dma_rx_chan)
        return ctlr->dma_rx_chan->dev;
    return ctlr->dev.parent;
}

} // namespace

int spi_controller_dma_map_mem_op_data(spi_controller *ctlr, const spi_mem_op *op, sg_table *sgt)
{
    if (!op->data_len)
        return -EINVAL;
    device *dev = mem_op_dev(ctlr, op);
    if (!dev)
        return -EINVAL;
    return spi_dma_map_buf(ctlr, dev, sgt, op->data_buf, op->data_len,
                           op->data_dir == SPI_MEM_DATA_IN ? DMA_DIR_FROM_DEVICE : DMA_DIR_TO_DEVICE);
}

void spi_controller_dma_unmap_mem_op_data(spi_controller *ctlr, const spi_mem_op *op, sg_table *sgt)
{
    if (!op->data_len)
        return;
    device *dev = mem_op_dev(ctlr, op);
    if (!dev)
        return;
    spi_dma_unmap_buf(ctlr, dev, sgt, op->data_dir == SPI_MEM_DATA_IN ? DMA_DIR_FROM_DEVICE : DMA_DIR_TO_DEVICE);
}

// ---- Drivers ----

namespace {

int spi_mem_bus_probe(spi_device *spi)
{
    auto *memdrv = to_spi_mem_drv(spi->dev.driver);
    auto *mem = static_cast<spi_mem_dev *>(devm_kzalloc(&spi->dev, sizeof(spi_mem_dev), GFP_KERNEL));
    if (!mem)
        return -ENOMEM;
    mem->spi = spi;
    const spi_mem_ctrl_ops *t = spi->ctlr->mem_table;
    mem->name = t && t->name_of ? t->name_of(mem) : dev_name(&spi->dev);
    if (IS_ERR(mem->name))
        return (int)PTR_ERR(mem->name);
    if (!mem->name)
        return 0;
    dev_set_drvdata(&spi->dev, mem);
    return memdrv->probe ? memdrv->probe(mem) : 0;
}

void spi_mem_bus_remove(spi_device *spi)
{
    auto *memdrv = to_spi_mem_drv(spi->dev.driver);
    auto *mem = static_cast<spi_mem_dev *>(dev_get_drvdata(&spi->dev));
    if (memdrv->remove && mem)
        (void)memdrv->remove(mem);
}

void spi_mem_bus_shutdown(spi_device *spi)
{
    auto *memdrv = to_spi_mem_drv(spi->dev.driver);
    auto *mem = static_cast<spi_mem_dev *>(dev_get_drvdata(&spi->dev));
    if (memdrv->shutdown && mem)
        memdrv->shutdown(mem);
}

} // namespace

int spi_mem_driver_register_with_owner(spi_mem_client_driver *memdrv, module *owner)
{
    memdrv->spidrv.probe = spi_mem_bus_probe;
    memdrv->spidrv.remove = spi_mem_bus_remove;
    memdrv->spidrv.shutdown = spi_mem_bus_shutdown;
    return __spi_register_driver(owner, &memdrv->spidrv);
}

void spi_mem_driver_unregister(spi_mem_client_driver *memdrv)
{
    if (memdrv)
        spi_unregister_driver(&memdrv->spidrv);
}
