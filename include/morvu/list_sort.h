// Stable merge sort of a list_head list, using no memory.
#pragma once
#include <morvu/list.h>

using list_cmp_func_t = int (*)(void *priv, const list_head *a, const list_head *b);

void list_sort(void *priv, list_head *head, list_cmp_func_t cmp);
