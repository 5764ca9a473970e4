// Stand-in for terminal creation and release until the terminal core's
// open path exists: references are counted, and nobody creates a terminal
// that could reach its last one outside the tests' own records.
#include "tty_internal.h"
#include <morvu/bug.h>

void tty_kref_get(tty_struct *tty) { refcount_inc(&tty->kref); }

void tty_kref_put(tty_struct *tty)
{
    if (tty)
        WARN_ON(refcount_dec_and_test(&tty->kref));
}
