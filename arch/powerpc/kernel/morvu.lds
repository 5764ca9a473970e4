/* Linker script of the kernel image: linked at 0xc0000000, loaded at 0. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(ppc_boot_entry)

KERNELBASE = 0xc0000000;

PHDRS
{
    text PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = KERNELBASE;
    _text = .;
    _stext = .;

    .head.text : AT(0) { KEEP(*(.head.text)) } :text

    .text : {
        __sched_text_start = .;
        *(.sched.text)
        __sched_text_end = .;
        *(.text .text.*)
        *(.fixup)
    }
    _etext = .;

    . = ALIGN(4096);
    __start_rodata = .;
    .rodata : {
        /* The system-call table opens the read-only data. */
        KEEP(*(.rodata.syscall_table))
        *(.rodata .rodata.*)
        /* The scheduling classes, weakest first: compared by position. */
        . = ALIGN(4);
        KEEP(*(sched_class_0))
        KEEP(*(sched_class_1))
        KEEP(*(sched_class_2))
        KEEP(*(sched_class_3))
        . = ALIGN(4);
        __start_ktest_cases = .;
        KEEP(*(.ktest_cases))
        __stop_ktest_cases = .;
        . = ALIGN(4);
        __start___param = .;
        KEEP(*(__param))
        __stop___param = .;
    }

    /* Export tables for modules, sorted by name (one section per symbol). */
    . = ALIGN(4);
    __ksymtab : {
        __start___ksymtab = .;
        KEEP(*(SORT(___ksymtab+*)))
        __stop___ksymtab = .;
    }
    __ksymtab_gpl : {
        __start___ksymtab_gpl = .;
        KEEP(*(SORT(___ksymtab_gpl+*)))
        __stop___ksymtab_gpl = .;
    }
    __ksymtab_strings : { KEEP(*(__ksymtab_strings)) }

    . = ALIGN(4);
    __ex_table : {
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
    }

    . = ALIGN(4);
    __bug_table : {
        __start___bug_table = .;
        KEEP(*(__bug_table))
        __stop___bug_table = .;
    }

    . = ALIGN(8);
    __ftr_fixup : { __start___ftr_fixup = .; KEEP(*(__ftr_fixup)) __stop___ftr_fixup = .; }
    __mmu_ftr_fixup : { __start___mmu_ftr_fixup = .; KEEP(*(__mmu_ftr_fixup)) __stop___mmu_ftr_fixup = .; }
    __lwsync_fixup : { __start___lwsync_fixup = .; KEEP(*(__lwsync_fixup)) __stop___lwsync_fixup = .; }
    __spec_barrier_fixup : { __start___spec_barrier_fixup = .; KEEP(*(__spec_barrier_fixup)) __stop___spec_barrier_fixup = .; }
    . = ALIGN(4);
    .machine.desc : { __machine_desc_start = .; KEEP(*(.machine.desc)) __machine_desc_end = .; }
    __end_rodata = .;

    . = ALIGN(4096);
    _sdata = .;
    .data : {
        /* The external-interrupt entry's block: no @ha boundary inside. */
        . = ALIGN(512);
        __irq_entry_data_start = .;
        KEEP(*(.data..irq_entry))
        __irq_entry_data_end = .;
        *(.data .data.*)
        *(.sdata .sdata.*)
    }
    . = ALIGN(8192);
    .data..init_task : { KEEP(*(.data..init_task)) }
    _edata = .;

    /* Start-up code and data, freed before the first user program runs. */
    . = ALIGN(4096);
    __init_begin = .;
    .init.text : { _sinittext = .; *(.init.text .init.text.*) _einittext = .; }
    .init.data : {
        *(.init.data .init.data.*)
        *(.init.rodata .init.rodata.*)
        . = ALIGN(4);
        __setup_start = .;
        KEEP(*(.init.setup))
        __setup_end = .;
        __initcall_start = .;
        KEEP(*(.initcallearly.init))
        __initcall0_start = .;
        KEEP(*(.initcall0.init))
        __initcall1_start = .;
        KEEP(*(.initcall1.init))
        __initcall2_start = .;
        KEEP(*(.initcall2.init))
        __initcall3_start = .;
        KEEP(*(.initcall3.init))
        __initcall4_start = .;
        KEEP(*(.initcall4.init))
        __initcall5_start = .;
        KEEP(*(.initcall5.init))
        __initcallrootfs_start = .;
        KEEP(*(.initcallrootfs.init))
        __initcall6_start = .;
        KEEP(*(.initcall6.init))
        __initcall7_start = .;
        KEEP(*(.initcall7.init))
        __initcall_end = .;
        __con_initcall_start = .;
        KEEP(*(.con_initcall.init))
        __con_initcall_end = .;
    }
    .init_array : { *(.init_array .init_array.*) *(.ctors .ctors.*) }
    ASSERT(__irq_entry_data_end - __irq_entry_data_start <= 512,
           "the external-interrupt entry's words must fit one 512-byte window")
    ASSERT(SIZEOF(.init_array) == 0, "global constructors are not allowed in the kernel")
    . = ALIGN(4096);
    __init_end = .;

    . = ALIGN(8);
    __bss_start = .;
    .bss : {
        *(.sbss .sbss.*)
        *(.bss .bss.*)
        *(COMMON)
    }
    . = ALIGN(8);
    __bss_stop = .;
    . = ALIGN(4096);
    _end = .;

    /* The 32-bit tick counter is the low word of the 64-bit one: the second
       word on this big-endian machine. */
    jiffies = jiffies_64 + 4;

    /DISCARD/ : {
        *(.comment)
        *(.eh_frame)
        *(.note.*)
        *(.gnu.attributes)
        *(.fini_array*)
        *(.dtors*)
    }
}
