// Further kernel-library names that the host C library also defines.
#pragma once

#define stpcpy morvu_stpcpy
#define bcmp morvu_bcmp
#define strtoull morvu_strtoull
#define strtoll morvu_strtoll
