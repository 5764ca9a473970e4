// Smallest integer parsers for sysctl handlers: a write parses the integers
// of the buffer into the table's data, checked against the limits.
#include <morvu/sysctl_standin.h>
#include <morvu/kstrtox.h>
#include <morvu/parser.h>
#include <morvu/errno.h>

static int do_ints(ctl_table *t, int write, void *buffer, size_t *lenp, bool minmax)
{
    if (!write)
        return 0;
    const char *s = static_cast<const char *>(buffer);
    const char *end = s + *lenp;
    int *data = static_cast<int *>(t->data);
    int n = t->maxlen / (int)sizeof(int);
    int vals[8];
    int count = 0;
    while (s < end && count < n && count < 8) {
        while (s < end && (*s == ' ' || *s == '\t' || *s == '\n'))
            s++;
        if (s >= end)
            break;
        char *e;
        long v = simple_strtol(s, &e, 10);
        if (e == s)
            return -EINVAL;
        if (minmax && ((t->extra1 && v < *static_cast<int *>(t->extra1)) ||
                       (t->extra2 && v > *static_cast<int *>(t->extra2))))
            return -EINVAL;
        vals[count++] = (int)v;
        s = e;
    }
    if (!count)
        return -EINVAL;
    for (int i = 0; i < count; i++)
        data[i] = vals[i];
    return 0;
}

int proc_dointvec(ctl_table *t, int write, void *buffer, size_t *lenp, loff_t *)
{
    return do_ints(t, write, buffer, lenp, false);
}

int proc_dointvec_minmax(ctl_table *t, int write, void *buffer, size_t *lenp, loff_t *)
{
    return do_ints(t, write, buffer, lenp, true);
}
