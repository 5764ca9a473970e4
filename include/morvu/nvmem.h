// Non-volatile memory: providers (flash partitions, EEPROMs, fuses) on the
// "nvmem" bus with their whole content in sysfs, and named cells of them
// that consumers get, read and write, optionally narrowed to a run of bits.
#pragma once
#include <morvu/types.h>
#include <morvu/device.h>
#include <morvu/list.h>
#include <morvu/refcount.h>
#include <morvu/sysfs.h>

// Connects owners of non-volatile storage with code that needs values out of it. An owner
// describes its device in nvmem_provider_config and hands that to nvmem_register, which yields an
// nvmem_provider carrying the access callbacks and the list head for its cells. Consumers either
// hold the provider and address it by byte offset, or get an nvmem_cell by name and leave the
// offsets to the cell. What a get call returns goes back through the matching put, with the devm
// calls paired among themselves.
struct module;
struct of_node;
struct gpio_desc;
struct notifier_entry;

enum nvmem_type : u32 { NVMEM_TYPE_UNKNOWN = 0, NVMEM_TYPE_EEPROM, NVMEM_TYPE_OTP, NVMEM_TYPE_BATTERY_BACKED };

// Both markers are negative, which keeps them apart from an id of zero or above; a field that may
// hold them has to stay signed.
constexpr s32 NVMEM_DEVID_NONE = -1;
constexpr s32 NVMEM_DEVID_AUTO = -2;

// Notifier events; the data is the provider or the cell.
constexpr unsigned long NVMEM_ADD = 1, NVMEM_REMOVE = 2, NVMEM_CELL_ADD = 3, NVMEM_CELL_REMOVE = 4;

using nvmem_reg_read_t = int (*)(void *priv, unsigned int offset, void *val, size_t bytes);
using nvmem_reg_write_t = int (*)(void *priv, unsigned int offset, void *val, size_t bytes);

// Describes a cell before it is tied to a provider; nvmem_cell_from_desc combines the two into an
// nvmem_cell. With bit_offset 3 and nbits 5 the run ends at bit 7 and fits one byte, while nbits 6
// would end at bit 8 and need two.
struct nvmem_cell_desc {
    const char *name;
    // Unsigned here but signed in nvmem_cell, so an offset or length must not exceed 0x7fffffff to
    // keep its value there.
    u32 offset;
    u32 bytes;
    u32 bit_offset;
    u32 nbits;
    of_node *np;
};

struct nvmem_provider_config {
    device *dev;
    const char *name;
    s32 id;
    module *owner;
    const nvmem_cell_desc *cells;
    s32 ncells;
    u32 type;
    bool read_only;
    bool root_only;
    bool ignore_wp;
    bool no_of_node;
    nvmem_reg_read_t reg_read;
    nvmem_reg_write_t reg_write;
    s32 size;
    s32 word_size;
    s32 stride;
    void *priv;
    bool compat;
    device *base_dev;
};

struct nvmem_provider;

// The list link is embedded, so a cell can sit on only one list at a time through it and must be
// unlinked before its memory goes.
struct nvmem_cell {
    const char *name;
    s32 offset;
    s32 bytes;
    s32 bit_offset;
    s32 nbits;
    of_node *np;
    nvmem_provider *nvmem;
    list_head node;
};

struct nvmem_provider {
    module *owner;
    // Embedded by value: the provider's memory must last until the last reference to this device
    // is dropped.
    device dev;
    s32 stride;
    s32 word_size;
    s32 id;
    refcount_t refs;
    u32 size;
    bool read_only;
    bool root_only;
    u32 flags;
    u32 type;
    bin_attribute eeprom_file;
    device *base_dev;
    list_head cells;
    nvmem_reg_read_t reg_read;
    nvmem_reg_write_t reg_write;
    gpio_desc *wp_line;
    void *priv;
};

constexpr u32 FLAG_COMPAT = 1u << 0;

// Linked through its own node, so the table has to stay in place from nvmem_add_cell_table until
// nvmem_del_cell_table.
struct nvmem_cell_table_rec {
    const char *nvmem_name;
    const nvmem_cell_desc *cells;
    size_t ncells;
    list_head node;
};

// Ties a consumer's pair of dev_id and con_id to the cell cell_name of the provider nvmem_name.
struct nvmem_cell_lookup_rec {
    const char *nvmem_name;
    const char *cell_name;
    const char *dev_id;
    const char *con_id;
    list_head node;
};

// Providers.
[[nodiscard]] nvmem_provider *nvmem_register(const nvmem_provider_config *config);
void nvmem_unregister(nvmem_provider *nvmem);
[[nodiscard]] nvmem_provider *devm_nvmem_register(device *dev, const nvmem_provider_config *config);
[[nodiscard]] int devm_nvmem_unregister(device *dev, nvmem_provider *nvmem);
[[nodiscard]] nvmem_provider *nvmem_device_get(device *dev, const char *name);
[[nodiscard]] nvmem_provider *of_nvmem_device_get(of_node *np, const char *name);
[[nodiscard]] nvmem_provider *nvmem_device_find(void *data, int (*match)(device *dev, const void *data));
void nvmem_device_put(nvmem_provider *nvmem);
[[nodiscard]] nvmem_provider *devm_nvmem_device_get(device *dev, const char *name);
void devm_nvmem_device_put(device *dev, nvmem_provider *nvmem);
int nvmem_device_read(nvmem_provider *nvmem, unsigned int offset, size_t bytes, void *buf);
int nvmem_device_write(nvmem_provider *nvmem, unsigned int offset, size_t bytes, void *buf);
void nvmem_add_cell_table(nvmem_cell_table_rec *table);
void nvmem_del_cell_table(nvmem_cell_table_rec *table);
int nvmem_register_notifier(notifier_entry *nb);
int nvmem_unregister_notifier(notifier_entry *nb);
const char *nvmem_dev_name(nvmem_provider *nvmem);
extern bus_type nvmem_bus_type;
int nvmem_init();

// Cells.
[[nodiscard]] nvmem_cell *nvmem_cell_get(device *dev, const char *id);
[[nodiscard]] nvmem_cell *of_nvmem_cell_get(of_node *np, const char *id);
void nvmem_cell_put(nvmem_cell *cell);
[[nodiscard]] nvmem_cell *devm_nvmem_cell_get(device *dev, const char *id);
void devm_nvmem_cell_put(device *dev, nvmem_cell *cell);
[[nodiscard]] void *nvmem_cell_read(nvmem_cell *cell, size_t *len);
int nvmem_cell_write(nvmem_cell *cell, const void *buf, size_t len);
int nvmem_cell_read_u8(device *dev, const char *cell_id, u8 *val);
int nvmem_cell_read_u16(device *dev, const char *cell_id, u16 *val);
int nvmem_cell_read_u32(device *dev, const char *cell_id, u32 *val);
int nvmem_cell_read_u64(device *dev, const char *cell_id, u64 *val);
// Works from a descriptor, so the caller needs no nvmem_cell first; the signed return type leaves
// room for both a length and a negative error.
ssize_t nvmem_device_cell_read(nvmem_provider *nvmem, const nvmem_cell_desc *info, void *buf);
int nvmem_device_cell_write(nvmem_provider *nvmem, const nvmem_cell_desc *info, void *buf);
// The entries carry their own list links: the array must outlive its registration, and removal
// needs the same array and count.
void nvmem_add_cell_lookups(nvmem_cell_lookup_rec *entries, size_t nentries);
void nvmem_del_cell_lookups(nvmem_cell_lookup_rec *entries, size_t nentries);

// Shared by the provider and cell halves.
int nvmem_cell_from_desc(nvmem_provider *nvmem, const nvmem_cell_desc *info, nvmem_cell *cell);
[[nodiscard]] nvmem_provider *nvmem_find_provider(const void *data, int (*match)(device *dev, const void *data));
void nvmem_release_provider(nvmem_provider *nvmem);
int nvmem_write_through(nvmem_provider *nvmem, unsigned int offset, void *val, size_t bytes);
nvmem_cell *nvmem_find_cell_by_node(nvmem_provider *nvmem, const of_node *np);
nvmem_cell *nvmem_find_cell_by_name(nvmem_provider *nvmem, const char *name);
