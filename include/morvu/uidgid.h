// User and group ids as the kernel holds them, and the initial namespace's root.
#pragma once
#include <morvu/types.h>

using kuid_t = u32;
using kgid_t = u32;
constexpr kuid_t GLOBAL_ROOT_UID = 0;
constexpr kgid_t GLOBAL_ROOT_GID = 0;
constexpr kuid_t INVALID_UID = 0xffffffffu;
constexpr kgid_t INVALID_GID = 0xffffffffu;
