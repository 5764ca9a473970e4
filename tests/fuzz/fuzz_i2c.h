// The device model and the I2C core as the I2C fuzz targets need them, and
// one adapter whose transfers answer reads from the fuzzer's bytes.
#pragma once
#include <cstring>
#include "host_names.h"
#include <morvu/i2c.h>
#include <morvu/string.h>
#include <morvu/device.h>
#include <morvu/kernfs.h>
#include <morvu/radix-tree.h>
#include <morvu/fs_internal.h>

int i2c_core_start();

namespace fuzz_i2c {

inline const u8 *reply;
inline size_t reply_left;
inline int short_by; // messages left undone by the next transfer

inline u8 next_byte()
{
    if (!reply_left)
        return 0xff;
    reply_left--;
    return *reply++;
}

inline int transfer(i2c_adapter *, i2c_message *msgs, int num)
{
    for (int i = 0; i < num; i++) {
        i2c_message *m = &msgs[i];
        if (!(m->flags & I2C_M_RD))
            continue;
        int len = m->length;
        for (int j = 0; j < len; j++) {
            m->buffer[j] = next_byte();
            // As a controller does: a count above the block maximum ends
            // the read; otherwise the message grows by it.
            if (j == 0 && (m->flags & I2C_M_RECV_LEN)) {
                if (m->buffer[0] > I2C_SMBUS_BLOCK_MAX)
                    break;
                len += m->buffer[0];
                m->length = (u16)len;
            }
        }
    }
    return num - short_by;
}

inline u32 functionality(i2c_adapter *) { return I2C_FUNC_I2C | 0x0fff0000 | I2C_FUNC_SMBUS_PEC; }

inline i2c_algorithm algo = {.transfer = transfer, .supported_functions = functionality};
inline i2c_adapter adapter;

inline i2c_adapter *start()
{
    static bool started;
    if (started)
        return &adapter;
    started = true;
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    device_model_start();
    if (i2c_core_start())
        __builtin_trap();
    adapter.algorithm = &algo;
    adapter.bus_number = -1;
    strcpy(adapter.name, "fuzz");
    if (i2c_add_adapter(&adapter))
        __builtin_trap();
    return &adapter;
}

} // namespace fuzz_i2c
