// Forced into the entropy pool, the fast generator and the hardware-random
// core when the host tests build them. Three public names clash with fakes
// other areas' tests keep (a scripted get_random_u32, a device-randomness
// sink, a seed recorder), and the services they ask of the interrupt core,
// timers, the scheduler and threads come from seam_random.cpp: both are
// renamed here. Tests of these files include this header too.
#pragma once

// random_services.h declares the seams' calls.
#define MORVU_RANDOM_HOST_SEAMS 1

#define get_random_u32 rnd_get_random_u32
#define add_device_randomness rnd_add_device_randomness
#define add_bootloader_randomness rnd_add_bootloader_randomness

#define in_hardirq rndseam_in_hardirq
#define current_irq_frame rndseam_current_irq_frame
#define irq_frame_address rndseam_irq_frame_address
#define ppc_read_tbl rndseam_read_tbl
#define init_timer_key rndseam_init_timer_key
#define mod_timer rndseam_mod_timer
#define add_timer_on rndseam_add_timer_on
#define timer_delete_sync rndseam_timer_delete_sync
#define round_jiffies rndseam_round_jiffies
#define ktime_get_seconds rndseam_ktime_get_seconds
#define schedule rndseam_schedule
#define schedule_timeout rndseam_schedule_timeout
#define schedule_timeout_interruptible rndseam_schedule_timeout_interruptible
#define cond_resched rndseam_cond_resched
#define signal_pending_current rndseam_signal_pending_current
#define kthread_should_stop rndseam_kthread_should_stop
#define current_comm rndseam_current_comm
#define capable rndseam_capable
#define init_uts_ns rndseam_init_uts_ns
#define poll_wait rndseam_poll_wait
#define mutex_lock_interruptible rndseam_mutex_lock_interruptible
#define complete rndseam_complete
#define wait_for_completion rndseam_wait_for_completion
#define kthread_run rndseam_kthread_run
#define kthread_stop rndseam_kthread_stop
#define need_resched rndseam_need_resched
