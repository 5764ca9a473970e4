/* The 32-bit vDSO: one read-and-execute segment linked at 0. */
OUTPUT_FORMAT("elf32-powerpc", "elf32-powerpc", "elf32-powerpc")
OUTPUT_ARCH(powerpc:common)

SECTIONS
{
    . = SIZEOF_HEADERS;
    .hash           : { *(.hash) }                  :text
    .gnu.hash       : { *(.gnu.hash) }
    .dynsym         : { *(.dynsym) }
    .dynstr         : { *(.dynstr) }
    .gnu.version    : { *(.gnu.version) }
    .gnu.version_d  : { *(.gnu.version_d) }
    .gnu.version_r  : { *(.gnu.version_r) }
    .note           : { *(.note.*) }                :text :note
    . = ALIGN(16);
    .text           : { *(.text .text.*) }          :text
    __ftr_fixup     : { *(__ftr_fixup) }
    __mmu_ftr_fixup : { *(__mmu_ftr_fixup) }
    __lwsync_fixup  : { *(__lwsync_fixup) }
    .eh_frame_hdr   : { *(.eh_frame_hdr) }          :text :eh_frame_hdr
    .eh_frame       : { KEEP(*(.eh_frame)) }        :text
    .dynamic        : { *(.dynamic) }               :text :dynamic
    .got            : { *(.got) }                   :text
    .plt            : { *(.plt) }
    .rela.dyn       : { *(.rela .rela.*) }

    /DISCARD/ : {
        *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* .comment .note.GNU-stack)
    }
}

PHDRS
{
    text         PT_LOAD FILEHDR PHDRS FLAGS(5);
    dynamic      PT_DYNAMIC FLAGS(4);
    note         PT_NOTE FLAGS(4);
    eh_frame_hdr PT_GNU_EH_FRAME;
}
