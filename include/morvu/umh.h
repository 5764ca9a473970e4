// User-mode helpers: a program started by the kernel with its own argument
// vector and environment.
#pragma once
#include <morvu/gfp.h>

struct subprocess_info;

#define UMH_NO_WAIT 0
#define UMH_WAIT_EXEC 1
#define UMH_WAIT_PROC 2

struct subprocess_info {
    const char *path;
    char **argv;
    char **envp;
    int wait;
    int retval;
    int (*init)(subprocess_info *info, void *new_cred);
    void (*cleanup)(subprocess_info *info);
    void *data;
};

subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp,
                                           int (*init)(subprocess_info *info, void *new_cred),
                                           void (*cleanup)(subprocess_info *info), void *data);
// Starts the program; the cleanup runs once it has started or failed to.
int call_usermodehelper_exec(subprocess_info *info, int wait);
