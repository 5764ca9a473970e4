# Cross toolchain for the kernel image: Debian's powerpc-linux-gnu GCC 12,
# used freestanding.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++-12)
set(CMAKE_ASM_COMPILER powerpc-linux-gnu-gcc-12)
set(CMAKE_OBJCOPY powerpc-linux-gnu-objcopy)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
