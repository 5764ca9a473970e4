// A register-level AR8xxx switch behind a fake MDIO bus: a 0x40000-byte
// register file reached only through the page (PHY 0x18) and half-register
// (PHY 0x10..0x17) protocol, with torn writes recorded, busy bits that
// clear after a set number of reads (or never), an address table the walk
// pages through, counter blocks latched by a capture, and the port PHYs at
// addresses 0..4 with self-clearing reset, debug and MMD registers.
#pragma once
#include <map>
#include <string>
#include <vector>
#include <morvu/mdio.h>
#include <morvu/mii.h>
#include <morvu/errno.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

// Bus traffic enters through read and write, which route it by address to a port PHY, the page
// register or half of a switch register. A completed pair of half writes goes to complete_write,
// which logs it and plays the command's effect; full_read logs reads and counts down busy bits.
// Tests use reg() to look at or preset a register without touching logs or counters. The bus keeps
// a pointer to the object, so it must stay at one address while the bus is in use.
struct ar8x_model {
    struct arl_entry {
        u8 mac[6];
        u8 ports;
    };
    struct vlan_load {
        u32 func; // the function word written
        u32 data; // the data word at that moment
    };

    mii_bus *bus = nullptr;
    u8 version = 0x12, revision = 1;
    bool lo_first = true; // the order the chip expects
    std::vector<u32> regs = std::vector<u32>(0x40000 / 4);
    u32 page = 0;
    // Counts broken half-write sequences: the wrong half first, a page change between halves, or a
    // second half that does not match the first.
    int torn = 0;
    // Reads of a busy register before its bit clears; -1: never.
    std::map<u32, int> busy_reads;
    // Reads still to go for a command in progress, loaded from busy_reads by arm_busy.
    std::map<u32, int> busy_left;
    std::vector<arl_entry> arl;
    size_t arl_next = 0;
    std::vector<vlan_load> vlan_loads;
    int vtu_flushes = 0, atu_flushes = 0, captures = 0, mib_flushes = 0;
    std::vector<u32> atu_port_flushes;
    // Counter values the next capture latches: port -> byte offset -> value.
    std::map<int, std::map<u32, u32>> mib;
    // Reads of register 0 after which the identification drifts; -1 never.
    int id_unstable_after = -1;
    int id_reads = 0;
    u16 phy[5][32] = {};
    std::map<u32, u16> phy_dbg[5];
    std::map<u32, u16> phy_mmd[5];
    u16 dbg_addr[5] = {}, mmd_dev[5] = {}, mmd_reg[5] = {};
    std::vector<u32> written; // register addresses in write order
    std::vector<u32> read_order; // register addresses in read order
    std::map<u32, std::vector<u32>> writes_of;
    // Half write pending: register address and half.
    bool pending = false;
    u32 pending_reg = 0;
    bool pending_hi = false;
    u16 pending_val = 0;
    u32 latched_hi = 0;

    u32 mib_start() const { return version == 1 ? 0x19000 : version >= 0x12 ? 0x1000 : 0x20000; }
    u32 mib_stride() const { return version == 1 ? 0xa0 : 0x100; }
    u32 mib_func() const { return version >= 0x12 ? 0x34 : 0x80; }

    // The mask drops the byte offset and wraps at the end of the file, so 0x7 and 0x40004 both
    // reach the word at 0x4.
    u32 &reg(u32 r) { return regs[(r & 0x3fffc) / 4]; }

    void setup(u8 ver, u8 rev, u32 phy_id)
    {
        version = ver;
        revision = rev;
        lo_first = ver >= 0x12;
        reg(0) = (u32)ver << 8 | rev;
        for (int a = 0; a < 5; a++) {
            phy[a][MII_PHYSID1] = (u16)(phy_id >> 16);
            phy[a][MII_PHYSID2] = (u16)phy_id;
            // Abilities only: the link and autonegotiation-complete bits stay clear.
            phy[a][MII_BMSR] = BMSR_100FULL | BMSR_100HALF | BMSR_10FULL | BMSR_10HALF | BMSR_ANEGCAPABLE;
        }
    }

    static ar8x_model *of(mii_bus *b) { return *static_cast<ar8x_model **>(b->priv); }

    // Bit 0 of r picks the half and is dropped here: page 1, address 0x12 and r 2 or 3 all give
    // 0x200 | 0x80 | 0x4 = 0x284.
    static u32 reg_of(u32 pg, int addr, int r) { return pg << 9 | (u32)(addr & 7) << 6 | (u32)(r & 0x1e) << 1; }

    bool is_busy_reg(u32 r) const
    {
        return r == 0x40 || r == 0x50 || r == 0x60c || r == 0x614 || r == mib_func() || r == 0x98;
    }
    u32 busy_bit(u32 r) const
    {
        if (r == 0x40 || r == 0x50)
            return 1u << 3;
        if (r == mib_func())
            return 1u << 17;
        return 1u << 31;
    }

    // A whole register read: the low half is read first and latches it.
    u32 full_read(u32 r)
    {
        read_order.push_back(r);
        if (r == 0) {
            id_reads++;
            // The stored id stays intact and the read count is added to the answer. With a limit
            // of 2, the third read is off by 3 and the fourth by 4, so successive reads disagree.
            if (id_unstable_after >= 0 && id_reads > id_unstable_after)
                return (reg(0) & 0xffff0000) | ((reg(0) + (u32)id_reads) & 0xffff);
        }
        // Taken before the bit is cleared, so the read that uses up the count still shows busy: a
        // count of 2 gives two busy reads and a clear third. A count of -1 fails the test for a
        // positive number and never runs down.
        u32 v = reg(r);
        if (is_busy_reg(r) && (v & busy_bit(r))) {
            auto it = busy_left.find(r);
            if (it != busy_left.end() && it->second > 0 && --it->second == 0)
                reg(r) &= ~busy_bit(r);
        }
        return v;
    }

    // A capture latches the counts since the previous one: the blocks show
    // what the test queued, and the queue empties.
    void latch_mibs()
    {
        // All seven blocks are zeroed first, so a counter the test did not queue reads 0 instead
        // of its previous value.
        for (u32 p = 0; p < 7; p++)
            for (u32 o = 0; o < mib_stride(); o += 4)
                reg(mib_start() + p * mib_stride() + o) = 0;
        for (auto &[port, vals] : mib)
            for (auto &[off, v] : vals)
                reg(mib_start() + (u32)port * mib_stride() + off) = v;
        mib.clear();
    }

    void arl_fetch_8216()
    {
        // Past the last entry the status word becomes 0, while the address words keep the previous
        // entry.
        if (arl_next >= arl.size()) {
            reg(0x58) = 0;
            return;
        }
        const arl_entry &e = arl[arl_next++];
        reg(0x54) = (u32)e.mac[0] << 24 | (u32)e.mac[1] << 16 | (u32)e.mac[2] << 8 | e.mac[3];
        // The low half keeps the command just written, as the last two address bytes share its
        // register. For 00:11:22:33:44:55, 0x54 becomes 0x00112233 and the top half here 0x4455.
        reg(0x50) = (reg(0x50) & 0xffff) | (u32)e.mac[4] << 24 | (u32)e.mac[5] << 16;
        reg(0x58) = 0xf0000u | e.ports;
    }

    void arl_fetch_8327()
    {
        if (arl_next >= arl.size()) {
            reg(0x608) = 0;
            return;
        }
        const arl_entry &e = arl[arl_next++];
        // The bytes sit the other way round from arl_fetch_8216: 00:11:22:33:44:55 on port mask 1
        // gives 0x22334455 here and 0x00010011 in 0x604. Storing directly keeps these words out of
        // the write log and does not restart the walk.
        reg(0x600) = (u32)e.mac[2] << 24 | (u32)e.mac[3] << 16 | (u32)e.mac[4] << 8 | e.mac[5];
        reg(0x604) = (u32)e.ports << 16 | (u32)e.mac[0] << 8 | e.mac[1];
        reg(0x608) = 0xf;
    }

    void arm_busy(u32 r)
    {
        auto it = busy_reads.find(r);
        // Without an entry the command is finished before the first poll; otherwise each new
        // command starts the full count again.
        const int n = it == busy_reads.end() ? 0 : it->second;
        if (n == 0)
            reg(r) &= ~busy_bit(r);
        else
            busy_left[r] = n; // -1 stays set
    }

    void complete_write(u32 r, u32 v)
    {
        written.push_back(r);
        writes_of[r].push_back(v);
        // The word is stored before its effect is played, because arl_fetch_8216 merges into it
        // and arm_busy clears the busy bit in it.
        reg(r) = v;
        if (r == 0 && (v & 0x80000000u)) {
            // The reset bit never reads back, as the id replaces it at once. Other registers keep
            // their contents.
            reg(0) = (u32)version << 8 | revision;
            return;
        }
        if (r == 0x40 && (v & 8)) {
            // The low three bits are the operation and bit 3 starts it: 0xa records a load, 0x9 a
            // flush.
            if ((v & 7) == 2)
                vlan_loads.push_back({v, reg(0x44)});
            else if ((v & 7) == 1)
                vtu_flushes++;
            arm_busy(r);
        } else if (r == 0x50 && (v & 8)) {
            // Operation 5 logs the port from bits 8 to 11 but leaves the entries in place: 0x30d
            // is a flush of port 3.
            const u32 op = v & 7;
            if (op == 6)
                arl_fetch_8216();
            else if (op == 1) {
                atu_flushes++;
                arl.clear();
            } else if (op == 5)
                atu_port_flushes.push_back((v >> 8) & 0xf);
            arm_busy(r);
        } else if (r == 0x50 && (v & 7) == 6) {
            arl_next = 0; // start of a walk
        } else if (r == 0x60c && (v & 0x80000000u)) {
            const u32 op = v & 0xf;
            if (op == 6)
                arl_fetch_8327();
            else if (op == 1) {
                atu_flushes++;
                arl.clear();
            } else if (op == 5)
                atu_port_flushes.push_back((v >> 8) & 0xf);
            arm_busy(r);
        } else if (r == 0x600 && v == 0 && version >= 0x12) {
            // From version 0x12 on, a zero written to 0x600 over the bus rewinds the walk.
            arl_next = 0;
        } else if (r == 0x614 && (v & 0x80000000u)) {
            if ((v & 0xf) == 2)
                vlan_loads.push_back({v, reg(0x610)});
            else if ((v & 0xf) == 1)
                vtu_flushes++;
            arm_busy(r);
        } else if (r == mib_func() && ((v >> 24) & 7)) {
            const u32 op = (v >> 24) & 7;
            if (op == 3) {
                captures++;
                latch_mibs();
            } else if (op == 1) {
                mib_flushes++;
                for (u32 p = 0; p < 7; p++)
                    for (u32 o = 0; o < mib_stride(); o += 4)
                        reg(mib_start() + p * mib_stride() + o) = 0;
            }
            // The busy bit is raised here whether or not the command word had it; arm_busy takes
            // it away again if no delay is set.
            reg(r) |= 1u << 17;
            arm_busy(r);
        } else if (r == 0x98 && (v & 0x80000000u)) {
            // An indirect PHY access: 0x88220000 reads register 2 of PHY 1, and the result
            // replaces the low half. For a PHY above 4 the word stays as written.
            const int a = (int)((v >> 21) & 0x1f), pr = (int)((v >> 16) & 0x1f);
            if (a < 5) {
                if (v & (1u << 27))
                    reg(r) = (v & 0xffff0000u) | phy_read(a, pr);
                else
                    phy_write(a, pr, (u16)v);
            }
            arm_busy(r);
        }
    }

    u16 phy_read(int a, int r)
    {
        // Register 30 is the data window for the debug index last written to register 29. An index
        // not written before reads 0.
        if (r == 30)
            return phy_dbg[a][dbg_addr[a]];
        if (r == 14 && (mmd_dev[a] & 0x4000))
            return phy_mmd[a][(u32)(mmd_dev[a] & 0x1f) << 16 | mmd_reg[a]];
        // Copied first, so this read still shows BMCR_RESET and the next one does not.
        const u16 v = phy[a][r & 31];
        if (r == MII_BMCR)
            phy[a][0] &= (u16)~BMCR_RESET; // the reset is done after one look
        return v;
    }
    void phy_write(int a, int r, u16 v)
    {
        if (r == 29) {
            dbg_addr[a] = v;
        } else if (r == 30) {
            phy_dbg[a][dbg_addr[a]] = v;
        } else if (r == 13) {
            mmd_dev[a] = v;
        } else if (r == 14) {
            // Bit 14 of register 13 turns register 14 from address into data. Writing 7 to 13,
            // 0x3c to 14 and 0x4007 to 13 makes 14 reach key 0x7003c.
            if (mmd_dev[a] & 0x4000)
                phy_mmd[a][(u32)(mmd_dev[a] & 0x1f) << 16 | mmd_reg[a]] = v;
            else
                mmd_reg[a] = v;
        } else {
            phy[a][r & 31] = v;
        }
    }

    static int read(mii_bus *b, int addr, int r)
    {
        ar8x_model *m = of(b);
        if (addr < 5)
            return m->phy_read(addr, r);
        if (addr >= 0x10 && addr <= 0x17) {
            const u32 R = reg_of(m->page, addr, r);
            // The even register reads the whole word and the odd one returns the half saved then,
            // so a pair counts as one read. An odd read on its own returns the half left by an
            // earlier register.
            if (!(r & 1)) {
                const u32 v = m->full_read(R);
                m->latched_hi = v >> 16;
                return (int)(v & 0xffff);
            }
            return (int)m->latched_hi;
        }
        return 0xffff;
    }

    static int write(mii_bus *b, int addr, int r, u16 val)
    {
        ar8x_model *m = of(b);
        if (addr < 5) {
            m->phy_write(addr, r, val);
            return 0;
        }
        if (addr == 0x18 && r == 0) {
            // Changing the page between two halves loses the first one.
            if (m->pending)
                m->torn++;
            m->pending = false;
            m->page = val & 0x1ff;
            return 0;
        }
        if (addr < 0x10 || addr > 0x17)
            return 0;
        const u32 R = reg_of(m->page, addr, r);
        const bool hi = r & 1;
        if (!m->pending) {
            // A wrong order is counted, but the pair can still complete and reach the register.
            if (hi == m->lo_first)
                m->torn++; // the wrong half came first
            m->pending = true;
            m->pending_reg = R;
            m->pending_hi = hi;
            m->pending_val = val;
            return 0;
        }
        m->pending = false;
        // The second write has to be the other half of the same register; if not, both halves are
        // dropped and nothing is logged as written.
        if (m->pending_reg != R || m->pending_hi == hi) {
            m->torn++;
            return 0;
        }
        const u32 lo16 = hi ? m->pending_val : val;
        const u32 hi16 = hi ? val : m->pending_val;
        m->complete_write(R, hi16 << 16 | lo16);
        return 0;
    }

    explicit ar8x_model(const char *id = "ar8x")
    {
        // The bus's private area holds just the back pointer that of() reads. There is no
        // destructor, so the user of the model has to free the bus.
        bus = mdiobus_alloc_size(sizeof(ar8x_model *));
        *static_cast<ar8x_model **>(bus->priv) = this;
        bus->name = "ar8x model bus";
        snprintf(bus->id, MII_BUS_ID_SIZE, "%s", id);
        bus->read = read;
        bus->write = write;
    }

    // Counts completed bus writes; values stored through reg() do not show up.
    size_t count_writes(u32 r) const
    {
        auto it = writes_of.find(r);
        return it == writes_of.end() ? 0 : it->second.size();
    }
    u32 last_write(u32 r) const
    {
        auto it = writes_of.find(r);
        // A register never written gives 0xdeadbeef, so it is not mistaken for one written with 0.
        return it == writes_of.end() || it->second.empty() ? 0xdeadbeef : it->second.back();
    }
};
