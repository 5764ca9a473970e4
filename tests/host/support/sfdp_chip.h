// A SPI-NOR chip's SFDP area behind the host-controller read hook: reads
// with 0x5A come from the area (refused past its end), any other opcode is
// a sector-map selector read answered from a table of registers.
#pragma once
#include <cstring>
#include <map>
#include <vector>
#include "host_names.h"
#include <morvu/errno.h>
#include <morvu/mtd/spi-nor.h>

struct sfdp_chip {
    struct selector_read {
        u8 opcode, addr_width, dummy;
        u32 addr;
    };
    std::vector<u8> area;
    std::map<u32, u8> registers; // opcode << 24 | address
    std::vector<selector_read> selector_reads;
    bool bad_sfdp_read = false; // a 0x5A read not sent as 3 address bytes and 8 dummy cycles
    bool past_area = false;

    static ssize_t read(spi_nor_device *nor, loff_t from, size_t len, u8 *buf)
    {
        auto *chip = static_cast<sfdp_chip *>(nor->priv);
        if (nor->read_opcode == sfdp_read_opcode) {
            if (nor->addr_width != 3 || nor->read_dummy != 8)
                chip->bad_sfdp_read = true;
            if (u64(from) >= chip->area.size()) {
                chip->past_area = true;
                return -EIO;
            }
            // Like a controller with a small FIFO: at most 64 bytes a chunk.
            size_t n = len < 64 ? len : 64;
            if (from + n > chip->area.size())
                n = chip->area.size() - size_t(from);
            memcpy(buf, chip->area.data() + from, n);
            return ssize_t(n);
        }
        chip->selector_reads.push_back({nor->read_opcode, nor->addr_width, nor->read_dummy, u32(from)});
        auto it = chip->registers.find(u32(nor->read_opcode) << 24 | u32(from));
        buf[0] = it == chip->registers.end() ? 0 : it->second;
        return 1;
    }

    static constexpr spi_nor_host_ops ops = {
        .prepare = nullptr,
        .unprepare = nullptr,
        .read_reg = nullptr,
        .write_reg = nullptr,
        .read = read,
        .write = nullptr,
        .erase = nullptr,
    };

    void attach(spi_nor_device *nor)
    {
        nor->host_ops = &ops;
        nor->priv = this;
    }
};
