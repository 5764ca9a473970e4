// The per-namespace TCP settings behind the TCP rows of the net.ipv4
// table, the Fast Open keys and the system-wide TCP figures that the
// statistics files show. No stream protocol exists: the values are stored
// and range-checked, and nothing reads them yet.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/spinlock.h>

struct net_namespace;
struct static_key;

constexpr int TCP_FASTOPEN_KEY_LENGTH = 16;
constexpr int TCP_FASTOPEN_KEY_MAX = 2;

struct tcp_net_settings {
    u8 sysctl_tcp_ecn;
    u8 sysctl_tcp_ecn_fallback;
    u8 sysctl_tcp_fwmark_accept;
    u8 sysctl_tcp_l3mdev_accept;
    u8 sysctl_tcp_mtu_probing;
    u8 sysctl_tcp_keepalive_probes;
    u8 sysctl_tcp_syn_retries;
    u8 sysctl_tcp_synack_retries;
    u8 sysctl_tcp_syncookies;
    u8 sysctl_tcp_migrate_req;
    u8 sysctl_tcp_retries1;
    u8 sysctl_tcp_retries2;
    u8 sysctl_tcp_orphan_retries;
    u8 sysctl_tcp_tw_reuse;
    u8 sysctl_tcp_sack;
    u8 sysctl_tcp_window_scaling;
    u8 sysctl_tcp_early_retrans;
    u8 sysctl_tcp_recovery;
    u8 sysctl_tcp_thin_linear_timeouts;
    u8 sysctl_tcp_slow_start_after_idle;
    u8 sysctl_tcp_retrans_collapse;
    u8 sysctl_tcp_stdurg;
    u8 sysctl_tcp_rfc1337;
    u8 sysctl_tcp_abort_on_overflow;
    u8 sysctl_tcp_fack;
    u8 sysctl_tcp_dsack;
    u8 sysctl_tcp_app_win;
    u8 sysctl_tcp_frto;
    u8 sysctl_tcp_nometrics_save;
    u8 sysctl_tcp_no_ssthresh_metrics_save;
    u8 sysctl_tcp_moderate_rcvbuf;
    u8 sysctl_tcp_tso_win_divisor;
    u8 sysctl_tcp_workaround_signed_windows;
    u8 sysctl_tcp_min_tso_segs;
    u8 sysctl_tcp_autocorking;
    u8 sysctl_tcp_reflect_tos;
    int sysctl_tcp_base_mss;
    int sysctl_tcp_min_snd_mss;
    int sysctl_tcp_mtu_probe_floor;
    int sysctl_tcp_probe_threshold;
    unsigned int sysctl_tcp_probe_interval;
    int sysctl_tcp_keepalive_time;  // ticks
    int sysctl_tcp_keepalive_intvl; // ticks
    int sysctl_tcp_reordering;
    int sysctl_tcp_fin_timeout; // ticks
    unsigned int sysctl_tcp_notsent_lowat;
    int sysctl_tcp_max_tw_buckets;
    int sysctl_max_syn_backlog;
    int sysctl_tcp_fastopen;
    int sysctl_tcp_fastopen_blackhole_timeout;
    atomic_t tfo_active_disable_times;
    int sysctl_tcp_max_reordering;
    int sysctl_tcp_adv_win_scale;
    int sysctl_tcp_limit_output_bytes;
    int sysctl_tcp_challenge_ack_limit;
    int sysctl_tcp_min_rtt_wlen;
    int sysctl_tcp_invalid_ratelimit; // ticks
    int sysctl_tcp_pacing_ss_ratio;
    int sysctl_tcp_pacing_ca_ratio;
    int sysctl_tcp_wmem[3];
    int sysctl_tcp_rmem[3];
    unsigned long sysctl_tcp_comp_sack_delay_ns;
    unsigned long sysctl_tcp_comp_sack_slack_ns;
    int sysctl_tcp_comp_sack_nr;
    // Fast Open: the primary key and an optional backup, under the lock.
    spinlock_t fastopen_lock;
    int fastopen_nkeys;
    u8 fastopen_keys[TCP_FASTOPEN_KEY_MAX][TCP_FASTOPEN_KEY_LENGTH];
};
tcp_net_settings *tcp_settings(const net_namespace *net);
[[nodiscard]] int tcp_settings_register();

// System-wide settings.
extern int sysctl_tcp_max_orphans;
extern long sysctl_tcp_mem[3];
extern int sysctl_tcp_low_latency;
extern static_key tcp_rx_skb_cache_key;
extern static_key tcp_tx_skb_cache_key;

void tcp_fastopen_key_init_once(net_namespace *net);
// The number of keys (0 to 2) copied out, primary first.
int tcp_fastopen_keys_read(net_namespace *net, u8 keys[TCP_FASTOPEN_KEY_MAX][TCP_FASTOPEN_KEY_LENGTH]);
[[nodiscard]] int tcp_fastopen_ctx_replace(void *sk, net_namespace *net, const u8 *primary, const u8 *backup);
void tcp_ulp_available_list(char *buf, size_t maxlen);
int tcp_orphans_read();
