// A case's own descriptor table: the running task gets a fresh one and the
// old one back at the end.
#pragma once
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/sched.h>
#include <asm/current.h>

namespace ktest {

struct own_table {
    task_struct *me = get_current();
    files_table *saved = me->files;
    files_table *t = nullptr;
    own_table()
    {
        files_table empty;
        files_table_init(&empty);
        int err;
        t = files_struct_dup(&empty, 0, &err);
        me->files = t;
    }
    ~own_table()
    {
        if (me->files)
            files_struct_put(me->files);
        me->files = saved;
        flush_delayed_fput();
    }
    own_table(const own_table &) = delete;
    own_table &operator=(const own_table &) = delete;
};

} // namespace ktest
