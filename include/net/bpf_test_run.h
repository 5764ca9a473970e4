// The network test runs' shared input and output steps: the test part of
// the bpf call's attribute record, the copy-in of data and context with
// their checks, and the copy-back rules.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/uaccess.h>

struct bpf_prog;
struct bpf_cmd_attr;

struct test_request {
    u32 prog_fd;
    u32 retval;
    u32 data_size_in;
    u32 data_size_out; // capacity on input (0: unlimited), size on output
    u64 data_in;
    u64 data_out;
    u32 repeat;
    u32 duration;
    u32 ctx_size_in;
    u32 ctx_size_out;
    u64 ctx_in;
    u64 ctx_out;
    u32 flags;
    u32 cpu;
};
static_assert(sizeof(test_request) == 72);

// The context record of packet-buffer programs, as a test run takes it.
constexpr u32 PACKET_CONTEXT_SIZE = 184;
constexpr u32 PACKET_TEST_HEADROOM = 66;
constexpr u32 PACKET_TEST_TAILROOM = 256;
constexpr u32 SK_LOOKUP_CONTEXT_SIZE = 64;
// XDP runs: room for the frame record in front, the shared tail behind.
constexpr u32 XDP_TEST_HEADROOM = 256;
constexpr u32 XDP_TEST_TAILROOM = 256;
// XDP programs for device and CPU maps run only from there.
constexpr u32 BPF_XDP_DEVMAP = 33, BPF_XDP_CPUMAP = 35;

// Reads the caller's record.
[[nodiscard]] int test_request_read(test_request *req, const void __user *uattr);
// The input data in a zeroed block with the room around it, or an error
// pointer.
void *test_data_copy_in(const test_request *req, u32 size, u32 headroom, u32 tailroom);
// A zeroed context block of max bytes with the caller's context in it,
// null when the caller names none, or an error pointer.
void *test_context_copy_in(const test_request *req, u32 max);
// The fields a packet run accepts and their limits, for a packet of len
// bytes.
[[nodiscard]] int test_packet_context_check(const u8 *ctx, u32 len);
// The lookup context's family and ports.
[[nodiscard]] int test_sk_lookup_context_check(const u8 *ctx);
// Data, sizes, return value and duration back into the caller's record;
// -ENOSPC after everything was written when the output was cut.
[[nodiscard]] int test_result_copy_out(const test_request *req, void __user *uattr, const void *data, u32 size,
                                       u32 retval, u32 duration);
[[nodiscard]] int test_context_copy_out(const test_request *req, void __user *uattr, const void *ctx, u32 size);

// The packet runner of the packet-buffer program types.
[[nodiscard]] int test_run_packet(bpf_prog *prog, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
// The XDP runner: the data in an XDP buffer over the loopback device's
// first queue.
[[nodiscard]] int test_run_xdp(bpf_prog *prog, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
// The socket-lookup runner: a lookup context in, its selection's cookie out.
[[nodiscard]] int test_run_socket_lookup(bpf_prog *prog, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
// The flow-dissector runner: an Ethernet frame in, the flow keys out.
[[nodiscard]] int test_run_flow_dissector(bpf_prog *prog, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr);
