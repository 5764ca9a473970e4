// Wireless Extensions: requests 0x8B00-0x8BFF on a device name, copied in
// and out by a fixed table of descriptors, events inside link messages,
// and the spy and event-stream helpers drivers use.
#pragma once
#include <morvu/types.h>
#include <morvu/skbuff.h>
#include <morvu/uaccess.h>

// Defines the layouts and calls that carry a wireless request from user space to a driver and
// results back. A wext_request names an interface and holds a small argument, which a wext_handler
// receives together with a separate buffer for data that does not fit. Drivers offer handlers
// through a wext_handler_table, with standard and private ones in separate arrays. The spy
// handlers and wireless_spy_update work on a state reached through wext_device_data.
struct net_device;
struct net_namespace;

constexpr unsigned int SIOCIWFIRST = 0x8B00;
constexpr unsigned int SIOCIWLAST = 0x8BFF;
// The private numbers are the last 32 of the request range, 0x8BE0 to 0x8BFF, so a test against
// SIOCIWFIRST and SIOCIWLAST accepts them too.
constexpr unsigned int SIOCIWFIRSTPRIV = 0x8BE0;
// Events begin just past SIOCIWLAST, so an event number cannot pass as a request.
constexpr unsigned int IWEVFIRST = 0x8C00;
constexpr unsigned int SIOCSIWCOMMIT = 0x8B00;
constexpr unsigned int SIOCGIWNAME = 0x8B01;
constexpr unsigned int SIOCGIWPRIV = 0x8B0D;
constexpr unsigned int SIOCGIWSTATS = 0x8B0F;
constexpr unsigned int SIOCGIWTHRSPY = 0x8B13;
constexpr unsigned int SIOCGIWSCAN = 0x8B19;
constexpr unsigned int SIOCSIWESSID = 0x8B1A;
constexpr unsigned int SIOCGIWNICKN = 0x8B1D;
constexpr unsigned int SIOCGIWENCODE = 0x8B2B;
constexpr unsigned int SIOCSIWENCODEEXT = 0x8B34;
constexpr unsigned int SIOCGIWENCODEEXT = 0x8B35;
constexpr unsigned int IWEVQUAL = 0x8C01;
constexpr unsigned int IWEVCUSTOM = 0x8C02;
constexpr int WEXT_VERSION = 22;
constexpr int EIWCOMMIT = 115; // a handler's "done, commit still needed"

struct wext_point {
    void __user *pointer;
    u16 length;
    u16 flags;
};

// The 16-byte argument of a request.
union wext_argument {
    char name[16];
    wext_point data;
    struct {
        s32 value;
        u8 fixed, disabled;
        u16 flags;
    } param;
    struct {
        s32 m;
        s16 e;
        u8 i, flags;
    } freq;
    u32 mode;
    struct {
        u8 qual, level, noise, updated;
    } qual;
    struct {
        u16 family;
        char data[14];
    } addr;
    u8 raw[16];
};
// With 4-byte pointers wext_point takes 8 bytes, so the 16-byte members set the size; a larger
// member would shift the layout user space shares.
static_assert(sizeof(wext_argument) == 16 || sizeof(void *) != 4);

// The user request: an interface name and the argument.
struct wext_request {
    char ifr_name[16];
    wext_argument u;
};
static_assert(sizeof(wext_request) == 32 || sizeof(void *) != 4);

struct wext_request_info {
    u16 cmd;
    u16 flags;
};

using wext_handler = int (*)(net_device *dev, wext_request_info *info, wext_argument *arg, char *extra);

struct wext_private_arg {
    u32 cmd;
    u16 set_args;
    u16 get_args;
    char name[16];
};
static_assert(sizeof(wext_private_arg) == 24);
// The three masks do not overlap: 0x2810 splits into type 0x2000, the fixed flag 0x0800 and size
// 0x010, which is 16.
constexpr u16 IW_PRIV_SIZE_MASK = 0x07FF;
constexpr u16 IW_PRIV_SIZE_FIXED = 0x0800;
constexpr u16 IW_PRIV_TYPE_MASK = 0x7000;

struct wext_quality {
    u8 qual, level, noise, updated;
};

struct wext_statistics {
    u16 status;
    wext_quality qual;
    // Fills offsets 6 and 7, so nwid starts at 8 on its natural alignment and the total comes to
    // 32.
    u8 pad[2];
    u32 nwid, code, fragment, retries, misc;
    u32 beacon;
};
static_assert(sizeof(wext_statistics) == 32);

struct wext_handler_table {
    const wext_handler *standard;
    u16 num_standard;
    u16 num_private;
    u16 num_private_args;
    // Holds num_private entries; private_args is a separate array with its own count,
    // num_private_args.
    const wext_handler *private_;
    const wext_private_arg *private_args;
    wext_statistics *(*get_wireless_stats)(net_device *dev);
};

constexpr int IW_MAX_SPY = 8;
struct wext_spy_state {
    s32 spy_number;
    // This array, spy_stat and spy_thr_under are parallel: one index means the same address in
    // each.
    u8 spy_address[IW_MAX_SPY][6];
    wext_quality spy_stat[IW_MAX_SPY];
    wext_quality spy_thr_low;
    wext_quality spy_thr_high;
    u8 spy_thr_under[IW_MAX_SPY];
};

// What a driver's wireless data pointer leads to.
struct wext_device_data {
    wext_spy_state *spy_data;
};

[[nodiscard]] int wext_ioctl_entry(net_namespace *net, unsigned int cmd, unsigned long arg);
void wireless_send_event(net_device *dev, unsigned int cmd, wext_argument *arg, const char *extra);
void wireless_nlevent_flush();

// These four have the wext_handler signature, so a driver can put them straight into its table.
int iw_handler_set_spy(net_device *dev, wext_request_info *info, wext_argument *arg, char *extra);
int iw_handler_get_spy(net_device *dev, wext_request_info *info, wext_argument *arg, char *extra);
int iw_handler_set_thrspy(net_device *dev, wext_request_info *info, wext_argument *arg, char *extra);
int iw_handler_get_thrspy(net_device *dev, wext_request_info *info, wext_argument *arg, char *extra);
void wireless_spy_update(net_device *dev, const u8 *address, const wext_quality *quality);

// An event record in a driver's stream: length, number, then the argument.
struct wext_event {
    // The argument holds a pointer, so it starts at offset 4 with 4-byte pointers but at 8 with
    // 8-byte ones.
    u16 len;
    u16 cmd;
    wext_argument u;
};
char *iwe_stream_add_event(wext_request_info *info, char *stream, char *ends, wext_event *iwe, int event_len);
char *iwe_stream_add_point(wext_request_info *info, char *stream, char *ends, wext_event *iwe, const char *extra);
// Takes the event's start and the current value position separately, so several values can follow
// one another in one event.
char *iwe_stream_add_value(wext_request_info *info, char *event, char *value, char *ends, wext_event *iwe,
                           int event_len);

[[nodiscard]] int wext_proc_net_init(net_namespace *net);
void wext_proc_net_exit(net_namespace *net);
