// The start routine: brings every subsystem up in a fixed order, assembles
// and parses the command line, and hands over to process 1.
#include <morvu/cgroup.h>
#include <morvu/shmem_fs.h>
#include <morvu/utsname.h>
#include <morvu/version.h>
#include <morvu/system_state.h>
#include <morvu/init.h>
#include <morvu/umh.h>
#include <morvu/device.h>
#include <morvu/moduleparam.h>
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <morvu/printk.h>
#include <morvu/reboot.h>
#include <morvu/ktest.h>
#include <morvu/fdtable.h>
#include <morvu/do_mounts.h>
#include <morvu/string.h>
#include <morvu/irqflags.h>
#include <morvu/err.h>
#include <morvu/bug.h>
#include <morvu/extable.h>
#include <morvu/sched.h>
#include <morvu/tick.h>
#include <morvu/timer.h>
#include <morvu/hrtimer.h>
#include <morvu/timekeeping.h>
#include <morvu/cpuhotplug.h>
#include <morvu/irq.h>
#include <morvu/interrupt.h>
#include <morvu/kthread.h>
#include <morvu/workqueue.h>
#include <morvu/async.h>
#include <morvu/completion.h>
#include <morvu/pid.h>
#include <morvu/cred.h>
#include <morvu/file_table.h>
#include <morvu/proc_fs.h>
#include <morvu/errno.h>
#include <asm/pgtable.h>
#include "main_steps.h"
#include <morvu/sysctl.h>
#include <morvu/dcache.h>
#include <morvu/seq_file.h>
#include <morvu/random.h>
#include <morvu/boot_calls.h>
#include <morvu/signal.h>
#include <morvu/futex.h>
#include <morvu/posix-timers.h>
#include <morvu/buffer_head.h>

// Boots the kernel on one task, then splits into process 1, kthreadd and the idle task.
// start_kernel enters boot_main, which sets up the early subsystems with interrupts off, parses
// the command line, turns interrupts on and ends in boot_rest_start. That starts
// first_process_main, whose boot_late_start waits on kthreadd_done until kthreadd_task is set,
// then runs the registered start-up calls and opens the console. Start-up memory is freed after
// that, and an init program is executed. The order of the steps is the contract here, as many of
// them use what an earlier one has set up.
extern const boot_option_record __setup_start[], __setup_end[];
extern const startup_call_t __initcall_start[], __initcall0_start[], __initcall1_start[], __initcall2_start[],
    __initcall3_start[], __initcall4_start[], __initcall5_start[], __initcall6_start[], __initcall7_start[],
    __initcall_end[];
extern const startup_call_t __con_initcall_start[], __con_initcall_end[];

// Start-up data, given back once booting is done, so setup_command_line copies the text into
// memory that stays.
char boot_cmdline[COMMAND_LINE_SIZE] __initdata;
boot_option_table boot_options = {__setup_start, __setup_end};
startup_call_table console_startup_call_table = {__con_initcall_start, __con_initcall_end};
bool static_key_initialized;
// True from the local_irq_disable at the top of boot_main until just before its local_irq_enable.
bool early_boot_irqs_disabled;

// Ten bounds make nine ranges, range i running from bounds[i] up to bounds[i + 1]. Range 0 holds
// the early calls, and levels 0 to 7 are ranges 1 to 8.
static const startup_call_levels startup_levels = {{
    __initcall_start, __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start,
    __initcall4_start, __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
}};

// Moves the initial RAM disk's end below an appended boot configuration.
static void __init bootconfig_strip()
{
    if (!initrd_end)
        return;
    static const char magic[] = "#BOOTCONFIG\n";
    // The 12-byte magic may be followed by up to three bytes of padding, hence four distances from
    // the end. With initrd_end at 0x1000 and one byte of padding, the magic starts at 0xff3 and is
    // found at back = 13.
    for (unsigned long back = 12; back <= 15; back++) {
        const char *p = reinterpret_cast<const char *>(initrd_end - back);
        if (memcmp(p, magic, 12) != 0)
            continue;
        // Eight bytes of header precede the magic. The first four are the size, and the other four
        // are not looked at.
        auto *hdr = reinterpret_cast<const unsigned char *>(p - 8);
        // Built byte by byte, so neither the CPU's byte order nor the header's alignment matters:
        // 10 01 00 00 gives 0x110, or 272.
        u32 size = (u32)hdr[0] | (u32)hdr[1] << 8 | (u32)hdr[2] << 16 | (u32)hdr[3] << 24;
        // The data lies directly before the header. With the magic at 0x5000 and a size of 0x100,
        // it starts at 0x4ef8, which becomes the new initrd_end.
        unsigned long data = reinterpret_cast<unsigned long>(p) - 8 - size;
        // Data starting below initrd_start cannot belong to the image. The size is then
        // disbelieved and initrd_end stays as it was.
        if (data < initrd_start || size > reinterpret_cast<unsigned long>(p)) {
            pr_err("bootconfig size %d is greater than initrd size %ld\n", (int)size,
                   (long)(initrd_end - initrd_start));
            return;
        }
        initrd_end = data;
        return;
    }
}

// Makes two copies from two sources: boot_cmdline becomes saved_cmdline, which is logged and
// passed to random_boot_init, while the string from ppc_setup_arch becomes parse_cmdline for the
// parser. A failed allocation panics, as booting cannot go on without them.
static void __init setup_command_line(char *command_line)
{
    size_t len = strlen(boot_cmdline) + 1;
    // The slab allocator is not up until mm_start, so the memory comes from memblock.
    saved_cmdline = static_cast<char *>(memblock_alloc_try_nid(len, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
    if (!saved_cmdline)
        panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", len);
    size_t plen = strlen(command_line) + 1;
    parse_cmdline = static_cast<char *>(memblock_alloc_try_nid(plen, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
    if (!parse_cmdline)
        panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", plen);
    memcpy(saved_cmdline, boot_cmdline, len);
    memcpy(parse_cmdline, command_line, plen);
}

// The order matters: memory first, then the slab allocator, then the caches and the vmalloc space.
// boot_main has finished its memblock copies of the command line before it calls this.
static void __init mm_start()
{
    pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off", init_on_alloc ? "on" : "off",
            init_on_free ? "on" : "off");
    if (init_on_free)
        pr_info("mem auto-init: clearing system memory may take some time...\n");
    ppc_mem_start();
    slab_init();
    ppc_pgdir_cache_setup();
    vmalloc_space_init();
    mm_cache_init();
}

// It sets the boot task's stack-protector value under its own frame, so
// its frame (and its caller's) cannot carry one.
__attribute__((no_stack_protector)) void __init boot_main()
{
    task_stack_mark_end(&init_task);
    cgroup_start_early();
    // Interrupts stay off until their descriptors, the controller, the timers and softirqs have
    // been set up below.
    local_irq_disable();
    early_boot_irqs_disabled = true;
    boot_cpu_mark_up();
    char banner[128];
    snprintf(banner, sizeof(banner), version_banner_format, UTS_SYSNAME, UTS_RELEASE, UTS_VERSION);
    printk(KERN_NOTICE "%s", banner);

    char *command_line = ppc_setup_arch();
    bootconfig_strip();
    setup_command_line(command_line);
    percpu_setup_areas();
    boot_cpu_hotplug_state_init();
    zonelists_build_all(nullptr);
    page_alloc_hotplug_setup();

    pr_notice("Kernel command line: %s\n", saved_cmdline);
    // Set ahead of both parsing passes, so parameter handlers already run with the flag true.
    static_key_initialized = true;
    boot_parse_early_param();
    char *after_dashes = param_args_parse("Booting kernel", parse_cmdline, __start___param,
                                          (unsigned)(__stop___param - __start___param), -1, -1, nullptr,
                                          boot_unknown_option);
    // Only a real string gets a second pass; null and error pointers are skipped. This pass has no
    // parameter table, so its words go to boot_set_init_arg. In "quiet -- single", that is
    // "single".
    if (!IS_ERR_OR_NULL(after_dashes))
        param_args_parse("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, boot_set_init_arg);

    log_buf_setup();
    dentry_inode_hash_early_init();
    exception_table_sort_at_boot();
    ppc_trap_init();
    mm_start();

    sched_startup();
    // sched_startup has to return with interrupts off, because nothing is ready to handle one yet.
    // If it did not, they are turned off again and the boot continues.
    if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
        local_irq_disable();
    radix_tree_cache_init();
    workqueue_boot_init();
    rcu_core_init();
    irq_descs_early_init();
    ppc_init_irq();
    tick_boot_init();
    timer_wheel_boot_init();
    hrtimer_boot_init();
    softirq_boot_init();
    timekeeping_boot_init();
    ppc_time_init();
    random_boot_init(saved_cmdline);
    {
        // The boot task's stack-protector value.
        unsigned long tb;
        // A zero reading would add nothing to the value below, so the counter is read until it is
        // nonzero. This needs a counter that is running, or the loop does not end.
        do {
            tb = ppc_read_tbl();
        } while (!tb);
        // Comes after random_boot_init, because get_random_u32 supplies the main part of the
        // value.
        init_task.stack_canary = get_random_u32() ^ (u32)tb ^ MORVU_VERSION_CODE;
    }

    WARN(!irqs_disabled(), "Interrupts were enabled early\n");
    // Cleared before interrupts go on, so that no handler sees the flag still set.
    early_boot_irqs_disabled = false;
    local_irq_enable();

    slab_init_late();
    console_boot_start();
    // The panic waits until console_boot_start has run, so that its message has a console to
    // reach.
    if (boot_panic_later)
        panic("Too many boot %s vars at `%s'", boot_panic_later, boot_panic_param);
    // An image whose first page frame lies under min_low_pfn counts as overwritten, for example
    // frame 0x300 with a limit of 0x400. Clearing initrd_start is what disables it; a nonzero
    // initrd_below_start_ok skips the check.
    if (initrd_start && !initrd_below_start_ok &&
        page_to_pfn(virt_to_page(reinterpret_cast<void *>(initrd_start))) < min_low_pfn) {
        pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
                page_to_pfn(virt_to_page(reinterpret_cast<void *>(initrd_start))), min_low_pfn);
        initrd_start = 0;
    }
    pcp_setup_all();
    sched_clock_start();
    ppc_calibrate_delay();
    pid_max_init();
    anon_vma_init();
    (void)cred_cache_init();
    task_cache_init();
    process_caches_init();
    (void)uts_ns_cache_init();
    buffer_head_init();
    key_start();
    vfs_object_caches_init();
    page_wait_table_setup();
    sigqueue_cache_init();
    futex_boot_init();
    posix_timers_init();
    seq_file_start();
    proc_startup();
    nsfs_start();
    cgroup_start();
    boot_rest_start();
}

// C linkage keeps the symbol unmangled, so the boot head can enter by this name.
extern "C" void start_kernel(void *fdt);

// The boot head enters here with the virtual address of the device tree,
// which its machine start step has already scanned.
extern "C" __attribute__((no_stack_protector)) void __init start_kernel(void *)
{
    boot_main();
}

// Process 1 and kthreadd are started before anything may sleep; the boot
// task then becomes the idle task.
static constinit DECLARE_COMPLETION(kthreadd_done);

static int first_process_main(void *);

// The boot task's descriptor table: process 1 starts from a copy of it,
// kthreadd shares it.
static constinit files_table boot_files;

// Process 1 is created before kthreadd so that it gets the first pid. It may run at once, but
// boot_late_start holds it at kthreadd_done until kthreadd can be used.
void boot_rest_start()
{
    rcu_scheduler_start();
    files_table_init(&boot_files);
    init_task.files = &boot_files;
    int pid = start_kernel_thread_fn(first_process_main, nullptr, CLONE_FS);
    BUG_ON(pid < 0 || !task_lookup_by_vnr(pid));
    pid = start_kernel_thread_fn(kthreadd_main, nullptr, CLONE_FS | CLONE_FILES);
    BUG_ON(pid < 0);
    // Must be set before the completion, since process 1 starts worker threads as soon as it
    // passes the wait, and creating them needs kthreadd.
    kthreadd_task = task_lookup_by_vnr(pid);
    BUG_ON(!kthreadd_task);
    // Also set before the completion, so process 1 leaves its wait with the new state in place.
    system_state = SYSTEM_SCHEDULING;
    complete(&kthreadd_done);
    schedule_with_preempt_off();
    idle_startup_entry(CPUHP_ONLINE);
}

// The part of the boot that may sleep, run by process 1. It returns early when test suites are to
// run; otherwise it also settles which root the init program comes from.
void boot_late_start()
{
    wait_for_completion(&kthreadd_done);
    // From here on allocations may reclaim and do I/O.
    gfp_allowed_mask = GFP_ALL_MASK;
    // Process 1 receives the reset-key request until a sysctl names another.
    cad_pid = get_task_pid(get_current(), PIDTYPE_PID);
    workqueue_start_workers();
    vmstat_setup();
    rcu_spawn_tasks_kthread_generic();
    // Range 0 alone: the early calls run before sched_late_startup and the device model.
    for (const startup_call_t *fn = startup_levels.bounds[0]; fn < startup_levels.bounds[1]; fn++)
        startup_call_run(*fn);
    sched_late_startup();
    zones_contiguity_init();
    device_model_start();
    irq_proc_init();
    usermode_helpers_enable();
    // The early calls ran above: the levels alone.
    startup_call_levels levels = startup_levels;
    // Makes range 0 empty in a local copy, so startup_levels_run does not call the early functions
    // a second time.
    levels.bounds[0] = levels.bounds[1];
    startup_levels_run(&levels, __start___param, (unsigned)(__stop___param - __start___param));
    init_console_open();
    // The test image's suites end the boot before any program runs, and
    // they test the root mount on the initial root themselves.
    if (ktest_suites_run())
        return;
    // A nonzero result means the program cannot be used from the initial root. Clearing the
    // pointer makes first_process_main skip it and go on to init_command or the built-in paths, on
    // the root that root_prepare sets up.
    if (rdinit_command && boot_eaccess(rdinit_command)) {
        rdinit_command = nullptr;
        root_prepare();
    }
}

// Opens the console once and duplicates it three times, which fills descriptors 0, 1 and 2 of the
// still empty table. The final fput drops only the reference from opening. On failure the boot
// goes on without these descriptors.
void init_console_open()
{
    file *f = filp_open("/dev/console", O_RDWR, 0);
    if (IS_ERR(f)) {
        pr_err("Warning: unable to open an initial console.\n");
        return;
    }
    for (int i = 0; i < 3; i++)
        (void)boot_dup(f);
    fput(f);
}

// Replaces only argument 0 and keeps the rest, so each candidate program gets the same boot
// arguments under its own name. Returns 0 once the program is loaded, else an error.
int init_run_program(const char *path)
{
    init_argv[0] = path;
    pr_info("Run %s as init process\n", path);
    pr_debug("  with arguments:\n");
    for (const char *const *p = init_argv; *p; p++)
        pr_debug("    %s\n", *p);
    pr_debug("  with environment:\n");
    for (const char *const *p = init_envp; *p; p++)
        pr_debug("    %s\n", *p);
    return kernel_exec_program(path, init_argv, init_envp);
}

// A missing file is normal while going through candidates, so -ENOENT is not logged. Any other
// error is, and both are returned so that the caller tries the next path.
int init_try_program(const char *path)
{
    int ret = init_run_program(path);
    if (ret && ret != -ENOENT)
        pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", path, ret);
    return ret;
}

// The body of process 1. Returning 0 after a successful exec lets the thread carry on as the
// loaded program; the other ways out are a restart after the test suites or a panic.
static int first_process_main(void *)
{
    boot_late_start();
    // Asynchronous calls may still be running start-up code, so they must finish before
    // ppc_free_startup_memory.
    async_synchronize_full();
    // The suites call start-up code: they run before it is freed.
    if (ktest_suites_run()) {
        ktest_run_all();
        machine_restart(nullptr);
    }
    ppc_free_startup_memory();
    if (rodata_enabled) {
        // Lets queued RCU callbacks finish before the kernel's mappings are protected.
        rcu_barrier();
        ppc_protect_kernel_text();
    } else {
        pr_info("Kernel memory protection disabled.\n");
    }
    system_state = SYSTEM_RUNNING;
    do_sysctl_args();

    // A failure here is logged and falls through to the next choices, whereas a failing
    // init_command panics, since it was asked for by name.
    if (rdinit_command) {
        int ret = init_run_program(rdinit_command);
        if (!ret)
            return 0;
        pr_err("Failed to execute %s (error %d)\n", rdinit_command, ret);
    }
    if (init_command) {
        int ret = init_run_program(init_command);
        if (!ret)
            return 0;
        panic("Requested init %s failed (error %d).", init_command, ret);
    }
    // Tried in order until one loads. If /sbin/init is missing and /etc/init gives -EACCES, only
    // the second is logged, and /bin/init is tried next.
    static const char *const builtin[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};
    for (const char *path : builtin)
        if (!init_try_program(path))
            return 0;
    panic("No working init found.  Try passing init= option to kernel. "
          "See Morvu Documentation/admin-guide/init.rst for guidance.");
}
