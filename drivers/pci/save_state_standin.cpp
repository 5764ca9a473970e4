// Stand-in until the state save and reset code exists: saved capability
// records kept on one list beside the functions, a state save that covers
// only what the link code saves, and no function reset.
#include <morvu/pci.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/list.h>

namespace {

struct saved_entry {
    list_head link;
    pci_dev *dev;
    pci_saved_cap *cap;
};
LIST_HEAD(saved_entries);

} // namespace

int pci_ext_save_buffer_add(pci_dev *dev, int cap, unsigned int size)
{
    if (!size || pci_saved_ext_cap_find(dev, cap))
        return 0;
    auto *e = static_cast<saved_entry *>(kzalloc(sizeof(saved_entry), GFP_KERNEL));
    auto *c = static_cast<pci_saved_cap *>(kzalloc(sizeof(pci_saved_cap) + size, GFP_KERNEL));
    if (!e || !c) {
        kfree(e);
        kfree(c);
        return -ENOMEM;
    }
    c->cap_nr = (u16)cap;
    c->extended = 1;
    c->size = size;
    e->dev = dev;
    e->cap = c;
    list_add(&e->link, &saved_entries);
    return 0;
}

pci_saved_cap *pci_saved_ext_cap_find(pci_dev *dev, int cap)
{
    saved_entry *e;
    list_for_each_entry(e, &saved_entries, link)
        if (e->dev == dev && e->cap->cap_nr == cap)
            return e->cap;
    return nullptr;
}

void pci_save_buffers_free(pci_dev *dev)
{
    saved_entry *e, *n;
    list_for_each_entry_safe(e, n, &saved_entries, link) {
        if (e->dev != dev)
            continue;
        list_del(&e->link);
        kfree(e->cap);
        kfree(e);
    }
}

int pci_save_state(pci_dev *dev)
{
    pci_aer_save(dev);
    dev->mark_state_saved = 1;
    return 0;
}

void pci_restore_state(pci_dev *dev)
{
    if (!dev->mark_state_saved)
        return;
    pci_aer_restore(dev);
    dev->mark_state_saved = 0;
}

int pci_reset_function(pci_dev *) { return -ENOTTY; }
