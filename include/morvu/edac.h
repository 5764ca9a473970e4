// Memory-error reporting: memory controllers laid out as layers of DIMMs,
// generic EDAC devices of instances and blocks, PCI error controllers, and
// the framework they share (the "edac" bus, the "edac-poller" queue).
#pragma once
#include <morvu/types.h>
#include <morvu/device.h>
#include <morvu/kobject.h>
#include <morvu/list.h>
#include <morvu/atomic.h>
#include <morvu/workqueue.h>
#include <morvu/moduleparam.h>

// Keeps one record per error source, in three families that share the same state values and
// polling work. A record is allocated, filled in by its driver, and then added; errors are
// reported against it through the handle calls, which take the place of the error and a message.
// Removal names the parent device and returns the record, which the matching free call then takes.
// Memory controllers describe their DIMMs both by layer position and by chip-select row and
// channel, while EDAC devices nest instances and blocks, with counters at every level.
struct module;
struct pci_dev;

// Record states, shared by memory controllers, EDAC devices and PCI
// controllers.
constexpr u32 OP_ALLOC = 0x100;
// The running states share 0x200, with bit 0 for polling and bit 1 for interrupts: 0x201 | 0x202 =
// 0x203, which is both at once.
constexpr u32 OP_RUNNING_POLL = 0x201;
constexpr u32 OP_RUNNING_INTERRUPT = 0x202;
constexpr u32 OP_RUNNING_POLL_INTR = 0x203;
constexpr u32 OP_OFFLINE = 0x300;

// The reporting mode chosen by the SoC error drivers.
constexpr int EDAC_OPSTATE_INVAL = -1;
// A separate scale from the OP_ states above. It is held in a signed int because the unset value
// is -1.
constexpr int EDAC_OPSTATE_POLL = 0;
constexpr int EDAC_OPSTATE_INT = 2;
extern int edac_op_state;

const char *edac_op_state_to_string(u32 state);
bus_type *edac_get_sysfs_subsys();
bool edac_queue_work(delayed_work_item *work, unsigned long delay);
bool edac_mod_work(delayed_work_item *work, unsigned long delay);
bool edac_stop_work(delayed_work_item *work);

// Memory controllers.
enum edac_layer_type : u32 {
    EDAC_MC_LAYER_BRANCH = 0,
    EDAC_MC_LAYER_CHANNEL = 1,
    EDAC_MC_LAYER_SLOT = 2,
    EDAC_MC_LAYER_CHIP_SELECT = 3,
    EDAC_MC_LAYER_ALL_MEM = 4,
};
// Sizes the location array of a DIMM and matches the top, mid and low layer fields of an error
// report. Raising it means extending the report and the handler's parameters too.
constexpr unsigned int EDAC_MAX_LAYERS = 3;
constexpr unsigned int EDAC_MAX_LABELS = 8;
// Excludes the terminator, so label buffers are declared one longer: 32 bytes.
constexpr unsigned int EDAC_MC_LABEL_LEN = 31;
constexpr unsigned int EDAC_MAX_CHANNEL_FILES = 8;
// One entry for each edac_layer_type value, 0 to 4. A new layer type needs a new name here, or
// indexing by type runs past the end.
extern const char *const edac_layer_name[5];
extern const char *const edac_mem_types[22];

enum hw_event_mc_err_type { HW_EVENT_ERR_CORRECTED = 0, HW_EVENT_ERR_UNCORRECTED = 1, HW_EVENT_ERR_FATAL = 2 };

// Memory types (indexes of edac_mem_types) that drivers here use.
constexpr u32 MEM_UNKNOWN = 2;
constexpr u32 MEM_DDR = 8, MEM_RDDR = 9, MEM_DDR2 = 11, MEM_RDDR2 = 13, MEM_DDR3 = 15, MEM_RDDR3 = 16,
              MEM_DDR4 = 18, MEM_RDDR4 = 19;
// Device types and ECC modes.
constexpr u32 DEV_UNKNOWN = 0, DEV_X32 = 6;
constexpr u32 EDAC_UNKNOWN = 0, EDAC_NONE = 1, EDAC_SECDED = 5;
constexpr u32 SCRUB_SW_SRC = 3;

struct edac_memctl;
struct edac_csrow_rec;

struct edac_layer_desc {
    u32 type;
    u32 size;
    bool is_virt_csrow;
};

// The device is embedded by value, so the record and its device share one allocation and one
// lifetime.
struct edac_dimm_rec {
    device dev;
    char label[EDAC_MC_LABEL_LEN + 1];
    u32 location[EDAC_MAX_LAYERS];
    edac_memctl *mci;
    u32 idx;
    u32 grain;
    u32 dtype;
    u32 mtype;
    u32 edac_mode;
    u32 nr_pages;
    u32 csrow, cschannel;
    u16 smbios_handle;
    u32 ce_count, ue_count;
};

// Joins a row to the DIMM behind one of its channels. Only corrected errors are counted here; the
// uncorrected count is kept by the row and the DIMM.
struct edac_csrow_channel {
    int chan_idx;
    edac_csrow_rec *csrow;
    edac_dimm_rec *dimm;
    u32 ce_count;
};

struct edac_csrow_rec {
    device dev;
    unsigned long first_page, last_page, page_mask;
    int csrow_idx;
    u32 ue_count, ce_count;
    edac_memctl *mci;
    u32 nr_channels;
    edac_csrow_channel **channels;
};

struct edac_error_report {
    char location[256];
    // Room for eight full labels with four extra characters each: (31 + 1 + 4) * 8 = 288 bytes.
    // Longer joined text must be cut to fit.
    char label[(EDAC_MC_LABEL_LEN + 1 + 4) * EDAC_MAX_LABELS];
    long grain;
    u16 error_count;
    int type;
    int top_layer, mid_layer, low_layer;
    unsigned long page_frame_number, offset_in_page, syndrome;
    // Pointers, not buffers: the text must stay valid for as long as the report is in use.
    const char *msg, *other_detail;
};

struct edac_memctl {
    device dev;
    list_head link;
    module *owner;
    u32 mtype_cap, edac_ctl_cap, edac_cap, scrub_cap;
    u32 scrub_mode;
    int (*set_sdram_scrub_rate)(edac_memctl *mci, u32 bw);
    int (*get_sdram_scrub_rate)(edac_memctl *mci);
    void (*edac_check)(edac_memctl *mci);
    unsigned long (*ctl_page_to_phys)(edac_memctl *mci, unsigned long page);
    int mc_idx;
    edac_csrow_rec **csrows;
    u32 nr_csrows, num_cschannel;
    u32 n_layers;
    edac_layer_desc *layers;
    bool csbased;
    u32 tot_dimms;
    edac_dimm_rec **dimms;
    device *pdev;
    const char *mod_name, *ctl_name, *dev_name;
    void *pvt_info;
    unsigned long start_time;
    u32 ce_noinfo_count, ue_noinfo_count, ue_mc, ce_mc;
    // Embedded in the record, so it must be stopped before the record is freed; a pending item
    // would otherwise run on freed memory.
    delayed_work_item work;
    // There is one per controller, so a report built here has to be finished with before the next
    // one is built.
    edac_error_report error_desc;
    u32 op_state;
};

[[nodiscard]] edac_memctl *edac_mc_alloc(u32 mc_num, u32 n_layers, const edac_layer_desc *layers, u32 sz_pvt);
[[nodiscard]] int edac_mc_add_mc_with_groups(edac_memctl *mci, const attribute_group **groups);
inline int edac_mc_add_mc(edac_memctl *mci) { return edac_mc_add_mc_with_groups(mci, nullptr); }
edac_memctl *edac_mc_del_mc(device *dev);
void edac_mc_free(edac_memctl *mci);
void edac_mc_handle_error(int type, edac_memctl *mci, u16 error_count, unsigned long page_frame_number,
                          unsigned long offset_in_page, unsigned long syndrome, int top_layer, int mid_layer,
                          int low_layer, const char *msg, const char *other_detail);
// The report holds no pointer to its controller and none is passed. What ties the two is that
// error_desc lies inside edac_memctl, so a free-standing report cannot be traced to a controller.
void edac_raw_mc_handle_error(edac_error_report *e);
int edac_mc_find_csrow_by_page(edac_memctl *mci, unsigned long page);
edac_memctl *edac_mc_find(int idx);
edac_memctl *find_mci_by_dev(device *dev);
bool edac_has_mcs();
const char *edac_get_owner();
extern int edac_mc_log_ue, edac_mc_log_ce, edac_mc_panic_on_ue;
extern unsigned int edac_mc_poll_msec;
// The setter of "edac_core.edac_mc_poll_msec", for tests.
int edac_set_poll_msec(const char *val, const kparam_record *kp);

// Sysfs of memory controllers.
int edac_create_sysfs_mci_device(edac_memctl *mci, const attribute_group **groups);
void edac_remove_sysfs_mci_device(edac_memctl *mci);
int edac_mc_sysfs_init();
void edac_mc_sysfs_exit();

// EDAC devices.
struct edac_dev_ctl;
struct edac_dev_block_rec;

struct edac_dev_sysfs_attr {
    attribute attr;
    ssize_t (*show)(edac_dev_ctl *ctl, char *buf);
    ssize_t (*store)(edac_dev_ctl *ctl, const char *buf, size_t count);
};

struct edac_dev_block_attr {
    attribute attr;
    ssize_t (*show)(kobject *kobj, attribute *attr, char *buf);
    ssize_t (*store)(kobject *kobj, attribute *attr, const char *buf, size_t count);
    // Differs from block to block, so two blocks cannot share one attribute array, even when their
    // attributes are otherwise the same.
    edac_dev_block_rec *block;
    unsigned int value;
};

struct edac_dev_inst_rec;

struct edac_dev_block_rec {
    edac_dev_inst_rec *instance;
    char name[EDAC_MC_LABEL_LEN + 1];
    u32 ue_count, ce_count;
    int nr_attribs;
    edac_dev_block_attr *block_attributes;
    kobject kobj;
};

struct edac_dev_inst_rec {
    edac_dev_ctl *ctl;
    // Three bytes longer than the controller's own name: a full 31-character name, a
    // three-character suffix and the terminator make 35.
    char name[EDAC_MC_LABEL_LEN + 4];
    u32 ue_count, ce_count;
    int nr_blocks;
    // An array of records, each with its kobject inside. It can only be freed as a whole, so not
    // before the last of those kobjects is done with.
    edac_dev_block_rec *blocks;
    kobject kobj;
};

struct edac_dev_ctl {
    list_head link;
    module *owner;
    int dev_idx;
    int log_ue, log_ce, panic_on_ue;
    u32 poll_msec;
    unsigned long delay;
    edac_dev_sysfs_attr *sysfs_attributes; // ended by an entry with a null name
    bus_type *edac_subsys;
    u32 op_state;
    delayed_work_item work;
    void (*edac_check)(edac_dev_ctl *ctl);
    device *dev;
    const char *mod_name, *ctl_name, *dev_name;
    void *pvt_info;
    unsigned long start_time;
    char name[EDAC_MC_LABEL_LEN + 1];
    u32 nr_instances;
    edac_dev_inst_rec *instances;
    u32 ce_count, ue_count;
    kobject kobj;
};

int edac_device_alloc_index();
[[nodiscard]] edac_dev_ctl *edac_device_alloc_ctl_info(unsigned int sz_private, const char *edac_device_name,
                                                       unsigned int nr_instances, const char *edac_block_name,
                                                       unsigned int nr_blocks, unsigned int offset_value,
                                                       const edac_dev_block_attr *attrib_spec,
                                                       unsigned int nr_attrib, int device_index);
[[nodiscard]] int edac_device_add_device(edac_dev_ctl *ctl);
edac_dev_ctl *edac_device_del_device(device *dev);
void edac_device_free_ctl_info(edac_dev_ctl *ctl);
// inst_nr selects an entry of instances and block_nr an entry of that instance's blocks, so their
// bounds are nr_instances and that instance's nr_blocks.
void edac_device_handle_ce_count(edac_dev_ctl *ctl, unsigned int count, int inst_nr, int block_nr,
                                 const char *msg);
void edac_device_handle_ue_count(edac_dev_ctl *ctl, unsigned int count, int inst_nr, int block_nr,
                                 const char *msg);

// PCI error controllers.
struct edac_pci_ctl {
    list_head link;
    int pci_idx;
    u32 op_state;
    delayed_work_item work;
    void (*edac_check)(edac_pci_ctl *pci);
    device *dev;
    const char *mod_name, *ctl_name, *dev_name;
    void *pvt_info;
    unsigned long start_time;
    char name[EDAC_MC_LABEL_LEN + 1];
    // Atomic, unlike the plain u32 counters of the other two families, so increments from
    // different contexts are not lost even without a lock.
    atomic_t pe_count, npe_count;
    kobject kobj;
};

int edac_pci_alloc_index();
[[nodiscard]] edac_pci_ctl *edac_pci_alloc_ctl_info(unsigned int sz_pvt, const char *edac_pci_name);
// The index is given here, whereas memory controllers and EDAC devices receive theirs at
// allocation.
[[nodiscard]] int edac_pci_add_device(edac_pci_ctl *pci, int edac_idx);
edac_pci_ctl *edac_pci_del_device(device *dev);
void edac_pci_free_ctl_info(edac_pci_ctl *pci);
// Takes no check callback or private size from the caller. Its counterpart is
// edac_pci_release_generic_ctl, which takes the returned record.
edac_pci_ctl *edac_pci_create_generic_ctl(device *dev, const char *mod_name);
void edac_pci_release_generic_ctl(edac_pci_ctl *pci);
void edac_pci_handle_pe(edac_pci_ctl *pci, const char *msg);
void edac_pci_handle_npe(edac_pci_ctl *pci, const char *msg);
void edac_pci_do_parity_check();
void edac_pci_clear_parity_errors();
extern int check_pci_errors, edac_pci_panic_on_pe;
extern int edac_pci_log_pe, edac_pci_log_npe;
int edac_pci_get_check_errors();

int edac_init();

// Rewrites size bytes (whole words) at va, each word with an atomic
// reservation so that the controller stores it back with fresh check bits.
void edac_atomic_scrub(void *va, u32 size);
