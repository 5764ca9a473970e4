// Windowed min/max: a new best resets all three samples; otherwise samples
// age out of the window and the later choices move up.
#include <morvu/win_minmax.h>

u32 minmax_window_update(minmax_window *m, u32 win, const minmax_sample *val)
{
    const u32 dt = val->t - m->s[0].t;
    if (dt > win) {
        // The best left the window: the later choices move up, twice when
        // the new best is also stale.
        m->s[0] = m->s[1];
        m->s[1] = m->s[2];
        m->s[2] = *val;
        if (val->t - m->s[0].t > win) {
            m->s[0] = m->s[1];
            m->s[1] = m->s[2];
            m->s[2] = *val;
        }
    } else if (m->s[1].t == m->s[0].t && dt > win / 4) {
        // A second choice from the second quarter of the window.
        m->s[2] = m->s[1] = *val;
    } else if (m->s[2].t == m->s[1].t && dt > win / 2) {
        // A third choice from the second half.
        m->s[2] = *val;
    }
    return m->s[0].v;
}

u32 minmax_running_max(minmax_window *m, u32 win, u32 t, u32 meas)
{
    const minmax_sample val = {t, meas};
    if (val.v >= m->s[0].v || val.t - m->s[2].t > win)
        return minmax_reset(m, t, meas);
    if (val.v >= m->s[1].v)
        m->s[2] = m->s[1] = val;
    else if (val.v >= m->s[2].v)
        m->s[2] = val;
    return minmax_window_update(m, win, &val);
}

u32 minmax_track_min(minmax_window *m, u32 win, u32 t, u32 meas)
{
    const minmax_sample val = {t, meas};
    if (val.v <= m->s[0].v || val.t - m->s[2].t > win)
        return minmax_reset(m, t, meas);
    if (val.v <= m->s[1].v)
        m->s[2] = m->s[1] = val;
    else if (val.v <= m->s[2].v)
        m->s[2] = val;
    return minmax_window_update(m, win, &val);
}
