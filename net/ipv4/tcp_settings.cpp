// TCP's per-namespace settings with their start-up values, the Fast Open
// keys and the system-wide limits. No stream protocol is built: these are
// what the net.ipv4 table stores and checks until one reads them.
#include <net/tcp_settings.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/random.h>
#include <morvu/jiffies.h>
#include <morvu/jump_label.h>
#include <morvu/page_alloc.h>
#include <morvu/string.h>

// Fixed for an established-connection table of 1024 entries: half the
// table for orphans and time-wait records and its 128th part for pending
// connections (at least 128); the memory limits are set at start-up by
// the datagram rule, and the buffer sizes are the usual three.
static constexpr int TCP_EHASH_ENTRIES = 1024;
constinit int sysctl_tcp_max_orphans = TCP_EHASH_ENTRIES / 2;
constinit long sysctl_tcp_mem[3] = {};
constinit int sysctl_tcp_low_latency = 0;
constinit static_key tcp_rx_skb_cache_key = STATIC_KEY_INIT_FALSE;
constinit static_key tcp_tx_skb_cache_key = STATIC_KEY_INIT_FALSE;

static constinit unsigned int tcp_settings_id = 0;

tcp_net_settings *tcp_settings(const net_namespace *net)
{
    return static_cast<tcp_net_settings *>(net_generic(net, tcp_settings_id));
}

static int tcp_settings_net_init(net_namespace *net)
{
    tcp_net_settings *t = tcp_settings(net);
    t->sysctl_tcp_ecn = 2;
    t->sysctl_tcp_ecn_fallback = 1;
    t->sysctl_tcp_base_mss = 1024;
    t->sysctl_tcp_min_snd_mss = 48;
    t->sysctl_tcp_mtu_probe_floor = 48;
    t->sysctl_tcp_probe_threshold = 8;
    t->sysctl_tcp_probe_interval = 600;
    t->sysctl_tcp_keepalive_time = 7200 * HZ;
    t->sysctl_tcp_keepalive_probes = 9;
    t->sysctl_tcp_keepalive_intvl = 75 * HZ;
    t->sysctl_tcp_syn_retries = 6;
    t->sysctl_tcp_synack_retries = 5;
    t->sysctl_tcp_syncookies = 1;
    t->sysctl_tcp_reordering = 3;
    t->sysctl_tcp_retries1 = 3;
    t->sysctl_tcp_retries2 = 15;
    t->sysctl_tcp_fin_timeout = 60 * HZ;
    t->sysctl_tcp_notsent_lowat = 0xffffffffu;
    t->sysctl_tcp_tw_reuse = 2;
    t->sysctl_tcp_max_tw_buckets = TCP_EHASH_ENTRIES / 2;
    t->sysctl_max_syn_backlog = TCP_EHASH_ENTRIES / 128 > 128 ? TCP_EHASH_ENTRIES / 128 : 128;
    t->sysctl_tcp_fastopen = 1;
    t->sysctl_tcp_sack = 1;
    t->sysctl_tcp_window_scaling = 1;
    t->sysctl_tcp_early_retrans = 3;
    t->sysctl_tcp_recovery = 1;
    t->sysctl_tcp_slow_start_after_idle = 1;
    t->sysctl_tcp_retrans_collapse = 1;
    t->sysctl_tcp_max_reordering = 300;
    t->sysctl_tcp_dsack = 1;
    t->sysctl_tcp_app_win = 31;
    t->sysctl_tcp_adv_win_scale = 1;
    t->sysctl_tcp_frto = 2;
    t->sysctl_tcp_no_ssthresh_metrics_save = 1;
    t->sysctl_tcp_moderate_rcvbuf = 1;
    t->sysctl_tcp_tso_win_divisor = 3;
    t->sysctl_tcp_limit_output_bytes = 1048576;
    t->sysctl_tcp_challenge_ack_limit = 1000;
    t->sysctl_tcp_min_tso_segs = 2;
    t->sysctl_tcp_min_rtt_wlen = 300;
    t->sysctl_tcp_autocorking = 1;
    t->sysctl_tcp_invalid_ratelimit = HZ / 2;
    t->sysctl_tcp_pacing_ss_ratio = 200;
    t->sysctl_tcp_pacing_ca_ratio = 120;
    t->sysctl_tcp_comp_sack_delay_ns = 1000000;
    t->sysctl_tcp_comp_sack_slack_ns = 100000;
    t->sysctl_tcp_comp_sack_nr = 44;
    // A new name space starts with the initial one's buffer sizes.
    static constexpr int wmem[3] = {4096, 16384, 131072};
    static constexpr int rmem[3] = {4096, 131072, 174760};
    const tcp_net_settings *src = net == &init_net ? nullptr : tcp_settings(&init_net);
    memcpy(t->sysctl_tcp_wmem, src ? src->sysctl_tcp_wmem : wmem, sizeof(wmem));
    memcpy(t->sysctl_tcp_rmem, src ? src->sysctl_tcp_rmem : rmem, sizeof(rmem));
    return 0;
}

static void tcp_settings_net_exit(net_namespace *net)
{
    // The keys are secrets: nothing of them outlives the name space.
    tcp_net_settings *t = tcp_settings(net);
    memzero_explicit(t->fastopen_keys, sizeof(t->fastopen_keys));
}

static constinit pernet_ops tcp_settings_ops = {
    .init = tcp_settings_net_init,
    .exit = tcp_settings_net_exit,
    .id = &tcp_settings_id,
    .size = sizeof(tcp_net_settings),
};

int tcp_settings_register()
{
    // An eighth of the buffer pages (at least 128) under pressure, three
    // quarters of that as the low mark and twice the low mark as the high.
    long limit = (long)(nr_free_buffer_pages() / 8);
    if (limit < 128)
        limit = 128;
    sysctl_tcp_mem[0] = limit / 4 * 3;
    sysctl_tcp_mem[1] = limit;
    sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
    return register_pernet_subsys(&tcp_settings_ops);
}

void tcp_fastopen_key_init_once(net_namespace *net)
{
    tcp_net_settings *t = tcp_settings(net);
    local_bh_disable();
    spin_lock(&t->fastopen_lock);
    if (!t->fastopen_nkeys) {
        get_random_bytes(t->fastopen_keys[0], TCP_FASTOPEN_KEY_LENGTH);
        t->fastopen_nkeys = 1;
    }
    spin_unlock(&t->fastopen_lock);
    local_bh_enable();
}

int tcp_fastopen_keys_read(net_namespace *net, u8 keys[TCP_FASTOPEN_KEY_MAX][TCP_FASTOPEN_KEY_LENGTH])
{
    tcp_net_settings *t = tcp_settings(net);
    local_bh_disable();
    spin_lock(&t->fastopen_lock);
    const int n = t->fastopen_nkeys;
    memcpy(keys, t->fastopen_keys, (size_t)n * TCP_FASTOPEN_KEY_LENGTH);
    spin_unlock(&t->fastopen_lock);
    local_bh_enable();
    return n;
}

int tcp_fastopen_ctx_replace(void *sk, net_namespace *net, const u8 *primary, const u8 *backup)
{
    // Per-socket keys come with the stream protocol.
    if (sk)
        return -EOPNOTSUPP;
    tcp_net_settings *t = tcp_settings(net);
    local_bh_disable();
    spin_lock(&t->fastopen_lock);
    memcpy(t->fastopen_keys[0], primary, TCP_FASTOPEN_KEY_LENGTH);
    memzero_explicit(t->fastopen_keys[1], TCP_FASTOPEN_KEY_LENGTH);
    if (backup)
        memcpy(t->fastopen_keys[1], backup, TCP_FASTOPEN_KEY_LENGTH);
    t->fastopen_nkeys = backup ? 2 : 1;
    spin_unlock(&t->fastopen_lock);
    local_bh_enable();
    return 0;
}

// No upper-layer protocol is registered.
void tcp_ulp_available_list(char *buf, size_t maxlen)
{
    if (maxlen)
        buf[0] = 0;
}

int tcp_orphans_read() { return 0; }
