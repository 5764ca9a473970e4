// The I2C bus: adapters (bus controllers), clients (the chips on them) and
// their drivers; plain transfers, bus locking and recovery; SMBus
// transactions, native or built from I2C messages.
#pragma once
#include <morvu/types.h>
#include <morvu/device.h>
#include <morvu/completion.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/rtmutex.h>
#include <morvu/err.h>

struct i2c_adapter;
struct i2c_client;
struct irq_map_domain;
struct property_entry;
struct resource_node;
struct fwnode_handle;
struct gpio_desc;
struct module;
struct of_node;

// Message flags.
constexpr u16 I2C_M_RD = 0x0001;
constexpr u16 I2C_M_TEN = 0x0010;
constexpr u16 I2C_M_DMA_SAFE = 0x0200;
constexpr u16 I2C_M_RECV_LEN = 0x0400;

struct i2c_message {
    u16 address;
    u16 flags;
    u16 length;
    u8 *buffer;
};

// Client flags.
constexpr u16 I2C_CLIENT_PEC = 0x04;
constexpr u16 I2C_CLIENT_TEN = 0x10;
constexpr u16 I2C_CLIENT_TARGET = 0x20;
constexpr u16 I2C_CLIENT_HOST_NOTIFY = 0x40;
constexpr u16 I2C_CLIENT_WAKE = 0x80;
// Encoded-address offsets and the device-tree "reg" bits.
constexpr u16 I2C_ADDR_OFFSET_TEN_BIT = 0xa000;
constexpr u16 I2C_ADDR_OFFSET_TARGET = 0x1000;
constexpr u32 I2C_TEN_BIT_ADDRESS = 1u << 31;
constexpr u32 I2C_OWN_TARGET_ADDRESS = 1u << 30;

// Functionality bits.
constexpr u32 I2C_FUNC_I2C = 0x00000001;
constexpr u32 I2C_FUNC_SMBUS_PEC = 0x00000008;
constexpr u32 I2C_FUNC_SMBUS_BLOCK_PROC_CALL = 0x00008000;
constexpr u32 I2C_FUNC_SMBUS_QUICK = 0x00010000;
constexpr u32 I2C_FUNC_SMBUS_READ_BYTE = 0x00020000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE = 0x00040000;
constexpr u32 I2C_FUNC_SMBUS_READ_BYTE_DATA = 0x00080000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BYTE_DATA = 0x00100000;
constexpr u32 I2C_FUNC_SMBUS_READ_WORD_DATA = 0x00200000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_WORD_DATA = 0x00400000;
constexpr u32 I2C_FUNC_SMBUS_PROC_CALL = 0x00800000;
constexpr u32 I2C_FUNC_SMBUS_READ_BLOCK_DATA = 0x01000000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_BLOCK_DATA = 0x02000000;
constexpr u32 I2C_FUNC_SMBUS_READ_I2C_BLOCK = 0x04000000;
constexpr u32 I2C_FUNC_SMBUS_WRITE_I2C_BLOCK = 0x08000000;
constexpr u32 I2C_FUNC_SMBUS_HOST_NOTIFY = 0x10000000;

// SMBus directions and transaction numbers.
constexpr char I2C_SMBUS_WRITE = 0;
constexpr char I2C_SMBUS_READ = 1;
constexpr int I2C_SMBUS_QUICK = 0;
constexpr int I2C_SMBUS_BYTE = 1;
constexpr int I2C_SMBUS_BYTE_DATA = 2;
constexpr int I2C_SMBUS_WORD_DATA = 3;
constexpr int I2C_SMBUS_PROC_CALL = 4;
constexpr int I2C_SMBUS_BLOCK_DATA = 5;
constexpr int I2C_SMBUS_BLOCK_PROC_CALL = 7;
constexpr int I2C_SMBUS_I2C_BLOCK_DATA = 8;
constexpr int I2C_SMBUS_BLOCK_MAX = 32;

union smbus_payload {
    u8 byte;
    u16 word;
    u8 block[I2C_SMBUS_BLOCK_MAX + 2]; // count, data, room for a PEC byte
};

struct i2c_algorithm {
    int (*transfer)(i2c_adapter *adap, i2c_message *msgs, int num) = nullptr;
    int (*transfer_atomic)(i2c_adapter *adap, i2c_message *msgs, int num) = nullptr;
    int (*smbus_transfer)(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write,
                          u8 command, int size, smbus_payload *data) = nullptr;
    int (*smbus_transfer_atomic)(i2c_adapter *adap, u16 addr, unsigned short flags,
                                 char read_write, u8 command, int size,
                                 smbus_payload *data) = nullptr;
    u32 (*supported_functions)(i2c_adapter *adap) = nullptr;
};

// Scope flags of the lock operations.
constexpr unsigned int I2C_LOCK_ROOT_ADAPTER = 1;
constexpr unsigned int I2C_LOCK_SEGMENT = 2;

struct i2c_bus_lock_ops {
    void (*take_bus)(i2c_adapter *adap, unsigned int flags);
    int (*try_take_bus)(i2c_adapter *adap, unsigned int flags);
    void (*release_bus)(i2c_adapter *adap, unsigned int flags);
};

// Limit flags.
constexpr u64 I2C_AQ_COMB = 0x01;
constexpr u64 I2C_AQ_COMB_WRITE_FIRST = 0x02;
constexpr u64 I2C_AQ_COMB_READ_SECOND = 0x04;
constexpr u64 I2C_AQ_COMB_SAME_ADDR = 0x08;
constexpr u64 I2C_AQ_NO_ZERO_LEN_READ = 0x20;
constexpr u64 I2C_AQ_NO_ZERO_LEN_WRITE = 0x40;

struct i2c_adapter_limits {
    u64 flags;
    int max_messages;
    u16 max_write_length;
    u16 max_read_length;
    u16 max_first_length;
    u16 max_second_length;
};

struct i2c_recovery_ops {
    int (*recover)(i2c_adapter *adap) = nullptr;
    int (*get_scl)(i2c_adapter *adap) = nullptr;
    void (*set_scl)(i2c_adapter *adap, int val) = nullptr;
    int (*get_sda)(i2c_adapter *adap) = nullptr;
    void (*set_sda)(i2c_adapter *adap, int val) = nullptr;
    int (*bus_free)(i2c_adapter *adap) = nullptr;
    void (*before_recovery)(i2c_adapter *adap) = nullptr;
    void (*after_recovery)(i2c_adapter *adap) = nullptr;
    gpio_desc *scl_line = nullptr;
    gpio_desc *sda_line = nullptr;
    void *pin_control = nullptr;
    void *pin_state_normal = nullptr;
    void *pin_state_gpio = nullptr;
};

// Adapter class bit: class-based detection is on its way out here.
constexpr u32 I2C_CLASS_DEPRECATED = 1u << 8;
// lock_state_bits.
constexpr u32 I2C_ALF_IS_SUSPENDED = 0;
constexpr u32 I2C_ALF_SUSPEND_REPORTED = 1;

struct i2c_adapter {
    module *owner;
    u32 class_;
    const i2c_algorithm *algorithm;
    void *algorithm_data;
    const i2c_bus_lock_ops *bus_lock_ops;
    pi_mutex bus_mutex;
    pi_mutex mux_mutex;
    int timeout; // jiffies
    int retries;
    device dev;
    unsigned long lock_state_bits;
    int bus_number;
    char name[48];
    completion_event release_done;
    sleep_mutex userspace_clients_lock;
    list_head sysfs_clients;
    i2c_recovery_ops *recovery;
    const i2c_adapter_limits *limits;
    irq_map_domain *notify_irq_domain;
};

inline i2c_adapter *to_i2c_adapter(device *d) { return container_of(d, i2c_adapter, dev); }
inline void *i2c_get_adapdata(const i2c_adapter *adap) { return dev_get_drvdata(&adap->dev); }
inline void i2c_set_adapdata(i2c_adapter *adap, void *data) { dev_set_drvdata(&adap->dev, data); }

constexpr int I2C_NAME_SIZE = 20;

struct i2c_client {
    u16 flags;
    u16 address;
    char name[I2C_NAME_SIZE];
    i2c_adapter *adapter;
    device dev;
    int given_irq;
    int irq;
    list_head auto_link;
};

inline i2c_client *to_i2c_client(device *d) { return container_of(d, i2c_client, dev); }
inline void *i2c_get_clientdata(const i2c_client *c) { return dev_get_drvdata(&c->dev); }
inline void i2c_set_clientdata(i2c_client *c, void *data) { dev_set_drvdata(&c->dev, data); }

struct i2c_client_spec {
    char type[I2C_NAME_SIZE];
    u16 flags;
    u16 address;
    const char *device_name;
    void *board_data;
    of_node *dt_node;
    fwnode_handle *fw_node;
    const property_entry *properties;
    const resource_node *resources;
    int resource_count;
    int irq;
};

struct i2c_id_entry {
    char name[I2C_NAME_SIZE];
    unsigned long match_data;
};

// End of a scan list.
constexpr u16 I2C_CLIENT_END = 0xfffe;

struct i2c_client_driver {
    u32 class_ = 0;
    int (*probe_with_id)(i2c_client *client, const i2c_id_entry *id) = nullptr;
    int (*remove)(i2c_client *client) = nullptr;
    int (*probe)(i2c_client *client) = nullptr;
    void (*shutdown)(i2c_client *client) = nullptr;
    void (*alert)(i2c_client *client, int protocol, unsigned int data) = nullptr;
    int (*command)(i2c_client *client, unsigned int cmd, void *arg) = nullptr;
    device_driver base_driver;
    const i2c_id_entry *id_list = nullptr;
    int (*detect)(i2c_client *client, i2c_client_spec *spec) = nullptr;
    const u16 *scan_addresses = nullptr;
    list_head detected_clients = {nullptr, nullptr};
};

inline i2c_client_driver *to_i2c_driver(device_driver *d)
{
    return container_of(d, i2c_client_driver, base_driver);
}

struct i2c_bus_timing {
    u32 bus_freq_hz;
    u32 scl_rise_ns;
    u32 scl_fall_ns;
    u32 scl_int_delay_ns;
    u32 sda_fall_ns;
    u32 sda_hold_ns;
    u32 digital_filter_width_ns;
    u32 analog_filter_cutoff_freq_hz;
};

struct i2c_device_identity {
    u16 manufacturer_id;
    u16 part_id;
    u8 die_revision;
};

extern bus_type i2c_bus_type;
extern const device_kind i2c_adapter_type;
extern const device_kind i2c_client_type;
extern int __i2c_first_dynamic_bus_num;

// Adapters and clients.
[[nodiscard]] int i2c_add_adapter(i2c_adapter *adap);
[[nodiscard]] int i2c_add_numbered_adapter(i2c_adapter *adap);
void i2c_del_adapter(i2c_adapter *adap);
[[nodiscard]] int i2c_register_driver(module *owner, i2c_client_driver *driver);
inline int i2c_add_driver(i2c_client_driver *driver) { return i2c_register_driver(nullptr, driver); }
void i2c_del_driver(i2c_client_driver *driver);
i2c_client *i2c_new_client_device(i2c_adapter *adap, const i2c_client_spec *spec);
i2c_client *i2c_new_dummy_device(i2c_adapter *adap, u16 address);
i2c_client *devm_i2c_new_dummy_device(device *dev, i2c_adapter *adap, u16 address);
i2c_client *i2c_new_ancillary_device(i2c_client *client, const char *name, u16 default_address);
i2c_client *i2c_new_scanned_device(i2c_adapter *adap, i2c_client_spec *spec, const u16 *addr_list,
                                   int (*probe)(i2c_adapter *adap, u16 addr));
void i2c_unregister_device(i2c_client *client);
i2c_client *i2c_verify_client(device *dev);
i2c_adapter *i2c_verify_adapter(device *dev);
const i2c_id_entry *i2c_match_id(const i2c_id_entry *id, const i2c_client *client);
i2c_adapter *i2c_get_adapter(int nr);
void i2c_put_adapter(i2c_adapter *adap);
int i2c_for_each_dev(void *data, int (*fn)(device *dev, void *data));
void i2c_clients_command(i2c_adapter *adap, unsigned int cmd, void *arg);
unsigned int i2c_adapter_depth(i2c_adapter *adapter);
void i2c_parse_fw_timings(device *dev, i2c_bus_timing *t, bool use_defaults);
int i2c_handle_smbus_host_notify(i2c_adapter *adap, unsigned short addr);
int i2c_get_device_id(const i2c_client *client, i2c_device_identity *id);
int i2c_probe_func_quick_read(i2c_adapter *adap, u16 addr);
u16 i2c_encoded_address(const i2c_client *client);
int i2c_register_board_info(int busnum, const i2c_client_spec *info, unsigned int n);

// Transfers, locking and recovery.
int i2c_transfer(i2c_adapter *adap, i2c_message *msgs, int num);
int __i2c_transfer(i2c_adapter *adap, i2c_message *msgs, int num);
int i2c_transfer_buffer_flags(const i2c_client *client, u8 *buf, int count, u16 flags);
inline int i2c_master_recv(const i2c_client *client, u8 *buf, int count)
{
    return i2c_transfer_buffer_flags(client, buf, count, I2C_M_RD);
}
inline int i2c_master_send(const i2c_client *client, const u8 *buf, int count)
{
    return i2c_transfer_buffer_flags(client, const_cast<u8 *>(buf), count, 0);
}
u8 *i2c_get_dma_safe_msg_buf(i2c_message *msg, unsigned int threshold);
void i2c_put_dma_safe_msg_buf(u8 *buf, i2c_message *msg, bool xferred);
int i2c_recover_bus(i2c_adapter *adap);
int i2c_generic_scl_recovery(i2c_adapter *adap);
bool i2c_in_atomic_xfer_mode();
int i2c_transfer_trace_reg();
void i2c_transfer_trace_unreg();
inline void i2c_lock_bus(i2c_adapter *adap, unsigned int flags) { adap->bus_lock_ops->take_bus(adap, flags); }
inline int i2c_trylock_bus(i2c_adapter *adap, unsigned int flags)
{
    return adap->bus_lock_ops->try_take_bus(adap, flags);
}
inline void i2c_unlock_bus(i2c_adapter *adap, unsigned int flags) { adap->bus_lock_ops->release_bus(adap, flags); }
inline u32 i2c_get_functionality(i2c_adapter *adap) { return adap->algorithm->supported_functions(adap); }
inline bool i2c_check_functionality(i2c_adapter *adap, u32 func)
{
    return (i2c_get_functionality(adap) & func) == func;
}

// SMBus.
int i2c_smbus_xfer(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
                   int size, smbus_payload *data);
int __i2c_smbus_xfer(i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
                     int size, smbus_payload *data);
s32 i2c_smbus_read_byte(const i2c_client *client);
s32 i2c_smbus_write_byte(const i2c_client *client, u8 value);
s32 i2c_smbus_read_byte_data(const i2c_client *client, u8 command);
s32 i2c_smbus_write_byte_data(const i2c_client *client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(const i2c_client *client, u8 command);
s32 i2c_smbus_write_word_data(const i2c_client *client, u8 command, u16 value);
s32 i2c_smbus_read_block_data(const i2c_client *client, u8 command, u8 *values);
s32 i2c_smbus_write_block_data(const i2c_client *client, u8 command, u8 length, const u8 *values);
s32 i2c_smbus_read_i2c_block_data(const i2c_client *client, u8 command, u8 length, u8 *values);
s32 i2c_smbus_write_i2c_block_data(const i2c_client *client, u8 command, u8 length,
                                   const u8 *values);
s32 i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client *client, u8 command, u8 length,
                                              u8 *values);
i2c_client *i2c_new_smbus_alert_device(i2c_adapter *adapter, void *setup);
u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count);

// Device tree.
int of_i2c_get_board_info(device *dev, of_node *node, i2c_client_spec *info);
int of_i2c_setup_smbus_alert(i2c_adapter *adap);
void of_i2c_register_devices(i2c_adapter *adap);
const of_match_entry *i2c_of_match_device(const of_match_entry *matches, i2c_client *client);
i2c_client *of_find_i2c_device_by_node(of_node *node);
i2c_adapter *of_find_i2c_adapter_by_node(of_node *node);
i2c_adapter *of_get_i2c_adapter_by_node(of_node *node);

// Between the core's files.
int i2c_setup_recovery(i2c_adapter *adap);
int i2c_check_addr_validity(unsigned int addr, unsigned short flags);
