// Stand-in for the vDSO's time data page until the vDSO exists: the
// timekeeper and the time zone are published to nobody.
#pragma once

struct timekeeper_state;
void vdso_data_update(const timekeeper_state *tk);
void vdso_data_update_tz();
