// Virtual Channel state: arbitration selection and tables and the VC
// resource controls of the three capabilities that carry them, sized at
// set-up, saved with the rest of a function's state and written back,
// re-negotiating with the link partner a VC that restoring enables.
#include <morvu/pci.h>
#include <morvu/errno.h>
#include "pci.h"

// Sizes, saves and restores the register state of three capabilities through one walker,
// save_restore. pci_vc_prealloc_buffers runs it without a record to learn the length and has to
// come first; pci_save_vc_state then fills the record, and pci_vc_restore_state plays it back in
// the same order. The buffer is a plain run of 32-bit words without markers, so its meaning rests
// on the capability registers giving the same layout each time. A resource whose enable bit
// differs from the saved one goes on to link_enable.
#define PCI_VC_PORT_CAP1 0x04
#define PCI_VC_CAP1_EVCC 0x00000007
#define PCI_VC_CAP1_LPEVCC 0x00000070
#define PCI_VC_CAP1_ARB_SIZE 0x00000c00
#define PCI_VC_PORT_CAP2 0x08
#define PCI_VC_CAP2_32_PHASE 0x00000002
#define PCI_VC_CAP2_64_PHASE 0x00000004
#define PCI_VC_CAP2_128_PHASE 0x00000008
#define PCI_VC_CAP2_ARB_OFF 0xff000000
#define PCI_VC_PORT_CTRL 0x0c
#define PCI_VC_PORT_CTRL_LOAD_TABLE 0x0001
#define PCI_VC_PORT_STATUS 0x0e
#define PCI_VC_PORT_STATUS_TABLE 0x0001
#define PCI_VC_RES_CAP 0x10
#define PCI_VC_RES_CAP_32_PHASE 0x00000002
#define PCI_VC_RES_CAP_64_PHASE 0x00000004
#define PCI_VC_RES_CAP_128_PHASE 0x00000008
#define PCI_VC_RES_CAP_128_PHASE_TB 0x00000010
#define PCI_VC_RES_CAP_256_PHASE 0x00000020
#define PCI_VC_RES_CAP_ARB_OFF 0xff000000
#define PCI_VC_RES_CTRL 0x14
#define PCI_VC_RES_CTRL_LOAD_TABLE 0x00010000
#define PCI_VC_RES_CTRL_ARB_SELECT 0x000e0000
#define PCI_VC_RES_CTRL_ID 0x07000000
#define PCI_VC_RES_CTRL_ENABLE 0x80000000
#define PCI_VC_RES_STATUS 0x1a
#define PCI_VC_RES_STATUS_TABLE 0x0001
#define PCI_VC_RES_STATUS_NEGO 0x0002
#define PCI_EXT_CAP_ID_VC 0x02
#define PCI_EXT_CAP_ID_MFVC 0x08
#define PCI_EXT_CAP_ID_VC9 0x09

namespace {

struct vc_cap_kind {
    int id;
    const char *name;
};
constexpr vc_cap_kind vc_caps[] = {{PCI_EXT_CAP_ID_MFVC, "MFVC"}, {PCI_EXT_CAP_ID_VC, "VC"}, {PCI_EXT_CAP_ID_VC9, "VC9"}};

// The accessor's result is dropped, so v starts at 0 to have a defined value if the read leaves it
// untouched.
u32 rd32(pci_dev *dev, int pos)
{
    u32 v = 0;
    (void)pci_read_config_dword(dev, pos, &v);
    return v;
}

u16 rd16(pci_dev *dev, int pos)
{
    u16 v = 0;
    (void)pci_read_config_word(dev, pos, &v);
    return v;
}

// Resource blocks lie 12 bytes apart: resource 2 has its control at pos + 0x14 + 24 = pos + 0x2c
// and its status at pos + 0x32.
int res_ctrl(int pos, int i) { return pos + PCI_VC_RES_CTRL + 12 * i; }
int res_status(int pos, int i) { return pos + PCI_VC_RES_STATUS + 12 * i; }

// Sets the enable bit of resource res, first on a matching resource of the bridge above if there
// is one, then on dev, and waits for negotiation on both. A timeout is logged and not returned, so
// a restore carries on.
void link_enable(pci_dev *dev, int pos, int res)
{
    if (!dev->pcie_cap)
        return;
    int type = pci_pcie_type(dev);
    // For other port types the enable bit keeps the value the hardware has now.
    if (type != PCI_EXP_TYPE_ROOT_PORT && type != PCI_EXP_TYPE_DOWNSTREAM && type != PCI_EXP_TYPE_PCIE_BRIDGE)
        return;
    u32 ctrl = rd32(dev, res_ctrl(pos, res));
    u32 id = ctrl & PCI_VC_RES_CTRL_ID;
    pci_dev *link = nullptr;
    int link_pos = 0, link_res = 0;
    u32 link_ctrl = 0;
    bool vc9 = (rd32(dev, pos) & 0xffff) == PCI_EXT_CAP_ID_VC9;
    if (!vc9 && dev->bus && dev->bus->parent && dev->bus->self) {
        pci_dev *bridge = dev->bus->self;
        int bpos = pci_find_ext_capability(bridge, PCI_EXT_CAP_ID_VC);
        if (bpos) {
            int evcc = (int)(rd32(bridge, bpos + PCI_VC_PORT_CAP1) & PCI_VC_CAP1_EVCC);
            // Matched by VC ID and not by index, since the bridge may hold the same VC in another
            // slot. Resource 0 is passed over because VC0 is always enabled.
            for (int i = 1; i <= evcc; i++) {
                u32 c = rd32(bridge, res_ctrl(bpos, i));
                if ((c & PCI_VC_RES_CTRL_ID) == id) {
                    link = bridge;
                    link_pos = bpos;
                    link_res = i;
                    link_ctrl = c;
                    break;
                }
            }
        }
    }
    if (link) {
        // A VC that is already on is turned off first, so that the next write is a real change
        // from disabled to enabled.
        if (link_ctrl & PCI_VC_RES_CTRL_ENABLE) {
            link_ctrl &= ~PCI_VC_RES_CTRL_ENABLE;
            (void)pci_write_config_dword(link, res_ctrl(link_pos, link_res), link_ctrl);
        }
        link_ctrl |= PCI_VC_RES_CTRL_ENABLE;
        (void)pci_write_config_dword(link, res_ctrl(link_pos, link_res), link_ctrl);
    }
    ctrl |= PCI_VC_RES_CTRL_ENABLE;
    (void)pci_write_config_dword(dev, res_ctrl(pos, res), ctrl);
    // Waiting starts after both enable writes, because negotiation cannot finish while one end is
    // still disabled.
    if (!pci_pending_wait(dev, res_status(pos, res), PCI_VC_RES_STATUS_NEGO))
        pci_err(dev, "VC%d negotiation stuck pending\n", (int)(id >> 24));
    if (link && !pci_pending_wait(link, res_status(link_pos, link_res), PCI_VC_RES_STATUS_NEGO))
        pci_err(link, "VC%d negotiation stuck pending\n", (int)(id >> 24));
}

// Copies a table of 'bytes' between configuration space and *buf word by
// word; without a buffer only counts.
void table_copy(pci_dev *dev, int at, int bytes, u32 **buf, bool save)
{
    // *buf advances one word per four bytes begun, so the next field follows directly. A length of
    // 6 takes two words, the same rounding as words_of.
    for (int off = 0; off < bytes; off += 4) {
        if (*buf) {
            if (save)
                **buf = rd32(dev, at + off);
            else
                (void)pci_write_config_dword(dev, at + off, **buf);
            (*buf)++;
        }
    }
}

int words_of(int bytes) { return (bytes + 3) / 4; }

// Saves into or restores from buf (size bytes), or with no buffer returns
// the length the capability needs.
int save_restore(pci_dev *dev, int pos, pci_saved_cap *cap, bool save)
{
    u32 cap1 = rd32(dev, pos + PCI_VC_PORT_CAP1);
    int evcc = (int)(cap1 & PCI_VC_CAP1_EVCC);
    int lpevcc = (int)((cap1 & PCI_VC_CAP1_LPEVCC) >> 4);
    // A two-bit exponent: 0 to 3 stand for port arbitration entries of 1, 2, 4 or 8 bits.
    int entry_bits = 1 << ((cap1 & PCI_VC_CAP1_ARB_SIZE) >> 10);
    int len = 4; // Port VC Control
    u32 cap2 = rd32(dev, pos + PCI_VC_PORT_CAP2);
    // Table offsets count in units of 16 bytes from the start of the capability; 0 means there is
    // no table.
    int vc_arb_off = (int)((cap2 & PCI_VC_CAP2_ARB_OFF) >> 24) * 16;
    int vc_arb_bytes = 0;
    if (lpevcc && vc_arb_off) {
        int phases = cap2 & PCI_VC_CAP2_128_PHASE ? 128 : cap2 & PCI_VC_CAP2_64_PHASE ? 64 :
                     cap2 & PCI_VC_CAP2_32_PHASE                                    ? 32 : 0;
        // A phase takes 4 bits. With lpevcc 1 and 32 phases this is 2 * 32 * 4 / 8 = 32 bytes, or
        // eight words.
        vc_arb_bytes = (lpevcc + 1) * phases * 4 / 8;
        len += words_of(vc_arb_bytes) * 4;
    }
    // evcc comes from a three-bit field, so the index reaches 7 at most and eight entries are
    // enough.
    struct vc_tables {
        int off, bytes;
    } tables[8];
    for (int i = 0; i <= evcc; i++) {
        u32 rcap = rd32(dev, pos + PCI_VC_RES_CAP + 12 * i);
        int off = (int)((rcap & PCI_VC_RES_CAP_ARB_OFF) >> 24) * 16;
        int bytes = 0;
        if (off) {
            // The largest phase count on offer sets the size, so the longest table fits. With
            // 4-bit entries, 128 phases come to 64 bytes.
            int phases = rcap & PCI_VC_RES_CAP_256_PHASE                                   ? 256 :
                         rcap & (PCI_VC_RES_CAP_128_PHASE | PCI_VC_RES_CAP_128_PHASE_TB) ? 128 :
                         rcap & PCI_VC_RES_CAP_64_PHASE                                    ? 64 :
                         rcap & PCI_VC_RES_CAP_32_PHASE                                    ? 32 : 0;
            bytes = entry_bits * phases / 8;
            len += words_of(bytes) * 4;
        }
        tables[i] = {off, bytes};
        len += 4; // Resource Control
    }
    if (!cap)
        return len;
    // The layout worked out now must have the length of the record. Otherwise fields would land in
    // the wrong registers, so nothing is copied in either direction.
    if ((int)cap->size != len) {
        pci_err(dev, "VC save buffer size does not match @0x%x\n", pos);
        return -ENOMEM;
    }
    u32 *buf = cap->data;
    // Port VC Control first: its arbitration select only changes while a
    // single low-priority VC runs, and after a reset only VC0 does.
    if (save)
        *buf = rd16(dev, pos + PCI_VC_PORT_CTRL);
    else
        (void)pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, (u16)*buf);
    buf++;
    if (vc_arb_bytes) {
        table_copy(dev, pos + vc_arb_off, vc_arb_bytes, &buf, save);
        // Writing the table does not put it to use. The hardware takes it over when the load bit
        // is written and clears the status bit once it has done so.
        if (!save) {
            u16 ctrl = rd16(dev, pos + PCI_VC_PORT_CTRL);
            (void)pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, (u16)(ctrl | PCI_VC_PORT_CTRL_LOAD_TABLE));
            if (!pci_pending_wait(dev, pos + PCI_VC_PORT_STATUS, PCI_VC_PORT_STATUS_TABLE))
                pci_err(dev, "VC arbitration table failed to load\n");
        }
    }
    for (int i = 0; i <= evcc; i++) {
        if (tables[i].bytes)
            table_copy(dev, pos + tables[i].off, tables[i].bytes, &buf, save);
        if (save) {
            *buf++ = rd32(dev, res_ctrl(pos, i));
            continue;
        }
        u32 saved = *buf++;
        u32 cur = rd32(dev, res_ctrl(pos, i));
        // The present enable bit is kept for now: the other saved settings go in first, and a
        // difference in the enable bit is handled last.
        u32 ctrl = (saved & ~PCI_VC_RES_CTRL_ENABLE) | (cur & PCI_VC_RES_CTRL_ENABLE);
        (void)pci_write_config_dword(dev, res_ctrl(pos, i), ctrl);
        // Select 0 is the fixed scheme, which uses no table, so there is nothing to load.
        if (saved & PCI_VC_RES_CTRL_ARB_SELECT) {
            (void)pci_write_config_dword(dev, res_ctrl(pos, i), ctrl | PCI_VC_RES_CTRL_LOAD_TABLE);
            if (!pci_pending_wait(dev, res_status(pos, i), PCI_VC_RES_STATUS_TABLE))
                pci_err(dev, "VC%d port arbitration table failed to load\n", i);
        }
        if ((saved ^ ctrl) & PCI_VC_RES_CTRL_ENABLE)
            link_enable(dev, pos, i);
    }
    return 0;
}

} // namespace

// A failed allocation does not stop the loop. Without its record, pci_save_vc_state later returns
// -ENOMEM for that capability, while pci_vc_restore_state skips it.
void pci_vc_prealloc_buffers(pci_dev *dev)
{
    for (const vc_cap_kind &k : vc_caps) {
        int pos = pci_find_ext_capability(dev, k.id);
        if (!pos)
            continue;
        int len = save_restore(dev, pos, nullptr, false);
        if (pci_ext_save_buffer_add(dev, k.id, (unsigned)len))
            pci_err(dev, "unable to preallocate %s save buffer\n", k.name);
    }
}

// Stops at the first failure, so capabilities later in vc_caps are then left unsaved.
int pci_save_vc_state(pci_dev *dev)
{
    for (const vc_cap_kind &k : vc_caps) {
        int pos = pci_find_ext_capability(dev, k.id);
        if (!pos)
            continue;
        pci_saved_cap *cap = pci_saved_ext_cap_find(dev, k.id);
        if (!cap) {
            pci_err(dev, "%s buffer not found in %s\n", k.name, "pci_save_vc_state");
            return -ENOMEM;
        }
        int ret = save_restore(dev, pos, cap, true);
        if (ret) {
            pci_err(dev, "%s save unsuccessful %s\n", k.name, "pci_save_vc_state");
            return ret;
        }
    }
    return 0;
}

void pci_vc_restore_state(pci_dev *dev)
{
    for (const vc_cap_kind &k : vc_caps) {
        // The record first: it is made only where the capability is, and
        // looking it up reads no configuration space.
        pci_saved_cap *cap = pci_saved_ext_cap_find(dev, k.id);
        if (!cap)
            continue;
        if (int pos = pci_find_ext_capability(dev, k.id))
            (void)save_restore(dev, pos, cap, false);
    }
}
