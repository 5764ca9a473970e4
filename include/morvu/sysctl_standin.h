// The sysctl table entry and the integer parsers its handlers call; the
// sysctl core replaces this file.
#pragma once
#include <morvu/types.h>

struct ctl_table {
    const char *procname;
    void *data;
    int maxlen;
    unsigned short mode;
    void *extra1;
    void *extra2;
};

int proc_dointvec(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
