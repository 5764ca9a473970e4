// Forced into the entropy pool, the fast generator and the hardware-random
// core when the host tests build them. Their public names clash with the
// random stand-ins the other areas' tests link, and the services they ask
// of subsystems that do not exist yet come from seam_random.cpp: both are
// renamed here. Tests of these files include this header too.
#pragma once

#define get_random_bytes rnd_get_random_bytes
#define get_random_bytes_arch rnd_get_random_bytes_arch
#define get_random_u32 rnd_get_random_u32
#define get_random_u64 rnd_get_random_u64
#define rng_is_initialized rnd_rng_is_initialized
#define wait_for_random_bytes rnd_wait_for_random_bytes
#define random_ready_notifier_register rnd_random_ready_notifier_register
#define add_device_randomness rnd_add_device_randomness
#define add_interrupt_randomness rnd_add_interrupt_randomness
#define add_input_randomness rnd_add_input_randomness
#define add_hwgenerator_randomness rnd_add_hwgenerator_randomness
#define add_bootloader_randomness rnd_add_bootloader_randomness
#define random_boot_init rnd_random_boot_init
#define prandom_u32 rnd_prandom_u32
#define prandom_bytes rnd_prandom_bytes
#define prandom_seed rnd_prandom_seed
#define prandom_u32_state rnd_prandom_u32_state
#define prandom_bytes_state rnd_prandom_bytes_state
#define prandom_seed_full_state rnd_prandom_seed_full_state
#define net_rand_noise rnd_net_rand_noise

#define in_hardirq rndseam_in_hardirq
#define current_irq_frame rndseam_current_irq_frame
#define irq_frame_address rndseam_irq_frame_address
#define ppc_read_tbl rndseam_read_tbl
#define timer_setup rndseam_timer_setup
#define mod_timer rndseam_mod_timer
#define add_timer_on rndseam_add_timer_on
#define timer_pending rndseam_timer_pending
#define del_timer_sync rndseam_del_timer_sync
#define round_jiffies rndseam_round_jiffies
#define ktime_get_seconds rndseam_ktime_get_seconds
#define ktime_get_real_ns rndseam_ktime_get_real_ns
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
#define kref_init rndseam_kref_init
#define kref_get rndseam_kref_get
#define kref_read rndseam_kref_read
#define kref_put rndseam_kref_put
#define init_completion rndseam_init_completion
#define reinit_completion rndseam_reinit_completion
#define complete rndseam_complete
#define wait_for_completion rndseam_wait_for_completion
#define kthread_run rndseam_kthread_run
#define kthread_stop rndseam_kthread_stop
#define need_resched rndseam_need_resched
