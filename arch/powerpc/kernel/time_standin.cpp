// Stand-in for the time-base calibration from the device tree.
void ppc_calibrate_decr_from_tree();
void ppc_calibrate_decr_from_tree() {}
