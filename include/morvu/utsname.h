// The names uname reports, and the initial UTS name space that holds them.
#pragma once
#include <morvu/atomic.h>
#include <morvu/ns_common.h>
#include <morvu/rwsem.h>
#include <morvu/types.h>

#define UTS_SYSNAME "Morvu"
#define UTS_RELEASE "0.1"
#define UTS_VERSION "#1 PREEMPT_NONE"
#define UTS_MACHINE "ppc"

// The banner of the start-up log and of /proc/version: system name,
// release, version.
constexpr char version_banner_format[] = "%s version %s (morvu@build) %s\n";

constexpr unsigned UTS_NAME_LEN = 65;

// Six NUL-terminated fields in the layout uname returns.
struct uts_name_record {
    char sysname[UTS_NAME_LEN];
    char nodename[UTS_NAME_LEN];
    char release[UTS_NAME_LEN];
    char version[UTS_NAME_LEN];
    char machine[UTS_NAME_LEN];
    char domainname[UTS_NAME_LEN];
};
static_assert(sizeof(uts_name_record) == 390);

struct user_namespace;
struct ucount_entry;
struct uts_namespace {
    uts_name_record name;
    atomic_t count = {0};
    user_namespace *user_ns = nullptr;
    ucount_entry *ucounts = nullptr;
    ns_identity ns = {};
};
#ifndef MORVU_HOST
static_assert(sizeof(uts_namespace) == 416);
#endif

extern uts_namespace init_uts_ns;
extern const ns_operations uts_ns_proc_ops;
// Guards the names of every UTS name space: readers copy under it.
extern rw_sem uts_names_lock;

[[nodiscard]] int uts_ns_cache_init();
void uts_ns_free(uts_namespace *ns);
// The sysctl files' indexes: wakes the pollers of "hostname" (3) or
// "domainname" (4) after the calls change them.
constexpr int UTS_PROC_HOSTNAME = 3;
constexpr int UTS_PROC_DOMAINNAME = 4;
void uts_sysctl_notify(int index);
// The calling task's names, read under the host-name lock.
void uts_copy(uts_name_record *out);
