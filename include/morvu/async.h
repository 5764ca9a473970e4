// Asynchronous calls: functions run later in worker threads of their own,
// and a wait for all of them.
#pragma once
#include <morvu/types.h>

using async_cookie_t = u64;
using async_func_t = void (*)(void *data, async_cookie_t cookie);

async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
inline async_cookie_t async_schedule(async_func_t func, void *data) { return async_schedule_node(func, data, -1); }
void async_synchronize_full();
