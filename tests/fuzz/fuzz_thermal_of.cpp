// "thermal-zones" trees generated from the input, damaged on purpose:
// delays missing or short, trips with missing or short cells and any type
// text, cooling maps whose trip is missing or foreign and whose device list
// is empty or names an unknown node, names up to 20 characters and up to 14
// trips. The zone builder must skip every damaged zone with its message and
// leave no zone of that name; every other zone is registered whole, with
// the trips and maps of its node, and two cooling devices named by the maps
// bind only within their states.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "fdt_writer.h"
#include "host_names.h"
#include "seam.h"
#include "seam_workqueue.h"
#include <morvu/thermal.h>
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include <morvu/kernfs.h>
#include <morvu/radix-tree.h>
#include <morvu/fs_internal.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/err.h>
#include "../../drivers/of/of_private.h"

// The image's orderly power-off hook; no zone here has a sensor.
void (*thermal_orderly_poweroff)(bool force);

namespace {

// Every choice comes from this reader in call order, so the order of reads is the input format.
// Past the end it yields zeros, so a short input still gives a complete tree: with only 12 34
// left, word() returns 0x12340000.
struct input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return v;
    }
};

// Trip phandles start at 100 and reach at most 161 (fourth zone, fourteenth trip), so they meet
// neither these nor UNKNOWN_PHANDLE.
constexpr uint32_t COOLER_PHANDLE[2] = {1, 2};
constexpr uint32_t UNKNOWN_PHANDLE = 0xdead;
constexpr unsigned long COOLER_MAX = 3;

// The last two names are 19 and 20 characters long; the entry function tests each length against
// THERMAL_NAME_LENGTH to decide whether a sound zone must register.
const char *const zone_names[] = {"cpu", "soc", "ddr", "wlan-phy", "t", "abcdefghijklmnopqrs", "abcdefghijklmnopqrst"};
constexpr int NAMES = sizeof zone_names / sizeof zone_names[0];

// Type texts and whether each names a trip type (the index, or -1).
struct type_text {
    const char *text;
    size_t len; // bytes stored, without a terminator when short of it
    int type;
};
// Matching is expected to ignore case, so "Critical" and "PASSIVE" count as good. The second "hot"
// stores three bytes with no terminator and must be refused, and the nullptr row leaves the
// property out.
const type_text trip_types[] = {
    {"active", 7, 0},   {"passive", 8, 1}, {"hot", 4, 2},  {"critical", 9, 3}, {"Critical", 9, 3},
    {"PASSIVE", 8, 1},  {"warm", 5, -1},   {"", 1, -1},    {"hot", 3, -1},     {nullptr, 0, -1},
};
constexpr int TYPES = sizeof trip_types / sizeof trip_types[0];

// What the generator put in one zone, and what the builder must make of it.
struct want_trip {
    // A type of -1 marks the zone as damaged, so it never reaches the comparison in check_whole.
    int temperature, hysteresis, type;
};
struct want_spec {
    // Index into COOLER_PHANDLE and the coolers array, not a phandle.
    int cooler;
    unsigned long min, max;
};
struct want_map {
    int trip_index, contribution;
    std::vector<want_spec> specs;
};
struct want_zone {
    std::string name;
    bool available = true;
    bool damaged = false;          // the builder must refuse it
    const char *message = nullptr; // the damage's own message, if it has one
    int err = 0;                   // the build error when known, 0 for any
    bool loose = false;            // an unknown device node: any of two messages
    std::vector<want_trip> trips;
    std::vector<want_map> maps;
};

// The values are those of a two-bit field of the input; having two intact shapes makes half of the
// patterns good.
enum cell_mode { CELL_OK, CELL_OK2, CELL_ABSENT, CELL_SHORT };

// A 32-bit cell property in one of the four shapes; false when damaged.
bool put_cell(fdt_writer &w, const char *name, int mode, uint32_t v)
{
    // Device tree cells are big-endian, so the short shape keeps only the upper two bytes of the
    // value.
    const uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    if (mode == CELL_ABSENT)
        return false;
    w.prop(name, b, mode == CELL_SHORT ? 2 : 4);
    return mode != CELL_SHORT;
}

// Only the first damage is kept, because its message and error are the ones looked for in the log.
// Callers must therefore report damage in the order the builder is expected to meet it: delays,
// then trips, then maps.
void damage(want_zone &z, const char *message, int err)
{
    if (!z.damaged) {
        z.damaged = true;
        z.message = message;
        z.err = err;
    }
}

void be32_push(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 3; i >= 0; i--)
        v.push_back((uint8_t)(x >> (8 * i)));
}

// Writes one zone node and records in z what must become of it, so the two have to change
// together. Flag bits 0-1 and 2-3 shape the two delays, bit 4 disables the zone, bits 5 and 6 add
// optional properties and bit 7 allows an empty trips node. For example, flags 0x08 leaves out
// polling-delay and expects -EINVAL.
void write_zone(fdt_writer &w, input &in, want_zone &z, int zi, const int cooler_cells[2])
{
    const uint8_t flags = in.byte();
    w.begin(z.name);
    if (flags & 0x10) {
        w.prop_str("status", "disabled");
        z.available = false;
    }
    // The value byte is consumed even when the property is left out, so the shape does not shift
    // the meaning of later input. A short cell records error 0, which accepts any number in the
    // log.
    if (!put_cell(w, "polling-delay-passive", flags & 3, in.byte() * 10u))
        damage(z, "missing polling-delay-passive property", (flags & 3) == CELL_ABSENT ? -EINVAL : 0);
    if (!put_cell(w, "polling-delay", (flags >> 2) & 3, in.byte() * 10u))
        damage(z, "missing polling-delay property", ((flags >> 2) & 3) == CELL_ABSENT ? -EINVAL : 0);
    // Neither this property nor sustainable-power is recorded in z, so their values must not
    // change the expected outcome.
    if (flags & 0x20) {
        std::vector<uint8_t> coef;
        be32_push(coef, in.byte());
        be32_push(coef, in.word());
        w.prop("coefficients", coef.data(), coef.size());
    }
    if (flags & 0x40)
        w.prop_u32("sustainable-power", in.word());

    const int trip_count = in.byte() % 15;
    if (trip_count || (flags & 0x80)) {
        w.begin("trips");
        for (int i = 0; i < trip_count; i++) {
            const uint8_t t = in.byte();
            const uint32_t temp = in.word(), hyst = in.byte() * 100u;
            w.begin("trip" + std::to_string(i));
            // Sixteen phandles per zone leave room for the 14 possible trips, so none is used
            // twice: trip 3 of zone 1 gets 100 + 16 + 3 = 119.
            w.prop_u32("phandle", 100 + (uint32_t)zi * 16 + (uint32_t)i);
            if (!put_cell(w, "temperature", t & 3, temp))
                damage(z, "missing temperature property", -EINVAL);
            if (!put_cell(w, "hysteresis", (t >> 2) & 3, hyst))
                damage(z, "missing hysteresis property", -EINVAL);
            const type_text &tt = trip_types[(t >> 4) % TYPES];
            if (tt.text)
                w.prop("type", tt.text, tt.len);
            // Three refusals are told apart: no property gives -EINVAL, the unterminated
            // three-byte text -EILSEQ, and a terminated text that names no type -ENODEV.
            if (tt.type < 0)
                damage(z, "wrong trip type property", !tt.text ? -EINVAL : tt.len == 3 ? -EILSEQ : -ENODEV);
            z.trips.push_back({(int)temp, (int)hyst, tt.type});
            w.end();
        }
        w.end();
    }

    const int map_count = in.byte() % 4;
    if (map_count) {
        w.begin("cooling-maps");
        for (int m = 0; m < map_count; m++) {
            // Bits 0-1 choose the trip reference, bit 2 a contribution, bits 3-4 the number of
            // device entries, bit 5 an unknown device, bit 6 an empty list property and bit 7
            // which foreign phandle case 3 uses.
            const uint8_t f = in.byte();
            want_map map;
            w.begin("map" + std::to_string(m));
            map.contribution = 0;
            if (f & 4) {
                map.contribution = in.byte();
                w.prop_u32("contribution", (uint32_t)map.contribution);
            }
            map.trip_index = -1;
            switch (f & 3) {
            case 0:
            case 1:
                if (trip_count) {
                    map.trip_index = in.byte() % trip_count;
                    w.prop_u32("trip", 100 + (uint32_t)zi * 16 + (uint32_t)map.trip_index);
                } else {
                    damage(z, "missing trip property", -ENODEV);
                }
                break;
            case 2:
                damage(z, "missing trip property", -ENODEV);
                break;
            case 3:
                // A real node that is no trip of this zone: a cooling device
                // or a trip of the zone before.
                w.prop_u32("trip", zi && (f & 0x80) ? 100 + (uint32_t)(zi - 1) * 16 : COOLER_PHANDLE[0]);
                // No message is expected here, only the error number.
                damage(z, nullptr, -ENODEV);
                break;
            }
            const int entries = (f >> 3) & 3;
            std::vector<uint8_t> list;
            for (int e = 0; e < entries; e++) {
                const int c = in.byte() & 1;
                be32_push(list, COOLER_PHANDLE[c]);
                want_spec s = {c, 0, 0};
                // Cells past the second are written but not recorded. Limits count only when both
                // are present: with three cells 1, 4, 2 the map must hold min 1 and max 4, while a
                // single cell 3 must give 0 and 0. A value of 4 exceeds COOLER_MAX and min may
                // exceed max; neither damages the zone.
                for (int a = 0; a < cooler_cells[c]; a++) {
                    const uint32_t v = in.byte() % 5;
                    be32_push(list, v);
                    if (a == 0)
                        s.min = v;
                    if (a == 1)
                        s.max = v;
                }
                if (cooler_cells[c] < 2)
                    s.min = s.max = 0;
                map.specs.push_back(s);
            }
            if (f & 0x20) {
                be32_push(list, UNKNOWN_PHANDLE);
                // This must be tested before damage() sets the flag: the second message is
                // acceptable only when the unknown device is the zone's first damage.
                if (!z.damaged)
                    z.loose = true;
                damage(z, "Invalid cooling-device entry", 0);
            } else if (!entries) {
                damage(z, "Add a cooling_device property with at least one device", -ENOENT);
            }
            // An empty property and an absent one are both generated, and both must end in the
            // same refusal.
            if (!list.empty() || (f & 0x40))
                w.prop("cooling-device", list.data(), list.size());
            z.maps.push_back(map);
            w.end();
        }
        w.end();
    }
    w.end();
}

// The coolers come first because their cell counts decide how write_zone lays out each device
// entry. The zones node may stay empty when the input runs out.
std::vector<uint8_t> generate(input &in, std::vector<want_zone> &zones, int cooler_cells[2])
{
    fdt_writer w;
    w.begin("");
    for (int c = 0; c < 2; c++) {
        cooler_cells[c] = in.byte() % 4;
        w.begin("cooler" + std::to_string(c));
        w.prop_u32("phandle", COOLER_PHANDLE[c]);
        w.prop_u32("#cooling-cells", (uint32_t)cooler_cells[c]);
        w.end();
    }
    w.begin("thermal-zones");
    const int count = in.byte() % 4 + 1;
    bool used[NAMES] = {};
    for (int zi = 0; zi < count && in.n; zi++) {
        int pick = in.byte() % NAMES;
        // Names must be unique because zones are later looked up by name. The probe ends, as at
        // most three of the seven names are taken when it starts.
        while (used[pick])
            pick = (pick + 1) % NAMES;
        used[pick] = true;
        want_zone z;
        z.name = zone_names[pick];
        write_zone(w, in, z, zi, cooler_cells);
        zones.push_back(std::move(z));
    }
    w.end();
    w.end();
    return w.blob();
}

bool log_has(const std::string &s) { return strstr(seam_log(), s.c_str()) != nullptr; }

int cool_max(cooling_device *, unsigned long *s)
{
    *s = COOLER_MAX;
    return 0;
}
// Shared by both cooling devices and carried over from one input to the next.
unsigned long cool_state;
int cool_cur(cooling_device *, unsigned long *s)
{
    *s = cool_state;
    return 0;
}
int cool_set(cooling_device *, unsigned long s)
{
    // A state above the reported maximum means that a limit from the tree got through unchecked.
    if (s > COOLER_MAX)
        abort();
    cool_state = s;
    return 0;
}
constexpr cooling_device_ops cool_ops = {.get_max_state = cool_max, .get_cur_state = cool_cur, .set_cur_state = cool_set};

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    device_model_start();
    if (thermal_class_init())
        __builtin_trap();
}

// Memory comes zeroed from calloc, so the tree is released with std::free and not kfree. Requests
// of 1 MiB or more fail.
void *fuzz_alloc(u64 size, u64) { return size < (1u << 20) ? std::calloc(1, size) : nullptr; }

// The zone the builder registered, whole: its trips and maps as generated.
void check_whole(thermal_zone *tz, const want_zone &z, of_node *coolers[2])
{
    auto *d = static_cast<dt_zone_data *>(tz->driver_data);
    // The counts are compared first, so the loops below stay within both sides' arrays.
    if (!d || tz->trip_count != (int)z.trips.size() || d->trip_count != (int)z.trips.size() ||
        d->map_count != (int)z.maps.size())
        abort();
    for (size_t i = 0; i < z.trips.size(); i++)
        if (d->trips[i].temperature != z.trips[i].temperature || d->trips[i].hysteresis != z.trips[i].hysteresis ||
            (int)d->trips[i].trip_type != z.trips[i].type || !d->trips[i].node)
            abort();
    for (size_t m = 0; m < z.maps.size(); m++) {
        const dt_cooling_map &got = d->maps[m];
        const want_map &want = z.maps[m];
        if (got.trip_index != want.trip_index || got.contribution != want.contribution ||
            got.spec_count != (int)want.specs.size())
            abort();
        for (size_t s = 0; s < want.specs.size(); s++)
            if (got.specs[s].node != coolers[want.specs[s].cooler] || got.specs[s].min != want.specs[s].min ||
                got.specs[s].max != want.specs[s].max)
                abort();
    }
}

// A binding the maps made keeps within the device's states.
void check_bindings(thermal_zone *tz, cooling_device *cdev)
{
    // Starting at THERMAL_TRIPS_NONE also covers a binding to no particular trip. A missing
    // instance is accepted, since limits outside the device's states may leave a map unbound.
    for (int trip = THERMAL_TRIPS_NONE; trip < tz->trip_count; trip++) {
        thermal_instance *ti = get_thermal_instance(tz, cdev, trip);
        if (ti && (ti->upper > COOLER_MAX || ti->lower > ti->upper))
            abort();
    }
}

void drop(thermal_zone *tz)
{
    // The pointers are taken before unregistering, after which tz may no longer be read. What they
    // point to is freed only afterwards, each map's specs before the map array.
    thermal_zone_ops *ops = tz->ops;
    thermal_zone_config *config = tz->config;
    auto *d = static_cast<dt_zone_data *>(tz->driver_data);
    thermal_zone_device_unregister(tz);
    kfree(config);
    kfree(ops);
    for (int m = 0; m < d->map_count; m++)
        kfree(d->maps[m].specs);
    kfree(d->maps);
    kfree(d->trips);
    kfree(d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size > 2048)
        return 0;
    input in{data, size};
    std::vector<want_zone> zones;
    int cooler_cells[2];
    const std::vector<uint8_t> blob = generate(in, zones, cooler_cells);
    of_node *first = nullptr;
    void *mem = of_unflatten_blob(blob.data(), nullptr, &first, fuzz_alloc, false);
    if (!mem || !first)
        abort(); // the writer's trees are always well formed
    of_node *saved = of_root;
    // Phandle lookups walk from of_root, so the generated tree must be in place before the coolers
    // are looked up.
    of_root = first;
    of_node *coolers[2] = {of_find_node_by_phandle(COOLER_PHANDLE[0]), of_find_node_by_phandle(COOLER_PHANDLE[1])};
    if (!coolers[0] || !coolers[1])
        abort();

    seam_log_clear();
    // Damaged zones must not make the whole parse fail.
    if (dt_zones_parse())
        abort();
    std::vector<thermal_zone *> built;
    for (const want_zone &z : zones) {
        thermal_zone *tz = thermal_zone_get_zone_by_name(z.name.c_str());
        const std::string failed = "failed to build thermal zone " + z.name + ": ";
        if (!z.available || z.damaged) {
            // Skipped: no zone of the name, and the damaged one says why.
            if (!IS_ERR(tz))
                abort();
            // Being disabled outranks damage: such a zone is passed over without a failure message
            // even if its properties are bad.
            if (!z.available) {
                if (log_has(failed))
                    abort();
                continue;
            }
            // The trailing newline makes the number match in full, so an expected -2 is not
            // satisfied by -22.
            if (!log_has(z.err ? failed + std::to_string(z.err) + "\n" : failed))
                abort();
            if (z.message && !log_has(z.message) &&
                !(z.loose && log_has("Add a cooling_device property with at least one device")))
                abort();
            continue;
        }
        // A sound zone can still be too large to register, through its name or its number of
        // trips. That refusal has its own wording, with a capital F, and always shows -22.
        const bool fits = z.name.size() < THERMAL_NAME_LENGTH && z.trips.size() <= THERMAL_MAX_TRIPS;
        if (!fits) {
            if (!IS_ERR(tz) || !log_has("Failed to build " + z.name + " zone -22\n"))
                abort();
            continue;
        }
        if (IS_ERR(tz) || log_has(failed))
            abort();
        check_whole(tz, z, coolers);
        built.push_back(tz);
    }

    cooling_device *cdev[2];
    for (int c = 0; c < 2; c++) {
        // The devices are registered only once the zones exist, so it is these calls that must
        // carry out the bindings the maps ask for.
        cdev[c] = thermal_of_cooling_device_register(coolers[c], "fuzz-fan", nullptr, &cool_ops);
        if (IS_ERR(cdev[c]))
            abort();
    }
    for (thermal_zone *tz : built)
        for (cooling_device *c : cdev)
            check_bindings(tz, c);
    // The devices go first, while the zones they are bound to and the maps naming them still
    // exist.
    for (cooling_device *c : cdev)
        thermal_cooling_device_unregister(c);
    for (thermal_zone *tz : built)
        drop(tz);
    (void)seam_workqueue_run();
    seam_rcu_quiescent(); // what the zones freed after a grace period

    of_root = saved;
    // The cache may still point at nodes inside mem. Left in place, a lookup of phandle 1 for the
    // next input could return a freed node.
    std::memset(of_phandle_cache, 0, sizeof(of_phandle_cache));
    std::free(mem);
    return 0;
}
