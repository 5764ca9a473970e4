// The start-up steps of what joins the family later (multicast routing) until they exist.
#pragma once
#include <morvu/types.h>

int ip_mr_init();
