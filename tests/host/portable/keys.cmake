# The key retention service (security/keys/, listed with the credentials in
# cred.cmake). Its real-time clock and random draws are linked through
# --wrap so tests can set them (seam_keys.cpp).
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC
    -Wl,--wrap=_Z22ktime_get_real_secondsv -Wl,--wrap=_Z14get_random_u32v)
