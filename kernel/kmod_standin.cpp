// Stand-in for the module loader: module references and module requests.
#include <morvu/module_standin.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>

// Counts references on live modules and meets a module request by recording its formatted name,
// cut to 63 characters, counting it and failing with -ENOENT.
constinit int kmod_standin_requests;
constinit char kmod_standin_last_name[64];

bool try_module_get(module *mod)
{
    // Null succeeds with nothing counted; module_put skips null to match.
    if (!mod)
        return true;
    if (!mod->live)
        return false;
    mod->refcnt++;
    return true;
}

void module_put(module *mod)
{
    if (mod)
        mod->refcnt--;
}

int __request_module(bool, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(kmod_standin_last_name, sizeof(kmod_standin_last_name), fmt, ap);
    va_end(ap);
    kmod_standin_requests++;
    return -ENOENT;
}
