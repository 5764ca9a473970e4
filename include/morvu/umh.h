// User-mode helpers: a program the kernel starts on its own behalf, with
// its own argument vector and environment, from a worker of the unbound
// workqueue.
#pragma once
#include <morvu/gfp.h>
#include <morvu/types.h>
#include <morvu/workqueue.h>

struct completion_event;
struct credentials;
struct sysctl_entry;

#define UMH_NO_WAIT 0
#define UMH_WAIT_EXEC 1
#define UMH_WAIT_PROC 2
#define UMH_KILLABLE 4

struct umh_request {
    work_item work;
    completion_event *complete; // exchanged atomically: who frees the request
    const char *path;
    char **argv;
    char **envp;
    int wait;
    int retval;
    int (*init)(umh_request *info, credentials *new_cred);
    void (*cleanup)(umh_request *info);
    void *data;
};

umh_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp,
                                       int (*init)(umh_request *info, credentials *new_cred),
                                       void (*cleanup)(umh_request *info), void *data);
// Consumes the request; the result is as the wait mode says.
int call_usermodehelper_exec(umh_request *info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

[[nodiscard]] int usermodehelper_read_trylock();
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock();
void usermode_helpers_enable(int depth = 0);
[[nodiscard]] int usermode_helpers_disable(int depth);

// The capability sets helpers are limited to (kernel/usermodehelper/).
extern u64 umh_bset, umh_inheritable;
[[nodiscard]] int umh_cap_sysctl_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
