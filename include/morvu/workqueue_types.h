// The work item itself, for records that embed one without queueing it
// (the queueing calls are in <morvu/workqueue.h>).
#pragma once
#include <morvu/list.h>
#include <morvu/types.h>

struct work_item;
using work_func_t = void (*)(work_item *work);

// The data word of an item.
constexpr unsigned long WORK_STRUCT_PENDING = 0x1;
constexpr unsigned long WORK_STRUCT_INACTIVE = 0x2;
constexpr unsigned long WORK_STRUCT_PWQ = 0x4;
constexpr unsigned long WORK_STRUCT_LINKED = 0x8;
constexpr unsigned int WORK_STRUCT_COLOR_SHIFT = 4;
constexpr unsigned int WORK_NR_COLORS = 15;
constexpr int WORK_NO_COLOR = 15;
constexpr unsigned long WORK_STRUCT_FLAG_MASK = 0xff;
constexpr unsigned long WORK_OFFQ_CANCELING = 0x10;
constexpr unsigned int WORK_OFFQ_POOL_SHIFT = 5;
constexpr unsigned long WORK_OFFQ_POOL_NONE = ~0UL >> WORK_OFFQ_POOL_SHIFT;
constexpr unsigned long WORK_DATA_INIT = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT;
#ifndef MORVU_HOST
static_assert(WORK_DATA_INIT == 0xffffffe0 && WORK_OFFQ_POOL_NONE == 0x7ffffff);
#endif

// No particular CPU: one past the last possible CPU.
constexpr int WORK_CPU_UNBOUND = 1;

// work_busy() bits.
constexpr unsigned int WORK_BUSY_PENDING = 1;
constexpr unsigned int WORK_BUSY_RUNNING = 2;

// A fresh item (also as a static initialiser, `= {}`) owns no pool.
struct work_item {
    unsigned long data = WORK_DATA_INIT;
    list_head entry{&entry, &entry};
    work_func_t func = nullptr;
};
#define WORK_ITEM_INIT(n, f) { .data = WORK_DATA_INIT, .func = (f) }

