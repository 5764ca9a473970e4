// The platform data the DE-VOZ4900 v1's wireless driver reads from its two
// radios: the calibration image to load and the LEDs wired to the chip.
#pragma once

struct wmac_led {
    const char *name;
    unsigned gpio;
    bool active_low;
};

struct wmac_platform_data {
    const char *eeprom_name;
    const wmac_led *leds;
    int num_leds;
};

extern const wmac_platform_data tl_duz4900_v1_radio0_pdata;
extern const wmac_platform_data tl_duz4900_v1_radio1_pdata;
