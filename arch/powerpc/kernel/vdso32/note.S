// The "Morvu" note: the kernel version code (type 0) and a one-byte note
// of type 0x100.
#include <morvu/version.h>

.macro note_begin type, descsz
    .balign 4
    .long   6                       // name size, "Morvu" and its zero
    .long   \descsz
    .long   \type
    .asciz  "Morvu"
    .balign 4
.endm

    .section .note.Morvu, "a", @note
    note_begin 0, 4
    .long   MORVU_VERSION_CODE
    note_begin 0x100, 1
    .byte   0
    .balign 4
