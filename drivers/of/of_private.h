// State shared by the tree's own files (and its tests).
#pragma once
#include <morvu/of.h>
#include <morvu/list.h>

struct of_alias_entry {
    list_head link;
    const char *alias;
    of_node *np;
    int id;
    char stem[];
};

#define OF_PHANDLE_CACHE_SZ 128
extern of_node *of_phandle_cache[OF_PHANDLE_CACHE_SZ];
extern list_head of_alias_list;

int of_node_addr_cells_from(const of_node *np);
int of_node_size_cells_from(const of_node *np);
