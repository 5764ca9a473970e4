# Boot and CPU entry: the processor table is portable C++. In the PowerPC
# build the tuned string, copy and checksum routines are assembled too,
# under boot_* names so they sit beside the C library's.
list(APPEND MORVU_HOST_SOURCE_GLOBS ${ROOT}/arch/powerpc/kernel/cputable.cpp)

if(MORVU_HOST_PPC)
    enable_language(ASM)
    set(_boot_asm ${ROOT}/arch/powerpc/lib/string_32.S ${ROOT}/arch/powerpc/lib/checksum_32.S
        ${ROOT}/arch/powerpc/lib/copy_32.S)
    add_library(morvu_boot_asm STATIC ${_boot_asm})
    target_include_directories(morvu_boot_asm PRIVATE ${ROOT}/arch/powerpc/include)
    target_compile_definitions(morvu_boot_asm PRIVATE MORVU_HOST_PPC __ASSEMBLY__
        memcpy=boot_memcpy generic_memcpy=boot_generic_memcpy memmove=boot_memmove
        memset=boot_memset memset16=boot_memset16 memcmp=boot_memcmp memchr=boot_memchr
        strlen=boot_strlen strncpy=boot_strncpy strncmp=boot_strncmp
        __div64_32=boot_div64_32 __copy_tofrom_user=boot_copy_tofrom_user
        __arch_clear_user=boot_clear_user __csum_partial=boot_csum_partial
        csum_partial_copy_generic=boot_csum_partial_copy_generic
        csum_ipv6_magic=boot_csum_ipv6_magic
        ppc_memcpy_nocache_site=boot_memcpy_nocache_site
        ppc_memset_nocache_site=boot_memset_nocache_site)
    target_compile_options(morvu_boot_asm PRIVATE -Wa,--noexecstack)
    cmake_language(DEFER CALL target_link_libraries morvu_host_tests PRIVATE morvu_boot_asm)
    cmake_language(DEFER CALL target_link_libraries morvu_host_ubifs_tests PRIVATE morvu_boot_asm)
    cmake_language(DEFER CALL target_compile_definitions morvu_host_tests PRIVATE MORVU_BOOT_ASM=1)
endif()
