// Stand-in for the module loader's queries until the loader exists.
#pragma once

// The "Modules linked in:" line of oops and warning reports.
void module_print_list();
