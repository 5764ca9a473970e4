// A release to run when the holder is done (a link's text).
#pragma once

struct delayed_call {
    void (*fn)(void *arg);
    void *arg;
};

inline void set_delayed_call(delayed_call *call, void (*fn)(void *), void *arg)
{
    call->fn = fn;
    call->arg = arg;
}

// Runs the release once; the record is empty afterwards.
inline void do_delayed_call(delayed_call *call)
{
    if (call->fn)
        call->fn(call->arg);
    call->fn = nullptr;
}
