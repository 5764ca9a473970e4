// Stand-ins for the controllers whose own records are not built yet: each
// state is the bare common part, with the flags, dependencies and file
// arrays the real records carry, so that the core's masks already match.
#include <morvu/cgroup.h>
#include <morvu/bitops.h>
#include <morvu/slab.h>

static cgroup_controller_state *standin_css_alloc(cgroup_controller_state *)
{
    return static_cast<cgroup_controller_state *>(kzalloc(sizeof(cgroup_controller_state), GFP_KERNEL));
}

static void standin_css_free(cgroup_controller_state *css) { kfree(css); }

static constinit cgroup_file_type cpu_standin_files[] = {{}};

constinit cgroup_subsys cpu_cgrp_subsys = {
    .css_alloc = standin_css_alloc, .css_free = standin_css_free, .early_init = true, .threaded = true,
    .dfl_cftypes = cpu_standin_files,
};
constinit cgroup_subsys cpuacct_cgrp_subsys = {
    .css_alloc = standin_css_alloc, .css_free = standin_css_free, .early_init = true,
};
