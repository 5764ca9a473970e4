// The vDSO image, page-aligned in the data (start-up patches its data-page
// offset word) and padded to its two pages; a larger object fails here as
// well as in the build's size check.
    .data
    .balign 4096
    .globl  vdso_image, vdso_image_end
vdso_image:
    .incbin "vdso32.so"
    .org    vdso_image + 2 * 4096
vdso_image_end:
    .previous
