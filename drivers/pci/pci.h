// What the PCI core's files share and nobody else calls.
#pragma once
#include <morvu/pci.h>

// Registers the "pci" and "pci_express" bus types; run right after the
// "pci_bus" class.
int pci_driver_init();

struct rw_sem;
// Readers walk bus and device lists; writers change them.
extern rw_sem pci_bus_rwsem;

// The last reference to a function: its capability state, its bus
// reference and the record go.
void pci_dev_release_record(pci_dev *dev);
// Whether extra window n of a bus forwards by subtractive decode.
bool pci_bus_window_subtractive(const pci_bus *bus, int n);
// The late start-up step has put the existing functions and buses into
// the device model; those found later join it as they are made.
bool pci_sysfs_is_ready();

// Fix-up hooks of VPD (vpd.cpp), placed in the fix-up table.
void quirk_f0_vpd_link(pci_dev *dev);
void quirk_brcm_570x_limit_vpd(pci_dev *dev);
void quirk_blacklist_vpd(pci_dev *dev);
void quirk_chelsio_extend_vpd(pci_dev *dev);

// Held while the "resource_alignment" text is read or swapped.
struct sleep_mutex;
extern sleep_mutex pci_resource_alignment_lock;

// A walk over one fix-up pass's records: those for any vendor and those of
// one vendor, in table order. The vendor can change midway (a hook may
// rewrite it): the walk then goes on with the new vendor's records after
// the last one it gave.
struct pci_fixup_cursor {
    unsigned pass, any, any_end, run, run_end;
};
void pci_fixup_cursor_start(pci_fixup_cursor *c, unsigned pass, u16 vendor);
void pci_fixup_cursor_revendor(pci_fixup_cursor *c, u16 vendor, unsigned after);
// The next record's table index, or -1 at the end of the pass.
int pci_fixup_cursor_next(pci_fixup_cursor *c);
