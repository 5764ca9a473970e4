// A QUICC Engine register block for the host tests: 1 MB of big-endian
// storage at QE_BASE behind the seam's register accessors, a command
// register whose busy flag clears after a set number of polls (or never),
// capture of the instruction-RAM upload, and firmware images built in the
// layout the upload reads.
#pragma once
#include <cstring>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <asm/io.h>
#include <morvu/string.h>
#include <morvu/types.h>

namespace qemodel {

constexpr phys_addr_t QE_BASE = 0xe0100000;
constexpr u32 QE_SIZE = 0x100000;
constexpr u32 MURAM_OFF = 0x10000;

struct iram_write {
    u32 reg; // 0x000 address, 0x004 data, 0x00c ready
    u32 value;
};

struct model {
    std::vector<u8> mem = std::vector<u8>(QE_SIZE);
    int busy_polls = 0; // reads of the command register until the flag clears; -1 never
    int cecr_reads = 0;
    long long now_ns = 1000000;
    std::vector<iram_write> iram;
    std::vector<u32> commands; // command words written, with the data register before each
    std::vector<u32> command_data;
    std::vector<std::pair<u32, u32>> writes; // every 32-bit write: offset, value

    bool inside(phys_addr_t a, unsigned int n) const { return a >= QE_BASE && a - QE_BASE + n <= QE_SIZE; }
    u32 get32(u32 off) const
    {
        return (u32)mem[off] << 24 | (u32)mem[off + 1] << 16 | (u32)mem[off + 2] << 8 | mem[off + 3];
    }
    void put32(u32 off, u32 v)
    {
        mem[off] = (u8)(v >> 24);
        mem[off + 1] = (u8)(v >> 16);
        mem[off + 2] = (u8)(v >> 8);
        mem[off + 3] = (u8)v;
    }
    u16 get16(u32 off) const { return (u16)(mem[off] << 8 | mem[off + 1]); }
    void put16(u32 off, u16 v)
    {
        mem[off] = (u8)(v >> 8);
        mem[off + 1] = (u8)v;
    }
};

inline model *&current()
{
    static model *m;
    return m;
}

inline u32 rd32(phys_addr_t a)
{
    model &m = *current();
    if (!m.inside(a, 4))
        return 0;
    u32 off = a - QE_BASE;
    if (off == 0x100) {
        // Each poll takes a microsecond of the monotonic clock.
        m.now_ns += 1000;
        seam_ktime_set(m.now_ns);
        m.cecr_reads++;
        if (m.busy_polls >= 0 && m.cecr_reads >= m.busy_polls)
            m.put32(off, m.get32(off) & ~0x00010000u);
    }
    return m.get32(off);
}

inline void wr32(phys_addr_t a, u32 v)
{
    model &m = *current();
    if (!m.inside(a, 4))
        return;
    u32 off = a - QE_BASE;
    m.writes.push_back({off, v});
    if (off == 0x000 || off == 0x004 || off == 0x00c)
        m.iram.push_back({off, v});
    if (off == 0x100) {
        m.commands.push_back(v);
        m.command_data.push_back(m.get32(0x108));
        m.cecr_reads = 0;
        if (m.busy_polls == 0)
            v &= ~0x00010000u;
    }
    m.put32(off, v);
}

inline u8 rd8(phys_addr_t a)
{
    model &m = *current();
    return m.inside(a, 1) ? m.mem[a - QE_BASE] : 0;
}
inline void wr8(phys_addr_t a, u8 v)
{
    model &m = *current();
    if (m.inside(a, 1))
        m.mem[a - QE_BASE] = v;
}
inline u16 rd16(phys_addr_t a)
{
    model &m = *current();
    return m.inside(a, 2) ? m.get16(a - QE_BASE) : 0;
}
inline void wr16(phys_addr_t a, u16 v)
{
    model &m = *current();
    if (m.inside(a, 2))
        m.put16(a - QE_BASE, v);
}

inline seam_mmio_model mmio = {rd32, wr32, rd8, wr8, rd16, wr16};

// CRC-32 as the image carries it: reflected 0xEDB88320, start 0, no final
// inversion; bit by bit, independent of the kernel's tables.
inline u32 image_crc(const u8 *p, size_t n)
{
    u32 crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
    }
    return crc;
}

struct microcode {
    std::string id;
    u32 traps[16] = {};
    u32 eccr = 0;
    u32 iram_offset = 0;
    std::vector<u32> code;
    bool code_offset_zero = false; // words counted in the length, none uploaded
    u8 major = 0, minor = 0, revision = 0;
};

struct firmware {
    std::string id = "test-fw";
    u8 split = 0;
    u16 model = 0;
    u8 major = 0, minor = 0;
    u64 extended_modes = 0;
    u32 vtraps[8] = {};
    std::vector<microcode> ucode;

    std::vector<u8> build() const
    {
        size_t count = ucode.size();
        size_t words = 0;
        for (auto &u : ucode)
            words += u.code.size();
        size_t calc = 0x7c + 120 * count + 4 * words;
        std::vector<u8> b(calc + 4);
        auto be32 = [&](size_t off, u32 v) {
            b[off] = (u8)(v >> 24);
            b[off + 1] = (u8)(v >> 16);
            b[off + 2] = (u8)(v >> 8);
            b[off + 3] = (u8)v;
        };
        be32(0, (u32)(calc + 4));
        b[4] = 'Q';
        b[5] = 'E';
        b[6] = 'F';
        b[7] = 1;
        memcpy(&b[0x08], id.c_str(), id.size() < 61 ? id.size() : 61);
        b[0x46] = split;
        b[0x47] = (u8)count;
        b[0x48] = (u8)(model >> 8);
        b[0x49] = (u8)model;
        b[0x4a] = major;
        b[0x4b] = minor;
        be32(0x50, (u32)(extended_modes >> 32));
        be32(0x54, (u32)extended_modes);
        for (int i = 0; i < 8; i++)
            be32(0x58 + 4 * i, vtraps[i]);
        size_t code_at = 0x7c + 120 * count;
        for (size_t i = 0; i < count; i++) {
            const microcode &u = ucode[i];
            size_t d = 0x7c + 120 * i;
            memcpy(&b[d], u.id.c_str(), u.id.size() < 31 ? u.id.size() : 31);
            for (int j = 0; j < 16; j++)
                be32(d + 0x20 + 4 * j, u.traps[j]);
            be32(d + 0x60, u.eccr);
            be32(d + 0x64, u.iram_offset);
            be32(d + 0x68, (u32)u.code.size());
            be32(d + 0x6c, u.code_offset_zero ? 0 : (u32)code_at);
            b[d + 0x70] = u.major;
            b[d + 0x71] = u.minor;
            b[d + 0x72] = u.revision;
            for (u32 w : u.code) {
                be32(code_at, w);
                code_at += 4;
            }
        }
        seal(b);
        return b;
    }
    // Rewrites the CRC after a change to the image.
    static void seal(std::vector<u8> &b)
    {
        size_t calc = b.size() - 4;
        u32 crc = image_crc(b.data(), calc);
        b[calc] = (u8)(crc >> 24);
        b[calc + 1] = (u8)(crc >> 16);
        b[calc + 2] = (u8)(crc >> 8);
        b[calc + 3] = (u8)crc;
    }
};

} // namespace qemodel
