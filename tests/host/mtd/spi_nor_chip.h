// A NOR chip as a spi-mem controller's memory table sees it: every op is
// logged and answered from a small model that can report busy polls,
// stuck bits, errors, size cuts, passing time and an SFDP area.
#pragma once
#include <cstring>
#include <vector>
#include <morvu/errno.h>
#include <morvu/spi-mem.h>
#include "seam.h"

namespace spi_nor_test {

struct op_record {
    u8 opcode, cmd_width;
    u8 addr_bytes, addr_width;
    u64 addr;
    u8 dummy_bytes, dummy_width;
    u8 data_width;
    spi_mem_data_dir dir;
    u32 len;
    std::vector<u8> out;
};

// A NOR chip as the ops see it. Status reads report busy for busy_polls
// reads after each program, erase or status write.
struct nor_chip {
    std::vector<u8> mem = std::vector<u8>(1 << 20, 0xFF);
    u8 id[6] = {0xEF, 0x40, 0x18, 0x00, 0x00, 0x00};
    u8 sr = 0, cr = 0, sr2 = 0, fsr = 0x80, xsr = 0x80, bank = 0;
    u8 sr_stuck = 0; // status bits a write cannot change
    bool wel = false, four_byte = false;
    int busy = 0, busy_polls = 0;
    u32 ticks_per_poll = 0; // time that passes on each status read
    u32 max_data = 0;       // largest data phase the controller moves at once; 0: any
    bool cr_stuck = false, sr2_stuck = false; // writes of those registers are dropped
    int fail = 0;                             // every op's answer when set
    bool fit_nothing = false;                 // the controller cuts data phases to nothing
    std::vector<u8> sfdp; // the SFDP area; reads past it give 0xFF
    std::vector<op_record> ops;
    std::vector<std::pair<u64, size_t>> map_reads;

    u8 status_read()
    {
        seam_jiffies_advance(ticks_per_poll);
        if (busy > 0) {
            busy--;
            return u8(sr | 0x01);
        }
        return sr;
    }

    int run(const spi_mem_op *op)
    {
        op_record r{u8(op->cmd_code), op->cmd_width, op->addr_bytes, op->addr_width, op->addr_val,
                    op->dummy_bytes, op->dummy_width, op->data_width, op->data_dir, op->data_len, {}};
        auto *buf = static_cast<u8 *>(op->data_buf);
        if (op->data_dir == SPI_MEM_DATA_OUT)
            r.out.assign(buf, buf + op->data_len);
        ops.push_back(r);
        if (fail)
            return fail;
        auto in = [&](u8 v) {
            for (u32 i = 0; i < op->data_len; i++)
                buf[i] = i ? 0 : v;
        };
        const u32 a = u32(op->addr_val) & u32(mem.size() - 1);
        switch (op->cmd_code) {
        case 0x5A:
            for (u32 i = 0; i < op->data_len; i++)
                buf[i] = op->addr_val + i < sfdp.size() ? sfdp[op->addr_val + i] : 0xFF;
            break;
        case 0x9F:
            for (u32 i = 0; i < op->data_len && i < 6; i++)
                buf[i] = id[i];
            break;
        case 0x05:
            in(status_read());
            break;
        case 0x35:
            in(cr);
            break;
        case 0x3F:
            in(sr2);
            break;
        case 0x70:
            in(fsr);
            break;
        case 0xD7:
            in(xsr);
            break;
        case 0x06:
            wel = true;
            break;
        case 0x04:
            wel = false;
            break;
        case 0x30:
            sr &= u8(~0x60);
            break;
        case 0x50:
            fsr &= 0x80;
            break;
        case 0x01:
            if (wel) {
                sr = u8((buf[0] & ~sr_stuck) | (sr & sr_stuck));
                if (op->data_len > 1 && !cr_stuck)
                    cr = buf[1];
                busy = busy_polls;
            }
            wel = false;
            break;
        case 0x3E:
            if (wel && !sr2_stuck)
                sr2 = buf[0];
            wel = false;
            break;
        case 0x17:
            bank = buf[0];
            break;
        case 0xB7:
        case 0xE9:
            four_byte = op->cmd_code == 0xB7;
            break;
        case 0x03:
        case 0x0B:
        case 0x0C:
        case 0x13:
        case 0x6B:
        case 0xEB:
            for (u32 i = 0; i < op->data_len; i++)
                buf[i] = mem[(a + i) & (mem.size() - 1)];
            break;
        case 0x02:
        case 0x12:
        case 0x82:
        case 0xAD:
            if (wel)
                for (u32 i = 0; i < op->data_len; i++)
                    mem[(a & ~0xFFu) | ((a + i) & 0xFF)] &= buf[i];
            // Auto-address-increment programming keeps the latch until
            // write disable.
            if (op->cmd_code != 0xAD)
                wel = false;
            busy = busy_polls;
            break;
        case 0xC7:
            if (wel)
                memset(mem.data(), 0xFF, mem.size());
            wel = false;
            busy = busy_polls;
            break;
        case 0x20:
        case 0x21:
        case 0xD8:
        case 0xDC:
            if (wel) {
                const u32 span = (op->cmd_code == 0x20 || op->cmd_code == 0x21) ? 4096 : 65536;
                memset(&mem[a & ~(span - 1)], 0xFF, span);
            }
            wel = false;
            busy = busy_polls;
            break;
        default:
            return -ENOTSUPP;
        }
        return 0;
    }
};

inline nor_chip *chip;

inline int chip_run(spi_mem_dev *, const spi_mem_op *op) { return chip->run(op); }
inline int chip_fit(spi_mem_dev *, spi_mem_op *op)
{
    if (chip->fit_nothing) {
        op->data_len = 0;
        return 0;
    }
    if (chip->max_data && op->data_len > chip->max_data)
        op->data_len = chip->max_data;
    return 0;
}
inline ssize_t chip_map_read(spi_mem_map_desc *, u64 offs, size_t len, void *buf)
{
    chip->map_reads.emplace_back(offs, len);
    memcpy(buf, &chip->mem[offs], len);
    return ssize_t(len);
}

constexpr spi_mem_ctrl_ops chip_table = {
    .fit_op = chip_fit,
    .check_op = nullptr,
    .run_op = chip_run,
    .name_of = nullptr,
    .map_create = nullptr,
    .map_destroy = nullptr,
    .map_read = chip_map_read,
    .map_write = nullptr,
};

} // namespace spi_nor_test
