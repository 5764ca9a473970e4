// The hardware-random core's state and entry points, for the device layer
// and the tests.
#pragma once
#include <morvu/hw_random.h>
#include <morvu/miscdevice.h>
#include <morvu/mutex.h>

extern list_head hwrng_list;
extern hwrng *hwrng_current;
extern int hwrng_set_by_user;
extern u16 hwrng_current_quality, hwrng_default_quality;
extern task_struct *hwrng_fill_thread;
extern size_t hwrng_data_avail;
extern sleep_mutex hwrng_list_mutex, hwrng_reading_mutex;
extern misc_device hwrng_misc_device;

// The file operations of /dev/hwrng.
extern const file_operations hwrng_dev_ops;

int hwrng_set_current(hwrng *rng, task_struct **stop);
int hwrng_enable_best(task_struct **stop);
int hwrng_dev_open(inode *in, file *filp);
ssize_t hwrng_dev_read(file *filp, char __user *buf, size_t size, loff_t *pos);
ssize_t hwrng_rng_current_show(char *buf);
ssize_t hwrng_rng_current_store(const char *buf, size_t len);
ssize_t hwrng_rng_available_show(char *buf);
ssize_t hwrng_rng_selected_show(char *buf);
int hwrng_core_init();
void hwrng_core_exit();
