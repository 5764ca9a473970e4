// /proc/powerpc, and /proc/rtas on machines whose tree has firmware
// run-time services.
#include <morvu/init.h>
#include <morvu/of.h>
#include <morvu/proc_fs.h>

int __init ppc_proc_powerpc_init()
{
    proc_dir_entry *root = proc_mkdir("powerpc", nullptr);
    if (!root)
        return 1;
    of_node *rtas = of_find_node_by_path("/rtas");
    if (!rtas)
        return 0;
    of_node_put(rtas);
    if (!proc_mkdir("rtas", root) || !proc_symlink("rtas", nullptr, "powerpc/rtas"))
        return 1;
    return 0;
}
core_startup_call(ppc_proc_powerpc_init);
