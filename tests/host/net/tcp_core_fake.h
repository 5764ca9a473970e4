// A recording TCP core for the TCP-over-IPv6 tests: each operation the
// IPv6 side calls counts its calls, keeps its last arguments and answers
// what the test set. Kernel-style code only: the fuzz targets build it too.
#pragma once
#include <net/tcp_core.h>

constexpr int TCP_FAKE_MAX_PORTS = 16;

struct tcp_fake_state {
    // Answers.
    int hash_result;                 // __inet_hash
    int port_low, port_high;         // tcp_port_hash_connect's range
    bool tw_unique;                  // tcp_twsk_unique
    sock *check_req_result;          // tcp_check_req; null for none
    bool check_req_stolen;
    int child_process_result;
    int rcv_state_result;
    tcp_tw_status tw_status;
    bool backlog_refuse;
    int filter_result;
    int mtu_to_mss_extra; // tcp_mtu_to_mss gives pmtu - 60 + this
    sock *cookie_sock_result;        // tcp_get_cookie_sock; null gives the request's child slot
    bool cookie_ts_ok;
    bool reqsk_alloc_fail;
    int connect_result;
    sock *openreq_child;   // tcp_create_openreq_child's answer
    int inherit_result;    // __inet_inherit_port
    bool own_req;          // inet_ehash_nolisten
    bool found_dup;

    // Records.
    int inet_hash_calls;
    sock *last_hashed;
    int ports_tried;
    u16 ports[TCP_FAKE_MAX_PORTS];
    int gen_puts;
    int gen_frees; // puts that reached 0
    int tw_deschedule_puts;
    int conn_request_calls;
    int check_req_calls;
    int child_process_calls;
    int rcv_established_calls;
    int rcv_state_calls;
    int v4_do_rcv_calls;
    int v4_connect_calls;
    int backlog_calls;
    int tw_process_calls;
    int reqsk_drop_calls;
    int req_err_calls;
    u32 req_err_seq;
    bool req_err_abort;
    int rto_revert_calls;
    int sync_mss_calls;
    u32 sync_mss_pmtu;
    int simple_retransmit_calls;
    int done_calls;
    int cookie_sock_calls;
    int make_synack_calls;
    tcp_request_sock *cookie_req; // the last request built for a cookie
};
tcp_fake_state &tcp_fake();
// Clears the records and sets the default answers; the tables get
// 16 established and 8 listener buckets, all empty.
void tcp_fake_reset();
// Puts a socket at the head of its established chain (hash from its
// addresses and ports) as the core would.
void tcp_fake_ehash_insert(sock *sk);
void tcp_fake_ehash_remove(sock *sk);
