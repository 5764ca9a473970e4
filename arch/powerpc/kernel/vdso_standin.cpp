// Stand-in for the vDSO data page: no page is mapped to user space yet.
#include <morvu/vdso_standin.h>

void vdso_data_update(const timekeeper_state *) {}
void vdso_data_update_tz() {}
