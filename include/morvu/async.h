// Asynchronous calls: functions run in the background on the unbound
// system workqueue, waited for by cookie within a domain.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

using async_cookie_t = u64;
using async_func_t = void (*)(void *data, async_cookie_t cookie);

constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ULL;

struct async_domain_rec {
    list_head pending;
    unsigned int registered : 1;
};
#define ASYNC_DOMAIN(name) async_domain_rec name = {LIST_HEAD_INIT((name).pending), 1}
#define ASYNC_DOMAIN_EXCLUSIVE(name) async_domain_rec name = {LIST_HEAD_INIT((name).pending), 0}

extern async_domain_rec async_default_domain;

// Any context; never sleeps.
async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, async_domain_rec *domain);
async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain_rec *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_full();
void async_synchronize_full_domain(async_domain_rec *domain);
void async_unregister_domain(async_domain_rec *domain);
bool current_is_async();
