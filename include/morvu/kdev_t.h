// Device numbers: major in the top 12 bits, minor in the low 20.
#pragma once
#include <morvu/types.h>

using dev_t = u32;

#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) ((dev_t)(((ma) << MINORBITS) | (mi)))

// The 32-bit user form: major in bits 8-19, minor in bits 0-7 and 20-31.
inline dev_t dev_from_user32(u32 dev) { return MKDEV((dev & 0xfff00) >> 8, (dev & 0xff) | ((dev >> 12) & 0xfff00)); }
