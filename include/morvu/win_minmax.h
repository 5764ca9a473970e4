// Windowed min/max in constant space: the best value within a sliding time
// window, kept as the best, second-best and third-best samples of the
// window's later parts. The caller serialises updates.
#pragma once
#include <morvu/types.h>

struct minmax_sample {
    u32 t; // time, compared with wrap-around differences
    u32 v;
};

struct minmax_window {
    minmax_sample s[3];
};

inline u32 minmax_get(const minmax_window *m) { return m->s[0].v; }

inline u32 minmax_reset(minmax_window *m, u32 t, u32 meas)
{
    minmax_sample val = {t, meas};
    m->s[2] = m->s[1] = m->s[0] = val;
    return m->s[0].v;
}

u32 minmax_window_update(minmax_window *m, u32 win, const minmax_sample *val);
u32 minmax_running_max(minmax_window *m, u32 win, u32 t, u32 meas);
u32 minmax_track_min(minmax_window *m, u32 win, u32 t, u32 meas);
