// User-mode helpers on the host, where no program can start: a request is
// accepted and "started" at once, so a caller that does not wait sees
// success and its cleanup runs as after a real start. The last request is
// kept for tests. A module request (the module loader's release callback)
// is counted apart and answers what its test sets: no loader exists here.
#include <morvu/umh.h>
#include "seam_umh.h"
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/module.h>
#include <morvu/string.h>

namespace {
char last_request[1024];
unsigned int started;

// "path\nargv[1]...\n\nenvp[0]\n..." into last_request.
void record(const umh_request *info)
{
    size_t size = sizeof(last_request);
    size_t len = scnprintf(last_request, size, "%s", info->path);
    for (char **a = info->argv + 1; *a; a++)
        len += scnprintf(last_request + len, size - len, "\n%s", *a);
    len += scnprintf(last_request + len, size - len, "\n\n");
    for (char **e = info->envp; e && *e; e++)
        len += scnprintf(last_request + len, size - len, "%s\n", *e);
}
} // namespace

int seam_umh_status;
int seam_kmod_requests;
int seam_kmod_status = -ENOENT;
char seam_kmod_last_name[64];

umh_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp,
                                           int (*init)(umh_request *, credentials *),
                                           void (*cleanup)(umh_request *), void *data)
{
    auto *info = static_cast<umh_request *>(kzalloc(sizeof(umh_request), gfp));
    if (!info)
        return nullptr;
    info->path = path;
    info->argv = argv;
    info->envp = envp;
    info->init = init;
    info->cleanup = cleanup;
    info->data = data;
    return info;
}

int call_usermodehelper_exec(umh_request *info, int wait)
{
    if (!info)
        return -ENOMEM;
    info->wait = wait;
    record(info);
    started++;
    int ret = seam_umh_status;
    if (info->cleanup == module_loader_argv_free) {
        seam_kmod_requests++;
        (void)strscpy(seam_kmod_last_name, info->argv[3], sizeof(seam_kmod_last_name));
        ret = seam_kmod_status;
    }
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
    return ret;
}

const char *seam_umh_last_request() { return last_request; }
unsigned int seam_umh_started() { return started; }

// Shutdown stops helpers; here there are none running.
int usermode_helpers_disable(int) { return 0; }
