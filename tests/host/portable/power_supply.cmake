# The power-supply class for its fuzz target: the property files and the
# charger triggers (the target builds the core itself, for its start-up).
set(MORVU_FUZZ_EXTRA_fuzz_psy_sysfs ${ROOT}/drivers/power/supply/power_supply_sysfs.cpp
    ${ROOT}/drivers/power/supply/power_supply_leds.cpp)
