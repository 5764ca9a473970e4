// Saved state of a function: the 64-byte header and the capability
// registers a reset or power transition wipes, written back in an order
// the hardware accepts, and handed to drivers as a blob. Saving never
// allocates: the records are made at device set-up.
#include <morvu/pci.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/delay.h>
#include "pci.h"

#define PCI_EXT_CAP_ID_LTR 0x18
#define PCI_EXT_CAP_ID_REBAR 0x15
#define PCI_LTR_MAX_SNOOP_LAT 4
#define PCI_LTR_MAX_NOSNOOP_LAT 6
#define PCI_X_CMD 2
#define PCI_REBAR_CTRL 8
#define PCI_REBAR_CTRL_NBAR_MASK 0x00e0
#define PCI_REBAR_CTRL_NBAR_SHIFT 5
#define PCI_REBAR_CTRL_BAR_IDX 0x0007
#define PCI_REBAR_CTRL_BAR_SIZE 0x1f00
#define PCI_REBAR_CTRL_BAR_SHIFT 8

// The blob: the header, then per record {cap_nr u16, extended u8, pad,
// size u32, data}, then a record header of size 0.
struct pci_saved_state {
    u32 config_space[16];
    u8 records[];
};

namespace {

struct blob_record_hdr {
    u16 cap_nr;
    u8 extended;
    u8 pad;
    u32 size;
};
static_assert(sizeof(blob_record_hdr) == 8);

// Records of a device set up before this code ran, or a bare record
// built by hand, start with an empty list.
list_head *caps_of(pci_dev *dev)
{
    if (!dev->saved_caps.next)
        INIT_LIST_HEAD(&dev->saved_caps);
    return &dev->saved_caps;
}

pci_saved_cap *saved_find(pci_dev *dev, int cap, bool extended)
{
    list_head *head = caps_of(dev);
    for (list_head *p = head->next; p != head; p = p->next) {
        auto *c = container_of(p, pci_saved_cap, link);
        if (c->cap_nr == cap && c->extended == extended)
            return c;
    }
    return nullptr;
}

u16 *words(pci_saved_cap *c) { return reinterpret_cast<u16 *>(c->data); }

// Device Control, Link Control, Slot Control, Root Control and the three
// second registers, in the order they are saved and written back.
constexpr int pcie_saved_regs[7] = {PCI_EXP_DEVCTL, PCI_EXP_LNKCTL, PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
                                    PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, 0x38};

int save_pcie(pci_dev *dev)
{
    if (!dev->pcie_cap)
        return 0;
    pci_saved_cap *c = saved_find(dev, PCI_CAP_ID_EXP, false);
    if (!c) {
        pci_err(dev, "buffer not found in %s\n", "pci_save_pcie_state");
        return -ENOMEM;
    }
    for (int i = 0; i < 7; i++)
        (void)pcie_capability_read_word(dev, pcie_saved_regs[i], &words(c)[i]);
    return 0;
}

void restore_pcie(pci_dev *dev)
{
    pci_saved_cap *c = saved_find(dev, PCI_CAP_ID_EXP, false);
    if (!c)
        return;
    for (int i = 0; i < 7; i++)
        (void)pcie_capability_write_word(dev, pcie_saved_regs[i], words(c)[i]);
}

int save_pcix(pci_dev *dev)
{
    // Capabilities do not come and go: what set-up did not find, a save
    // need not walk the list for again.
    if (dev->mark_no_pcix)
        return 0;
    int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (!pos)
        return 0;
    pci_saved_cap *c = saved_find(dev, PCI_CAP_ID_PCIX, false);
    if (!c) {
        pci_err(dev, "buffer not found in %s\n", "pci_save_pcix_state");
        return -ENOMEM;
    }
    (void)pci_read_config_word(dev, pos + PCI_X_CMD, &words(c)[0]);
    return 0;
}

void restore_pcix(pci_dev *dev)
{
    // The record first: without one nothing is written back, and looking
    // it up reads no configuration space.
    pci_saved_cap *c = saved_find(dev, PCI_CAP_ID_PCIX, false);
    if (!c)
        return;
    int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (!pos)
        return;
    (void)pci_write_config_word(dev, pos + PCI_X_CMD, words(c)[0]);
}

void save_ltr(pci_dev *dev)
{
    if (!dev->pcie_cap)
        return;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_LTR);
    if (!pos)
        return;
    pci_saved_cap *c = saved_find(dev, PCI_EXT_CAP_ID_LTR, true);
    if (!c) {
        pci_err(dev, "no suspend buffer for LTR; ASPM issues possible after resume\n");
        return;
    }
    (void)pci_read_config_word(dev, pos + PCI_LTR_MAX_SNOOP_LAT, &words(c)[0]);
    (void)pci_read_config_word(dev, pos + PCI_LTR_MAX_NOSNOOP_LAT, &words(c)[1]);
}

// Latencies go back before Device Control 2 turns LTR on again.
void restore_ltr(pci_dev *dev)
{
    pci_saved_cap *c = saved_find(dev, PCI_EXT_CAP_ID_LTR, true);
    if (!c || dev->cfg_space_size <= PCI_CFG_SPACE_SIZE)
        return;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_LTR);
    if (!pos)
        return;
    (void)pci_write_config_word(dev, pos + PCI_LTR_MAX_SNOOP_LAT, words(c)[0]);
    (void)pci_write_config_word(dev, pos + PCI_LTR_MAX_NOSNOOP_LAT, words(c)[1]);
}

void restore_rebar(pci_dev *dev)
{
    if (dev->cfg_space_size <= PCI_CFG_SPACE_SIZE)
        return;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_REBAR);
    if (!pos)
        return;
    u32 ctrl = 0;
    (void)pci_read_config_dword(dev, pos + PCI_REBAR_CTRL, &ctrl);
    int nbars = (int)((ctrl & PCI_REBAR_CTRL_NBAR_MASK) >> PCI_REBAR_CTRL_NBAR_SHIFT);
    for (int i = 0; i < nbars; i++, pos += 8) {
        (void)pci_read_config_dword(dev, pos + PCI_REBAR_CTRL, &ctrl);
        int bar = (int)(ctrl & PCI_REBAR_CTRL_BAR_IDX);
        resource_size_t len = pci_resource_len(dev, bar);
        if (len < (1u << 20)) // no size below 1 MB can be encoded
            continue;
        u32 code = (u32)(63 - __builtin_clzll((unsigned long long)len)) - 20;
        ctrl = (ctrl & ~(u32)PCI_REBAR_CTRL_BAR_SIZE) | (code << PCI_REBAR_CTRL_BAR_SHIFT & PCI_REBAR_CTRL_BAR_SIZE);
        (void)pci_write_config_dword(dev, pos + PCI_REBAR_CTRL, ctrl);
    }
}

void restore_header(pci_dev *dev)
{
    switch (dev->header_type & 0x7f) {
    case PCI_HEADER_TYPE_NORMAL:
        pci_config_range_restore(dev, 10, 15, 0, false);
        pci_config_range_restore(dev, 4, 9, 10, false); // BARs may need a few tries
        pci_config_range_restore(dev, 0, 3, 0, false);
        break;
    case PCI_HEADER_TYPE_BRIDGE:
        pci_config_range_restore(dev, 12, 15, 0, false);
        // The upper halves of the I/O and prefetchable bases only take
        // effect when the lower registers are written after them.
        pci_config_range_restore(dev, 9, 11, 0, true);
        pci_config_range_restore(dev, 0, 8, 0, false);
        break;
    default:
        pci_config_range_restore(dev, 0, 15, 0, false);
        break;
    }
}

} // namespace

pci_saved_cap *pci_saved_cap_find(pci_dev *dev, int cap) { return saved_find(dev, cap, false); }
pci_saved_cap *pci_saved_ext_cap_find(pci_dev *dev, int cap) { return saved_find(dev, cap, true); }

namespace {

// pos: where the capability was found, 0 for none (no record).
int save_buffer_add_at(pci_dev *dev, int pos, int cap, bool extended, unsigned int size)
{
    if (!pos)
        return 0;
    auto *c = static_cast<pci_saved_cap *>(kzalloc(sizeof(pci_saved_cap) + ((size + 3) & ~3u), GFP_KERNEL));
    if (!c)
        return -ENOMEM;
    c->cap_nr = (u16)cap;
    c->extended = extended;
    c->size = size;
    list_add(&c->link, caps_of(dev));
    return 0;
}

} // namespace

int pci_save_buffer_add(pci_dev *dev, int cap, bool extended, unsigned int size)
{
    const int pos = extended ? pci_find_ext_capability(dev, cap) : pci_find_capability(dev, cap);
    return save_buffer_add_at(dev, pos, cap, extended, size);
}

int pci_ext_save_buffer_add(pci_dev *dev, int cap, unsigned int size)
{
    return pci_save_buffer_add(dev, cap, true, size);
}

void pci_save_buffers_alloc(pci_dev *dev)
{
    if (pci_save_buffer_add(dev, PCI_CAP_ID_EXP, false, 7 * sizeof(u16)))
        pci_err(dev, "unable to preallocate PCI Express save buffer\n");
    const int pcix = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    dev->mark_no_pcix = !pcix;
    if (save_buffer_add_at(dev, pcix, PCI_CAP_ID_PCIX, false, sizeof(u16)))
        pci_err(dev, "unable to preallocate PCI-X save buffer\n");
    if (pci_save_buffer_add(dev, PCI_EXT_CAP_ID_LTR, true, 2 * sizeof(u16)))
        pci_err(dev, "unable to allocate suspend buffer for LTR\n");
    pci_vc_prealloc_buffers(dev);
}

void pci_save_buffers_free(pci_dev *dev)
{
    list_head *head = caps_of(dev);
    while (!list_empty(head)) {
        auto *c = container_of(head->next, pci_saved_cap, link);
        list_del(&c->link);
        kfree(c);
    }
}

int pci_save_state(pci_dev *dev)
{
    for (int i = 0; i < 16; i++)
        (void)pci_read_config_dword(dev, i * 4, &dev->saved_config[i]);
    dev->mark_state_saved = 1;
    int err = save_pcie(dev);
    if (err)
        return err;
    err = save_pcix(dev);
    if (err)
        return err;
    save_ltr(dev);
    pci_aer_save(dev);
    return pci_save_vc_state(dev);
}

void pci_config_range_restore(pci_dev *dev, int start, int end, int retries, bool force)
{
    for (int i = end; i >= start; i--) {
        u32 val = 0, saved = dev->saved_config[i];
        (void)pci_read_config_dword(dev, i * 4, &val);
        if (!force && val == saved)
            continue;
        for (int left = retries;; left--) {
            (void)pci_write_config_dword(dev, i * 4, saved);
            if (left <= 0)
                break;
            (void)pci_read_config_dword(dev, i * 4, &val);
            if (val == saved)
                break;
            mdelay(1);
        }
    }
}

void pci_restore_state(pci_dev *dev)
{
    if (!dev->mark_state_saved)
        return;
    restore_ltr(dev);
    restore_pcie(dev);
    pci_vc_restore_state(dev);
    restore_rebar(dev);
    (void)pci_aer_status_clear(dev);
    pci_aer_restore(dev);
    restore_header(dev);
    restore_pcix(dev);
    pci_acs_redirect_setup(dev);
    dev->mark_state_saved = 0;
}

pci_saved_state *pci_store_saved_state(pci_dev *dev)
{
    if (!dev->mark_state_saved)
        return nullptr;
    list_head *head = caps_of(dev);
    size_t size = sizeof(pci_saved_state) + sizeof(blob_record_hdr);
    for (list_head *p = head->next; p != head; p = p->next)
        size += sizeof(blob_record_hdr) + container_of(p, pci_saved_cap, link)->size;
    auto *state = static_cast<pci_saved_state *>(kzalloc(size, GFP_KERNEL));
    if (!state)
        return nullptr;
    memcpy(state->config_space, dev->saved_config, sizeof(state->config_space));
    u8 *at = state->records;
    for (list_head *p = head->next; p != head; p = p->next) {
        auto *c = container_of(p, pci_saved_cap, link);
        blob_record_hdr h = {c->cap_nr, c->extended, 0, c->size};
        memcpy(at, &h, sizeof(h));
        memcpy(at + sizeof(h), c->data, c->size);
        at += sizeof(h) + c->size;
    }
    // The terminator is already zero.
    return state;
}

int pci_load_saved_state(pci_dev *dev, pci_saved_state *state)
{
    dev->mark_state_saved = 0;
    if (!state)
        return 0;
    memcpy(dev->saved_config, state->config_space, sizeof(dev->saved_config));
    const u8 *at = state->records;
    for (;;) {
        blob_record_hdr h;
        memcpy(&h, at, sizeof(h)); // records need not be aligned
        if (!h.size)
            break;
        pci_saved_cap *c = saved_find(dev, h.cap_nr, h.extended != 0);
        if (!c || c->size != h.size)
            return -EINVAL;
        memcpy(c->data, at + sizeof(h), h.size);
        at += sizeof(h) + h.size;
    }
    dev->mark_state_saved = 1;
    return 0;
}

int pci_load_and_free_saved_state(pci_dev *dev, pci_saved_state **state)
{
    int ret = pci_load_saved_state(dev, *state);
    kfree(*state);
    *state = nullptr;
    return ret;
}
