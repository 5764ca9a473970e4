// Forced into every host-built kernel file and included by host tests after
// the C library headers: kernel functions whose names the C library also
// uses are renamed, so the test binary keeps both and calls the right one.
// Add a name here when the kernel defines one the C library has too.
#pragma once

// The C library's EDEADLOCK aliases EDEADLK; the kernel ABI gives it its own number.
#undef EDEADLOCK

#define memchr morvu_memchr
#define memscan morvu_memscan
#define strlen morvu_strlen
#define strnlen morvu_strnlen
#define strcpy morvu_strcpy
#define strncpy morvu_strncpy
#define strlcpy morvu_strlcpy
#define strscpy morvu_strscpy
#define strcat morvu_strcat
#define strncat morvu_strncat
#define strlcat morvu_strlcat
#define strcmp morvu_strcmp
#define strncmp morvu_strncmp
#define strcasecmp morvu_strcasecmp
#define strncasecmp morvu_strncasecmp
#define strchr morvu_strchr
#define strchrnul morvu_strchrnul
#define strrchr morvu_strrchr
#define strnchr morvu_strnchr
#define strstr morvu_strstr
#define strnstr morvu_strnstr
#define strspn morvu_strspn
#define strcspn morvu_strcspn
#define strpbrk morvu_strpbrk
#define strsep morvu_strsep
#define strdup morvu_strdup
#define strndup morvu_strndup
#define sprintf morvu_sprintf
#define snprintf morvu_snprintf
#define vsprintf morvu_vsprintf
#define vsnprintf morvu_vsnprintf
#define sscanf morvu_sscanf
#define vsscanf morvu_vsscanf
#define bsearch morvu_bsearch
#define sort morvu_sort
#define qsort morvu_qsort
#define abs morvu_abs
#define strtoul morvu_strtoul
#define strtol morvu_strtol
#define tolower morvu_tolower
#define toupper morvu_toupper
#define isalnum morvu_isalnum
#define isalpha morvu_isalpha
#define iscntrl morvu_iscntrl
#define isdigit morvu_isdigit
#define isgraph morvu_isgraph
#define islower morvu_islower
#define isprint morvu_isprint
#define ispunct morvu_ispunct
#define isspace morvu_isspace
#define isupper morvu_isupper
#define isxdigit morvu_isxdigit
#define isascii morvu_isascii
#define toascii morvu_toascii
#define panic morvu_panic
#define printk morvu_printk
#define vprintk morvu_vprintk
#define crc32 morvu_crc32
#define div64_u64 morvu_div64_u64
#define dev_t morvu_dev_t

// Each area keeps its further names in a file of its own.
#if __has_include("host_names_lib.h")
#include "host_names_lib.h"
#endif
#if __has_include("host_names_boot.h")
#include "host_names_boot.h"
#endif
#if __has_include("host_names_of.h")
#include "host_names_of.h"
#endif
#if __has_include("host_names_klog.h")
#include "host_names_klog.h"
#endif
#if __has_include("host_names_mm.h")
#include "host_names_mm.h"
#endif
#if __has_include("host_names_containers.h")
#include "host_names_containers.h"
#endif
#if __has_include("host_names_pools.h")
#include "host_names_pools.h"
#endif
#if __has_include("host_names_sched.h")
#include "host_names_sched.h"
#endif
#if __has_include("host_names_time.h")
#include "host_names_time.h"
#endif
#if __has_include("host_names_proc.h")
#include "host_names_proc.h"
#endif
