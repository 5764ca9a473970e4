# Time: clock sources, timekeeping, NTP, clock events, the tick, the timer
# wheel, high-resolution timers, the conversions and the MPIC's global
# timers, with the stand-ins they call. The board clock, the irq-work interrupt and the interrupt frame are
# the seam's (tests/host/seam/seam_time.cpp).
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/kernel/time/*.cpp
    ${ROOT}/kernel/power/*.cpp
    ${ROOT}/kernel/irq_work.cpp
    ${ROOT}/arch/powerpc/sysdev/mpic_timer.cpp)

# jiffies is the low word of jiffies_64, as the image's linker script says.
if(MORVU_HOST_PPC)
    set(_jiffies_alias "jiffies_64+4")
else()
    set(_jiffies_alias "jiffies_64")
endif()
function(morvu_jiffies_alias alias)
    target_link_options(morvu_kernel_host PUBLIC "-Wl,--defsym=jiffies=${alias}")
    # The containers' benchmark links its own copy of the kernel library.
    if(TARGET morvu_kernel_bench)
        target_link_options(morvu_kernel_bench PUBLIC "-Wl,--defsym=jiffies=${alias}")
    endif()
endfunction()
cmake_language(DEFER CALL morvu_jiffies_alias ${_jiffies_alias})
