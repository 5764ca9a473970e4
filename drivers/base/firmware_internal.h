// State shared by the firmware loader and its sysfs fallback.
#pragma once
#include <morvu/completion.h>
#include <morvu/firmware.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/refcount.h>

struct device;
struct page;

enum class fw_status { unknown, loading, done, aborted };

struct fw_load_record {
    refcount_t ref;
    list_head list;
    completion_event completion;
    fw_status status;
    void *data;
    size_t size;
    size_t allocated_size;
    size_t offset; // partial reads only
    u32 opt_flags;
    const char *name;
    // Bytes written through the fallback's "data" file.
    page **pages;
    int nr_pages;
    int page_array_size;
    bool is_paged;
    bool need_uevent;
    list_head pending_list;
};

extern sleep_mutex fw_lock;

// Caller holds fw_lock.
void __fw_record_abort(fw_load_record *rec);
int fw_assign(firmware_image *fw);
void fw_free_pages(fw_load_record *rec);

int fw_sysfs_fallback(firmware_image *fw, const char *name, device *dev, u32 opt, int ret);
int fw_fallback_class_register();
void fw_kill_pending_requests(bool only_without_uevent);
