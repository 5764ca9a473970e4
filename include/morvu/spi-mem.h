// Memory-style SPI operations: a command, an optional address, dummy
// bytes and data, each phase on its own number of lines; run through the
// controller's memory table or as an ordinary message.
#pragma once
#include <morvu/spi.h>

enum spi_mem_data_dir : u32 {
    SPI_MEM_NO_DATA = 0,
    SPI_MEM_DATA_IN = 1,
    SPI_MEM_DATA_OUT = 2,
};

// Each phase has its own byte count, line count and double-rate bit, so a command on one line can
// be followed by data on four.
struct spi_mem_op {
    u8 cmd_bytes;
    u8 cmd_width;
    u8 cmd_dtr : 1;
    u16 cmd_code;
    u8 addr_bytes;
    u8 addr_width;
    u8 addr_dtr : 1;
    // addr_bytes says how much of this value is sent: with 3 address bytes only offsets below 16
    // MiB can be expressed.
    u64 addr_val;
    u8 dummy_bytes;
    u8 dummy_width;
    u8 dummy_dtr : 1;
    u8 data_width;
    u8 data_dtr : 1;
    spi_mem_data_dir data_dir;
    u32 data_len;
    // One pointer serves both directions, and data_dir tells whether the buffer is filled or sent.
    // A const op does not make these bytes const.
    void *data_buf;
};

struct spi_mem_dev {
    spi_device *spi;
    void *drvpriv;
    const char *name;
};

struct spi_mem_client_driver {
    spi_client_driver spidrv;
    int (*probe)(spi_mem_dev *mem);
    int (*remove)(spi_mem_dev *mem);
    void (*shutdown)(spi_mem_dev *mem);
};

// The template gives the form of the operation; offset and length bound the window of the memory
// that it maps.
struct spi_mem_map_info {
    spi_mem_op op_tmpl;
    u64 offset;
    u64 length;
};

struct spi_mem_map_desc {
    spi_mem_dev *mem;
    spi_mem_map_info info;
    bool nodirmap;
    void *priv;
};

// The controller's memory table. Every slot may be missing except run_op.
struct spi_mem_ctrl_ops {
    int (*fit_op)(spi_mem_dev *mem, spi_mem_op *op);
    bool (*check_op)(spi_mem_dev *mem, const spi_mem_op *op);
    int (*run_op)(spi_mem_dev *mem, const spi_mem_op *op);
    const char *(*name_of)(spi_mem_dev *mem);
    int (*map_create)(spi_mem_map_desc *desc);
    void (*map_destroy)(spi_mem_map_desc *desc);
    ssize_t (*map_read)(spi_mem_map_desc *desc, u64 offs, size_t len, void *buf);
    ssize_t (*map_write)(spi_mem_map_desc *desc, u64 offs, size_t len, const void *buf);
};

inline spi_mem_client_driver *to_spi_mem_drv(device_driver *drv)
{
    // Two steps outward: from the generic driver to the SPI driver, then to the record around it.
    // A null drv stays null only because spidrv is the first member, at offset 0; keep it there.
    return container_of(to_spi_driver(drv), spi_mem_client_driver, spidrv);
}

[[nodiscard]] int spi_mem_driver_register_with_owner(spi_mem_client_driver *memdrv, module *owner);
inline int spi_mem_driver_register(spi_mem_client_driver *memdrv)
{
    return spi_mem_driver_register_with_owner(memdrv, nullptr);
}
void spi_mem_driver_unregister(spi_mem_client_driver *memdrv);

const char *spi_mem_get_name(spi_mem_dev *mem);
[[nodiscard]] int spi_mem_op_sanity(const spi_mem_op *op);
bool spi_mem_supports_op(spi_mem_dev *mem, const spi_mem_op *op);
bool spi_mem_default_supports_op(spi_mem_dev *mem, const spi_mem_op *op);
// Takes a writable op because data_len may come back smaller. A caller moving a large block
// therefore has to loop, advancing address and buffer by the adjusted length each time.
[[nodiscard]] int spi_mem_adjust_op_size(spi_mem_dev *mem, spi_mem_op *op);
[[nodiscard]] int spi_mem_exec_op(spi_mem_dev *mem, const spi_mem_op *op);

spi_mem_map_desc *spi_mem_dirmap_create(spi_mem_dev *mem, const spi_mem_map_info *info);
spi_mem_map_desc *devm_spi_mem_dirmap_create(device *dev, spi_mem_dev *mem, const spi_mem_map_info *info);
void spi_mem_dirmap_destroy(spi_mem_map_desc *desc);
void devm_spi_mem_dirmap_destroy(device *dev, spi_mem_map_desc *desc);
// The result is signed so that it can carry a negative error as well as a byte count. Compare it
// with len, since a short transfer is not an error.
ssize_t spi_mem_dirmap_read(spi_mem_map_desc *desc, u64 offs, size_t len, void *buf);
ssize_t spi_mem_dirmap_write(spi_mem_map_desc *desc, u64 offs, size_t len, const void *buf);

// A successful map must be undone with the same op and table, once the controller has finished
// with the data.
[[nodiscard]] int spi_controller_dma_map_mem_op_data(spi_controller *ctlr, const spi_mem_op *op, sg_table *sgt);
void spi_controller_dma_unmap_mem_op_data(spi_controller *ctlr, const spi_mem_op *op, sg_table *sgt);
