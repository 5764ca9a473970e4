// The io controller's records: one blkcg per control group, one blkg per
// (control group, queue) pair, the policy registry's record, and the
// statistics records with their printing and the configuration prefix.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic64.h>

struct request_queue;
struct seq_file;
struct blkcg;
struct blkg;

inline constexpr int BLKCG_MAX_POLS = 5;

// Whether the io controller is on the unified hierarchy (set when it binds).
extern bool blkcg_on_unified;

enum { BLKG_IOSTAT_READ, BLKG_IOSTAT_WRITE, BLKG_IOSTAT_DISCARD, BLKG_IOSTAT_NR };

struct blkg_iostat {
    u64 bytes[BLKG_IOSTAT_NR];
    u64 ios[BLKG_IOSTAT_NR];
};

struct blkg_iostat_pair {
    blkg_iostat cur;
    blkg_iostat last;
};
static_assert(sizeof(blkg_iostat_pair) == 96);

enum { BLKG_RWSTAT_READ, BLKG_RWSTAT_WRITE, BLKG_RWSTAT_SYNC, BLKG_RWSTAT_ASYNC, BLKG_RWSTAT_DISCARD,
       BLKG_RWSTAT_NR };

// Counters (plain: one processor) and their auxiliary counters.
struct blkg_rwstat {
    u64 cnt[BLKG_RWSTAT_NR];
    atomic64_t aux_cnt[BLKG_RWSTAT_NR];
};

// A sample of one record, counter plus auxiliary counter per index.
struct blkg_rwstat_sample {
    u64 cnt[BLKG_RWSTAT_NR];
};

// Header of a policy's per-group data.
struct blkg_pd {
    blkg *group;
    int plid;
};

struct blkcg_pd {
    blkcg *cgroup;
    int plid;
};

struct blkg {
    request_queue *queue;
    blkcg *cgroup;
    blkg *parent;
    u8 online;
    blkg_iostat_pair stat;
    blkg_pd *policy_data[BLKCG_MAX_POLS];
};

// Always 0 here: the counters are plain, nothing is allocated.
int blkg_rwstat_init(blkg_rwstat *rwstat, gfp_t gfp);
void blkg_rwstat_exit(blkg_rwstat *rwstat);
// Adds val at Read/Write or Discard by the operation word, and at Sync or Async.
void blkg_rwstat_add(blkg_rwstat *rwstat, u32 opf, u64 val);
void blkg_rwstat_read(const blkg_rwstat *rwstat, blkg_rwstat_sample *out);

// The queue's backing-device name, or null when it has no device.
const char *blkg_device_name(const blkg *g);
u64 __blkg_prfill_u64(seq_file *sf, blkg_pd *pd, u64 v);
u64 __blkg_prfill_rwstat(seq_file *sf, blkg_pd *pd, const blkg_rwstat_sample *rwstat);
u64 blkg_prfill_rwstat(seq_file *sf, blkg_pd *pd, int off);
// The "stat" line of one group: false when it has nothing to show or did
// not fit (the file is then marked overflowed).
bool blkcg_print_stat_line(seq_file *sf, blkg *g);

// The "%u:%u" device prefix of a configuration write: the number and the
// body after the white space, or -EINVAL.
[[nodiscard]] int blkg_conf_parse_devt(const char *input, u32 *devt, const char **body);
