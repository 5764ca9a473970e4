// A call the path walk makes once it is done with a link's text.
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

inline void do_delayed_call(delayed_call *call)
{
    if (call->fn)
        call->fn(call->arg);
}
