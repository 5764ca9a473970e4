// Lookups on the unflattened tree: walks, names, compatible scoring, paths,
// aliases and phandles. Walks run under of_tree_lock (interrupts masked on
// this single processor) and never sleep.
#include <morvu/of.h>
#include "of_private.h"
#include <morvu/kernel.h>
#include <morvu/list.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/spinlock.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/mutex.h>
#include <morvu/console.h>

// Answers questions about the unflattened device tree: finding nodes by path, name, type,
// property, phandle or compatible string, and reading their properties. Helpers ending in _nolock
// and the tree walkers expect of_tree_lock to be held, and the public functions take it around
// them. Driver matching splits a node's compatible strings once, remembers that split and scores
// table entries against it. of_alias_scan has to run before alias names, alias numbers or the
// standard-output node can be found, because it fills the shared pointers and the alias list that
// those lookups read.
DEFINE_RAW_SPINLOCK(of_tree_lock);
// Held for alias queries and every change of the tree; may sleep.
DEFINE_MUTEX(of_tree_mutex);

// Null until of_alias_scan finds "/aliases"; until then a path that does not begin with a slash
// resolves to nothing.
constinit of_node *of_aliases_node = nullptr;
constinit of_node *of_chosen_node = nullptr;
constinit of_node *of_stdout_node = nullptr;
// Points at the text after the ':' inside the property's own value, so that property has to stay
// in place.
constinit const char *of_stdout_opts = nullptr;

LIST_HEAD(of_alias_list);
// Filled by of_find_node_by_phandle. Several handles can share a slot, so a reader must compare
// the node's phandle before trusting it.
constinit of_node *of_phandle_cache[OF_PHANDLE_CACHE_SZ];

namespace {

// Multiplicative hash that keeps the top 7 bits, giving slots 0 to 127. Neighbouring handles
// spread out: handle 1 lands in slot 48 and handle 2 in slot 97.
inline u32 phandle_cache_slot(u32 handle) { return (handle * 0x61C88647u) >> 25; }

inline int ascii_lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Folds ASCII letters only. Returns 0 when equal, else the difference of the first bytes that
// differ.
int ascii_casecmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        int ca = ascii_lower((unsigned char)*a), cb = ascii_lower((unsigned char)*b);
        if (ca != cb || !ca)
            return ca - cb;
    }
}

const char *kbasename(const char *path)
{
    const char *tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

of_property *find_property_nolock(const of_node *np, const char *name, int *lenp)
{
    if (!np)
        return nullptr;
    // Compared in line: most names differ in their first characters, and
    // every reader of the tree comes through here.
    for (of_property *pp = np->properties; pp; pp = pp->next) {
        const auto *a = reinterpret_cast<const unsigned char *>(pp->name);
        const auto *b = reinterpret_cast<const unsigned char *>(name);
        for (; *a == *b; a++, b++) {
            // Both strings ended together, so this is an exact match and not just a common prefix.
            if (!*a) {
                if (lenp)
                    *lenp = pp->length;
                return pp;
            }
        }
    }
    return nullptr;
}

// find_property_nolock(np, "compatible", nullptr), asked once for every
// driver's table while a device attaches: the name is compared letter by
// letter against constants, stopping at the first that differs.
of_property *find_compatible_nolock(const of_node *np)
{
    if (!np)
        return nullptr;
    for (of_property *pp = np->properties; pp; pp = pp->next) {
        const char *n = pp->name;
        if (n[0] == 'c' && n[1] == 'o' && n[2] == 'm' && n[3] == 'p' && n[4] == 'a' && n[5] == 't' &&
            n[6] == 'i' && n[7] == 'b' && n[8] == 'l' && n[9] == 'e' && n[10] == '\0')
            return pp;
    }
    return nullptr;
}

const void *get_property_nolock(const of_node *np, const char *name, int *lenp)
{
    of_property *pp = find_property_nolock(np, name, lenp);
    return pp ? pp->value : nullptr;
}

// A node without "device_type" matches no type.
bool node_type_is(const of_node *np, const char *type)
{
    if (!np || !type)
        return false;
    const char *match = static_cast<const char *>(get_property_nolock(np, "device_type", nullptr));
    return match && !strcmp(match, type);
}

// The node's name up to its unit address is name. One pass: a name with
// an '@' of its own never matches, as the node's name stops before it.
bool name_match(const char *full_name, const char *name)
{
    const char *node_name = kbasename(full_name);
    size_t i = 0;
    for (; name[i]; i++)
        if (name[i] == '@' || node_name[i] != name[i])
            return false;
    return node_name[i] == '\0' || node_name[i] == '@';
}

// Entries of a string-list property, bounded by its length.
template <typename F>
bool for_each_string(const of_property *pp, F fn)
{
    // Stops with false at a string that runs to the end of the property without a terminator, so
    // fn is handed terminated strings only. fn returns true to end the walk.
    if (!pp || !pp->value)
        return false;
    const char *p = static_cast<const char *>(pp->value);
    const char *end = p + pp->length;
    for (int index = 0; p < end; index++) {
        size_t l = strnlen(p, end - p);
        if (p + l == end)
            return false;
        if (fn(p, index))
            return true;
        p += l + 1;
    }
    return false;
}

// prop: the node's "compatible" property (or null), looked up by the caller
// once for a whole match table.
int compat_score_with(const of_node *np, const of_property *prop, const char *compat, const char *type,
                      const char *name)
{
    int score = 0;
    if (compat && compat[0]) {
        for_each_string(prop, [&](const char *cp, int index) {
            if (!ascii_casecmp(cp, compat)) {
                // Steps of 4 leave room for type (2) and name (1): string 1 with both scores
                // 0x3FFFFFFF - 4 + 3, still one below string 0 alone. So an earlier, more specific
                // string always outranks a later one.
                score = 0x3FFFFFFF - 4 * index;
                return true;
            }
            return false;
        });
        if (!score)
            return 0;
    }
    if (type && type[0]) {
        if (!node_type_is(np, type))
            return 0;
        score += 2;
    }
    if (name && name[0]) {
        if (!of_node_name_eq(np, name))
            return 0;
        score++;
    }
    return score;
}

// Looks the property up only when a compatible string is asked for.
int compat_score(const of_node *np, const char *compat, const char *type, const char *name)
{
    const of_property *prop = compat && compat[0] ? find_property_nolock(np, "compatible", nullptr) : nullptr;
    return compat_score_with(np, prop, compat, type, name);
}

bool device_is_available_nolock(const of_node *np)
{
    if (!np)
        return false;
    int len;
    const char *status = static_cast<const char *>(get_property_nolock(np, "status", &len));
    // No "status" means available; an empty or unterminated one means not available.
    if (!status)
        return true;
    // The value must end inside the property before it is compared.
    return len > 0 && (int)strnlen(status, len) < len &&
           (!strcmp(status, "okay") || !strcmp(status, "ok"));
}

// Next node in depth-first order, parents before children; null starts at the root. Climbing stops
// at the first ancestor with a sibling, or at the root, whose missing sibling ends the walk.
of_node *next_in_tree(const of_node *np)
{
    if (!np)
        return of_root;
    if (np->child)
        return np->child;
    while (np->parent && !np->sibling)
        np = np->parent;
    return np->sibling;
}

// A node's compatible strings split once for a whole match table; a node
// with more strings than fit is scored entry by entry instead.
struct compat_list {
    // Limits the split to a fixed size that can live on the stack or in the memo.
    static constexpr int MAX = 8;
    const char *str[MAX];
    unsigned char first[MAX]; // each string's first letter, lower case
    unsigned len[MAX];
    int n;
    // False when the node has more than MAX strings; the arrays are then incomplete and must not
    // be used for scoring.
    bool fits;
    // Bit (c & 31) of each string's first character c: both cases of a
    // letter share a bit, so a clear bit means no string can match.
    u32 lead;
};

compat_list compat_list_of(const of_property *prop)
{
    // Only the first n strings are ever read: the rest stay unset.
    compat_list l;
    l.n = 0;
    l.fits = true;
    l.lead = 0;
    const char *end = prop && prop->value ? static_cast<const char *>(prop->value) + prop->length : nullptr;
    for_each_string(prop, [&](const char *cp, int) {
        if (l.n == compat_list::MAX) {
            l.fits = false;
            // The strings beyond the limit were not looked at, so every bit is set to keep the
            // lead test from ruling out an entry that one of them might match.
            l.lead = ~0u;
            return true;
        }
        l.len[l.n] = (unsigned)strnlen(cp, end - cp);
        // For example 'a' (0x61) and 'A' (0x41) both set bit 1. Different characters can share a
        // bit as well, so a set bit only means that a match is possible.
        l.lead |= 1u << ((unsigned char)cp[0] & 31);
        l.first[l.n] = (unsigned char)ascii_lower((unsigned char)cp[0]);
        l.str[l.n++] = cp;
        return false;
    });
    return l;
}

// The last list split, with a copy of the bytes it came from: attaching a
// device asks every driver's table about the same node. The value's
// address alone would not do (test fixtures build nodes by hand in reused
// memory), so a hit needs the same address, length and bytes, and then
// the split is the one that would be made again. Under of_tree_lock.
struct compat_memo {
    // Longer values are split again on each query rather than remembered.
    static constexpr int MAX_BYTES = 64;
    const void *value;
    int length;
    unsigned char bytes[MAX_BYTES];
    compat_list split;
};

// The null value cannot equal a real property's value, so the first query misses.
constinit compat_memo last_split = {nullptr, -1, {}, {}};

// The memo's split when it was made from prop's value as it is now.
inline const compat_list *compat_list_memo_hit(const of_property *prop)
{
    const compat_memo &m = last_split;
    if (!prop || m.value != prop->value || m.length != prop->length || !prop->value ||
        memcmp(m.bytes, prop->value, prop->length))
        return nullptr;
    return &m.split;
}

// Returns either the memo or scratch, so scratch must outlive the result. A reference to the memo
// holds until the next miss replaces its contents, which is why the lock stays held while it is
// used.
const compat_list &compat_list_cached(const of_property *prop, compat_list &scratch)
{
    // The length check comes first because the copy below has a fixed size and memcmp reads as
    // many bytes.
    if (!prop || !prop->value || prop->length < 0 || prop->length > compat_memo::MAX_BYTES) {
        scratch = compat_list_of(prop);
        return scratch;
    }
    if (const compat_list *hit = compat_list_memo_hit(prop))
        return *hit;
    compat_memo &m = last_split;
    // Split and bytes are replaced together with the key, so a later hit cannot pair one
    // property's bytes with another's split.
    m.split = compat_list_of(prop);
    memcpy(m.bytes, prop->value, prop->length);
    m.value = prop->value;
    m.length = prop->length;
    return m.split;
}

// compat_score_with for a split list; the first letters are compared in
// line, since most entries of a table differ from the node at once.
int compat_score_split(const of_node *np, const compat_list &l, const of_match_entry *m)
{
    int score = 0;
    if (m->compatible[0]) {
        const int first = ascii_lower((unsigned char)m->compatible[0]);
        for (int i = 0; i < l.n; i++) {
            // An entry whose string is longer or shorter has some other
            // byte than its end at the node string's length.
            if (l.first[i] == first && (l.len[i] >= sizeof(m->compatible) || !m->compatible[l.len[i]]) &&
                !ascii_casecmp(l.str[i], m->compatible)) {
                // Strings are tried in the node's order, so the first hit is the best one and the
                // rest need no look.
                score = 0x3FFFFFFF - 4 * i;
                break;
            }
        }
        if (!score)
            return 0;
    }
    if (m->type[0]) {
        if (!node_type_is(np, m->type))
            return 0;
        score += 2;
    }
    if (m->name[0]) {
        if (!of_node_name_eq(np, m->name))
            return 0;
        score++;
    }
    return score;
}

// An entry with name, type and compatible all empty ends the table, so every table needs one.
inline bool match_table_end(const of_match_entry *m)
{
    return !m->name[0] && !m->type[0] && !m->compatible[0];
}

// Scores the table from matches on; split, when given, was made from
// compat as it is now.
noinline const of_match_entry *
match_node_scored(const of_match_entry *matches, const of_node *node, const of_property *compat,
                  const compat_list *known)
{
    const of_match_entry *best = nullptr;
    int best_score = 0;
    compat_list scratch;
    const compat_list &split = known ? *known : compat_list_cached(compat, scratch);
    for (;; matches++) {
        // Most entries of a table name a compatible string no string of
        // the node begins like: they score nothing, whatever their type
        // and name.
        const unsigned c = (unsigned char)matches->compatible[0];
        // A set bit lets the entry through to real scoring. An entry without a compatible string
        // has to be scored too, as it may match by type or name.
        if (c) {
            if (!((split.lead >> (c & 31)) & 1))
                continue;
        } else if (!matches->name[0] && !matches->type[0]) {
            break;
        }
        int score = split.fits ? compat_score_split(node, split, matches)
                               : compat_score_with(node, compat, matches->compatible, matches->type, matches->name);
        // Strictly greater, so of two entries with equal scores the earlier one is kept, and a
        // score of 0 never counts as a match.
        if (score > best_score) {
            best = matches;
            best_score = score;
        }
    }
    return best;
}

// With the node's split at hand, the entries that cannot score are passed
// over here, and a table with none left never sets up the scoring.
const of_match_entry *match_node_nolock(const of_match_entry *matches, const of_node *node)
{
    if (!matches)
        return nullptr;
    const of_property *compat = find_compatible_nolock(node);
    const compat_list *split = compat_list_memo_hit(compat);
    if (split) {
        const u32 lead = split->lead;
        for (;; matches++) {
            const unsigned c = (unsigned char)matches->compatible[0];
            // Stops at the first entry that could score, or at one with no compatible string,
            // which may be the end marker. The end marker cannot be run over, since its first
            // character is 0.
            if (!c || ((lead >> (c & 31)) & 1))
                break;
        }
        if (match_table_end(matches))
            return nullptr;
    }
    // Entries already passed over had a clear lead bit and could not have scored, so starting from
    // here gives the same result as the whole table.
    return match_node_scored(matches, node, compat, split);
}

// Takes one component of path, up to '/', ':' or the end, and compares it with each child's
// complete name. The unit address counts: "serial" does not find "serial@1000". An empty component
// finds nothing, so neither does a path with a trailing slash.
of_node *child_by_path(const of_node *parent, const char *path)
{
    const char *sep = path;
    while (*sep && *sep != '/' && *sep != ':')
        sep++;
    size_t len = (size_t)(sep - path);
    if (!len)
        return nullptr;
    for (of_node *child = parent->child; child; child = child->sibling) {
        const char *name = kbasename(child->full_name);
        if (strlen(name) == len && !strncmp(path, name, len))
            return child;
    }
    return nullptr;
}

// Follows path down from node. A path that does not begin with '/' returns node itself, which is
// how an alias with only options after it resolves.
of_node *find_node_by_full_path(of_node *node, const char *path)
{
    const char *separator = strchr(path, ':');
    while (node && *path == '/') {
        path++;
        node = child_by_path(node, path);
        const char *slash = strchr(path, '/');
        path = slash ? slash : path + strlen(path);
        // Stops once the scan has passed the ':', as a slash in the options is not part of the
        // path. In "/uart:a/b" the next slash found lies behind the colon, and the node for "uart"
        // is the answer.
        if (separator && separator < path)
            break;
    }
    return node;
}

} // namespace

of_node *of_get_parent(const of_node *node)
{
    if (!node)
        return nullptr;
    spin_lock_irqsave_guard g(&of_tree_lock);
    return node->parent;
}

// Reads the parent before letting go of node, so node is not touched after of_node_put.
of_node *of_get_next_parent(of_node *node)
{
    of_node *parent = of_get_parent(node);
    of_node_put(node);
    return parent;
}

// Null prev gives the first child; a null result ends the iteration. The lock covers a single
// step, not the whole loop of the caller.
of_node *of_get_next_child(const of_node *node, of_node *prev)
{
    if (!node)
        return nullptr;
    spin_lock_irqsave_guard g(&of_tree_lock);
    return prev ? prev->sibling : node->child;
}

of_node *of_get_next_available_child(const of_node *node, of_node *prev)
{
    if (!node)
        return nullptr;
    spin_lock_irqsave_guard g(&of_tree_lock);
    of_node *next = prev ? prev->sibling : node->child;
    // Skips children whose "status" is something other than "okay" or "ok".
    while (next && !device_is_available_nolock(next))
        next = next->sibling;
    return next;
}

of_node *of_get_child_by_name(const of_node *node, const char *name)
{
    for_each_child_of_node(node, child)
        if (of_node_name_eq(child, name))
            return child;
    return nullptr;
}

of_node *of_get_compatible_child(const of_node *parent, const char *compatible)
{
    for_each_child_of_node(parent, child)
        if (of_device_is_compatible(child, compatible))
            return child;
    return nullptr;
}

of_node *of_find_all_nodes(of_node *prev)
{
    spin_lock_irqsave_guard g(&of_tree_lock);
    return next_in_tree(prev);
}

// Searches in depth-first order, beginning after from, or at the root when from is null. pred runs
// with the raw lock held and interrupts masked, so it must neither sleep nor call a function that
// takes of_tree_lock.
template <typename P>
static of_node *find_from(of_node *from, P pred)
{
    spin_lock_irqsave_guard g(&of_tree_lock);
    for (of_node *np = from ? next_in_tree(from) : of_root; np; np = next_in_tree(np))
        if (pred(np))
            return np;
    return nullptr;
}

of_node *of_find_node_by_name(of_node *from, const char *name)
{
    return find_from(from, [&](of_node *np) { return of_node_name_eq(np, name); });
}

of_node *of_find_node_by_type(of_node *from, const char *type)
{
    return find_from(from, [&](of_node *np) { return node_type_is(np, type); });
}

// Null type or compatible leaves that criterion out; with both null nothing is found, as the score
// stays 0.
of_node *of_find_compatible_node(of_node *from, const char *type, const char *compatible)
{
    return find_from(from,
                     [&](of_node *np) { return compat_score(np, compatible, type, nullptr) > 0; });
}

of_node *of_find_node_with_property(of_node *from, const char *prop_name)
{
    return find_from(from,
                     [&](of_node *np) { return find_property_nolock(np, prop_name, nullptr); });
}

of_node *of_find_matching_node_and_match(of_node *from, const of_match_entry *matches,
                                         const of_match_entry **match)
{
    // Cleared first, so that a search without a result leaves null and not a stale entry.
    if (match)
        *match = nullptr;
    return find_from(from, [&](of_node *np) {
        const of_match_entry *m = match_node_nolock(matches, np);
        if (m && match)
            *match = m;
        return m != nullptr;
    });
}

bool of_node_name_eq(const of_node *np, const char *name)
{
    return np && name_match(np->full_name, name);
}

bool of_node_name_prefix(const of_node *np, const char *prefix)
{
    if (!np)
        return false;
    return !strncmp(kbasename(np->full_name), prefix, strlen(prefix));
}

// Returns the score, not just 0 or 1: an earlier string in the node's list gives a larger number,
// and 0 means no match.
int of_device_is_compatible(const of_node *device, const char *compat)
{
    spin_lock_irqsave_guard g(&of_tree_lock);
    return compat_score(device, compat, nullptr, nullptr);
}

const of_match_entry *of_match_node(const of_match_entry *matches, const of_node *node)
{
    spin_lock_irqsave_guard g(&of_tree_lock);
    return match_node_nolock(matches, node);
}

int of_machine_is_compatible(const char *compat)
{
    of_node *root = of_find_node_by_path("/");
    return root ? of_device_is_compatible(root, compat) : 0;
}

bool of_device_is_available(const of_node *device)
{
    spin_lock_irqsave_guard g(&of_tree_lock);
    return device_is_available_nolock(device);
}

bool of_device_is_big_endian(const of_node *device)
{
    return of_property_present(device, "big-endian") ||
           of_property_present(device, "native-endian");
}

// Copies the first compatible string without its vendor prefix, cut to fit and always terminated
// when len is positive: "abc,uart" gives "uart", and with len 3 gives "ua". Truncation is not
// reported.
int of_modalias_node(of_node *node, char *modalias, int len)
{
    int cplen;
    const char *compatible = static_cast<const char *>(of_get_property(node, "compatible", &cplen));
    // Refuses a value with no terminator inside the property, because strchr below relies on one.
    if (!compatible || (int)strnlen(compatible, cplen) >= cplen)
        return -ENODEV;
    const char *p = strchr(compatible, ',');
    p = p ? p + 1 : compatible;
    if (len > 0) {
        size_t n = strnlen(p, (size_t)len - 1);
        memcpy(modalias, p, n);
        modalias[n] = 0;
    }
    return 0;
}

// The returned property belongs to the tree; lenp is written only when the property is found.
of_property *of_find_property(const of_node *np, const char *name, int *lenp)
{
    spin_lock_irqsave_guard g(&of_tree_lock);
    return find_property_nolock(np, name, lenp);
}

const void *of_get_property(const of_node *node, const char *name, int *lenp)
{
    of_property *pp = of_find_property(node, name, lenp);
    return pp ? pp->value : nullptr;
}

namespace {

// Takes the nearest value at or above np, ignoring one shorter than a cell, and falls back to 1
// when no ancestor has any.
int cells_from(const of_node *np, const char *name)
{
    for (; np; np = np->parent) {
        int len;
        const void *ip = of_get_property(np, name, &len);
        if (ip && len >= 4)
            return (int)fdt32_ld(ip);
    }
    return 1;
}

} // namespace

// Cell counts apply to a node's children, so the count for np's own address is looked up from its
// parent; the root, having none, uses its own.
int of_n_addr_cells(const of_node *np)
{
    return cells_from(np && np->parent ? np->parent : np, "#address-cells");
}

int of_n_size_cells(const of_node *np)
{
    return cells_from(np && np->parent ? np->parent : np, "#size-cells");
}

// These two start at the node itself and so give the counts its children use, as range parsing
// needs.
int of_node_addr_cells_from(const of_node *np) { return cells_from(np, "#address-cells"); }
int of_node_size_cells_from(const of_node *np) { return cells_from(np, "#size-cells"); }

// Resolves an absolute path, or one beginning with an alias. For "serial0:115200n8" the options
// are "115200n8", the alias "serial0" supplies the node, and the remaining ":115200n8" adds no
// further step. *opts points into path and is null when there are no options.
of_node *of_find_node_opts_by_path(const char *path, const char **opts)
{
    const char *separator = strchr(path, ':');
    if (opts)
        *opts = separator ? separator + 1 : nullptr;

    if (!strcmp(path, "/"))
        return of_root;

    of_node *np = nullptr;
    if (*path != '/') {
        if (!of_aliases_node)
            return nullptr;
        const char *p = separator;
        if (!p)
            p = strchr(path, '/');
        size_t len = p ? (size_t)(p - path) : strlen(path);
        for (of_property *pp = of_aliases_node->properties; pp; pp = pp->next) {
            // The length is compared as well, so "serial1" does not pick the alias "serial10".
            if (strlen(pp->name) == len && !strncmp(pp->name, path, len)) {
                // Alias values name absolute paths; stopping at a relative
                // one keeps an alias cycle from recursing without end.
                const char *value = static_cast<const char *>(pp->value);
                if (pp->length > 0 && value[0] == '/' &&
                    (int)strnlen(value, pp->length) < pp->length)
                    np = of_find_node_by_path(value);
                break;
            }
        }
        if (!np)
            return nullptr;
        path = p ? p : path + len;
    }

    spin_lock_irqsave_guard g(&of_tree_lock);
    if (!np)
        np = of_root;
    return find_node_by_full_path(np, path);
}

void of_alias_scan(of_unflatten_alloc_fn dt_alloc)
{
    of_aliases_node = of_find_node_by_path("/aliases");
    of_chosen_node = of_find_node_by_path("/chosen");
    if (!of_chosen_node)
        of_chosen_node = of_find_node_by_path("/chosen@0");

    if (of_chosen_node) {
        const char *name = static_cast<const char *>(of_get_property(of_chosen_node, "stdout-path", nullptr));
        if (!name)
            name = static_cast<const char *>(
                of_get_property(of_chosen_node, "morvu,stdout-path", nullptr));
        // of_aliases_node may be null here; the property lookup returns null for a null node.
        if (!name)
            name = static_cast<const char *>(of_get_property(of_aliases_node, "stdout", nullptr));
        if (name)
            of_stdout_node = of_find_node_opts_by_path(name, &of_stdout_opts);
    }

    if (!of_aliases_node)
        return;

    for (of_property *pp = of_aliases_node->properties; pp; pp = pp->next) {
        const char *start = pp->name;
        // These describe the aliases node itself and are not aliases.
        if (!strcmp(pp->name, "name") || !strcmp(pp->name, "phandle") ||
            !strcmp(pp->name, "morvu,phandle"))
            continue;
        const char *value = static_cast<const char *>(pp->value);
        if (pp->length <= 0 || (int)strnlen(value, pp->length) >= pp->length)
            continue;
        of_node *np = of_find_node_by_path(value);
        if (!np)
            continue;

        const char *end = start + strlen(start);
        // Splits off the trailing digits: "i2c12" becomes stem "i2c" and number 12. Digits in the
        // middle stay in the stem, and a name with no trailing digits is skipped.
        while (end > start && *(end - 1) >= '0' && *(end - 1) <= '9')
            end--;
        if (!*end)
            continue;
        long id = 0;
        for (const char *d = end; *d; d++) {
            id = id * 10 + (*d - '0');
            if (id > 0x7fffffff)
                break;
        }
        if (id > 0x7fffffff)
            continue;
        size_t len = (size_t)(end - start);

        // The stem is stored behind the entry in the same allocation, with one byte more for its
        // terminator. The alias pointer is not copied and refers to the property's name.
        auto *ap = static_cast<of_alias_entry *>(dt_alloc(sizeof(of_alias_entry) + len + 1, 4));
        if (!ap)
            continue;
        memset(ap, 0, sizeof(*ap) + len + 1);
        ap->alias = start;
        ap->np = np;
        ap->id = (int)id;
        memcpy(ap->stem, start, len);
        ap->stem[len] = 0;
        list_add_tail(&ap->link, &of_alias_list);
    }
}

// Alias queries may sleep: they take the tree mutex.
int of_alias_get_id(const of_node *np, const char *stem)
{
    int id = -ENODEV;
    mutex_lock(&of_tree_mutex);
    for (list_head *l = of_alias_list.next; l != &of_alias_list; l = l->next) {
        of_alias_entry *app = container_of(l, of_alias_entry, link);
        if (!strcmp(app->stem, stem) && app->np == np) {
            id = app->id;
            break;
        }
    }
    mutex_unlock(&of_tree_mutex);
    return id;
}

int of_alias_get_highest_id(const char *stem)
{
    // Starting from a negative error lets any real number, including 0, replace it, and leaves
    // -ENODEV as the answer for an unknown stem.
    int id = -ENODEV;
    mutex_lock(&of_tree_mutex);
    for (list_head *l = of_alias_list.next; l != &of_alias_list; l = l->next) {
        of_alias_entry *app = container_of(l, of_alias_entry, link);
        if (!strcmp(app->stem, stem) && app->id > id)
            id = app->id;
    }
    mutex_unlock(&of_tree_mutex);
    return id;
}

// Sets a bit for each number in use by stem on nodes that matches accepts. The bitmap must hold
// nbits rounded up to whole longs, since all of these are cleared.
int of_alias_get_alias_list(const of_match_entry *matches, const char *stem,
                            unsigned long *bitmap, unsigned int nbits)
{
    int ret = 0;
    for (unsigned i = 0; i < (nbits + BITS_PER_LONG - 1) / BITS_PER_LONG; i++)
        bitmap[i] = 0;
    mutex_lock(&of_tree_mutex);
    for (list_head *l = of_alias_list.next; l != &of_alias_list; l = l->next) {
        of_alias_entry *app = container_of(l, of_alias_entry, link);
        // of_match_node takes the spinlock inside the mutex; taking the two the other way round
        // would mean sleeping with interrupts masked.
        if (strcmp(app->stem, stem) || !of_match_node(matches, app->np))
            continue;
        if (app->id < (int)nbits) {
            bitmap[app->id / BITS_PER_LONG] |= 1UL << (app->id % BITS_PER_LONG);
        } else {
            pr_warn("OF: %s: ID %d >= than bitmap field %d\n", "of_alias_get_alias_list",
                    app->id, nbits);
            // The scan goes on after a number that does not fit, so the bitmap is complete for the
            // others even when -EOVERFLOW is returned.
            ret = -EOVERFLOW;
        }
    }
    mutex_unlock(&of_tree_mutex);
    return ret;
}

of_node *of_find_node_by_phandle(u32 handle)
{
    // Zero stands for no phandle; nodes without one would otherwise match it.
    if (!handle)
        return nullptr;
    u32 slot = phandle_cache_slot(handle);
    spin_lock_irqsave_guard g(&of_tree_lock);
    if (of_phandle_cache[slot] && of_phandle_cache[slot]->phandle == handle)
        return of_phandle_cache[slot];
    for (of_node *np = of_root; np; np = next_in_tree(np)) {
        if (np->phandle == handle && !of_node_check_flag(np, OF_NODE_DETACHED)) {
            // Replaces whatever node held the slot, so two handles sharing one merely take turns
            // and are still found by the walk.
            of_phandle_cache[slot] = np;
            return np;
        }
    }
    return nullptr;
}

of_node *of_get_next_cpu_node(of_node *prev)
{
    of_node *next;
    if (prev) {
        next = prev->sibling;
    } else {
        of_node *cpus = of_find_node_by_path("/cpus");
        if (!cpus)
            return nullptr;
        next = cpus->child;
    }
    spin_lock_irqsave_guard g(&of_tree_lock);
    // Accepts a node by name or by device_type, and passes over other children of "/cpus".
    for (; next; next = next->sibling)
        if (of_node_name_eq(next, "cpu") || node_type_is(next, "cpu"))
            return next;
    return nullptr;
}

namespace {

// Looks for the processor's hardware id in a property that lists one id per thread. The position
// of the match is the thread number: with one-cell ids {4, 5}, a processor whose id is 5 is thread
// 1.
bool cpu_hwid_match(of_node *cpun, const char *prop_name, int cpu, unsigned int *thread)
{
    int ac = of_n_addr_cells(cpun);
    int prop_len;
    const u8 *cell = static_cast<const u8 *>(of_get_property(cpun, prop_name, &prop_len));
    // With no property and an address cell count of zero, the node can only stand for hardware id
    // 0.
    if (!cell && !ac && ppc_cpu_phys_id_matches(cpu, 0))
        return true;
    // An id is read as one or two cells; wider ones are not supported.
    if (!cell || !ac || ac > 2)
        return false;
    int tid = 0;
    for (int left = prop_len / 4; left >= ac; left -= ac, tid++, cell += ac * 4) {
        u64 hwid = ac == 2 ? fdt64_ld(cell) : fdt32_ld(cell);
        if (ppc_cpu_phys_id_matches(cpu, hwid)) {
            if (thread)
                *thread = (unsigned)tid;
            return true;
        }
    }
    return false;
}

} // namespace

of_node *of_get_cpu_node(int cpu, unsigned int *thread)
{
    for (of_node *cpun = of_get_next_cpu_node(nullptr); cpun; cpun = of_get_next_cpu_node(cpun))
        if (cpu_hwid_match(cpun, "ibm,ppc-interrupt-server#s", cpu, thread) ||
            cpu_hwid_match(cpun, "reg", cpu, thread))
            return cpun;
    return nullptr;
}

// Prefers the idle states of the processor's power domain, when that domain lists some, over the
// states listed in the processor node itself.
of_node *of_get_cpu_state_node(of_node *cpu_node, int index)
{
    of_ref_args args;
    if (!of_parse_phandle_with_args(cpu_node, "power-domains", "#power-domain-cells", 0, &args)) {
        if (of_property_present(args.np, "domain-idle-states"))
            return of_parse_phandle(args.np, "domain-idle-states", index);
    }
    return of_parse_phandle(cpu_node, "cpu-idle-states", index);
}

// Tries "l2-cache" first and "next-level-cache" only when that leads to no node; null means no
// further cache level is described.
of_node *of_next_cache_node(const of_node *np)
{
    of_node *child = of_parse_phandle(np, "l2-cache", 0);
    if (!child)
        child = of_parse_phandle(np, "next-level-cache", 0);
    return child;
}

// The tree's standard-output node becomes the preferred console, unless
// the command line already chose one.
bool of_console_check(const of_node *dn, const char *name, int index)
{
    if (!dn || dn != of_stdout_node || console_set_on_cmdline)
        return false;
    // console_preferred_add reports success as zero, hence the negation: true means that the
    // console was registered as preferred.
    return !console_preferred_add(name, index, const_cast<char *>(of_stdout_opts));
}
