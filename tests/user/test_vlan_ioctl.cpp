// The VLAN socket ioctl from a program, on the test image's ktnet0: the
// four naming schemes, id limits, duplicates, the commands that only read,
// the refused ones, and an ordinary user's limits. Where ktnet0 is absent
// the program only checks that the handler answers.
#include "lib/user.h"

namespace {

constexpr int AF_UNIX = 1, SOCK_DGRAM = 2;
constexpr unsigned int SIOCSIFVLAN = 0x8983, SIOCGIFVLAN = 0x8982;

// One layout serves every command. Which member of the union counts depends on the command, and
// since both share storage, an id and a lower-device name can never be passed together.
struct vlan_req {
    int command;
    char device_name[24];
    union {
        char lower_name[24];
        int value;
    } u;
    unsigned short qos;
    unsigned short pad;
};
// 4 + 24 + 24 + 2 + 2 = 56 with no hidden padding. The kernel goes by these offsets, so a changed
// field would shift the ones after it.
static_assert(sizeof(vlan_req) == 56);

int sock_fd;

// The record goes back through out even when the call fails, so look at the result first. A name
// query passes value 0 and reads u.lower_name from out.
long vlan(int cmd, const char *dev, int value, unsigned short qos = 0, vlan_req *out = nullptr)
{
    vlan_req r;
    memset(&r, 0, sizeof r);
    r.command = cmd;
    (void)strscpy(r.device_name, dev, sizeof r.device_name);
    r.u.value = value;
    r.qos = qos;
    long rc = sys(__NR_ioctl, sock_fd, SIOCSIFVLAN, &r);
    if (out)
        *out = r;
    return rc;
}

// Command 9 puts the id in u.value. Errors are negative, so id 0 stays distinct from a failure.
long vid_of(const char *dev)
{
    vlan_req r;
    long rc = vlan(9, dev, 0, 0, &r);
    return rc ? rc : r.u.value;
}

// Runs in a child because the dropped user id cannot be regained. Each failure has its own exit
// code, and ktnet0.9 must already exist for the final read.
int unprivileged_limits()
{
    if (sys(__NR_setresuid, 65534, 65534, 65534))
        return 1;
    if (vlan(0, "ktnet0", 30) != -EPERM)
        return 2;
    if (vlan(6, "", 1) != -EPERM)
        return 3;
    if (vlan(1, "ktnet0.9", 0) != -EPERM)
        return 4;
    // Reading needs no privilege.
    if (vid_of("ktnet0.9") != 9)
        return 5;
    return 0;
}

void schemes()
{
    // Each row sets its scheme before creating the device, so id 6 under scheme 0 becomes
    // vlan0006. The rows end on scheme 3, which maps_and_flags() needs for its name ktnet0.9.
    struct {
        int scheme, id;
        const char *name;
    } cases[] = {
        {1, 5, "ktnet0.0005"},
        {0, 6, "vlan0006"},
        {2, 7, "vlan7"},
        {3, 8, "ktnet0.8"},
        {3, 0, "ktnet0.0"}, // id 0 is a device like any other
    };
    for (const auto &c : cases) {
        CHECK_EQ("scheme set", vlan(6, "", c.scheme), 0);
        CHECK_EQ("created", vlan(0, "ktnet0", c.id), 0);
        CHECK_EQ("named by the scheme", vid_of(c.name), c.id);
        vlan_req r;
        CHECK_EQ("lower name read", vlan(8, c.name, 0, 0, &r), 0);
        CHECK("lower is ktnet0", !strcmp(r.u.lower_name, "ktnet0"));
    }
    // ktnet0.8 still exists here. The loop that deletes the devices must stay below this check.
    CHECK_EQ("same id twice", vlan(0, "ktnet0", 8), -EEXIST);
    CHECK_EQ("id 4095", vlan(0, "ktnet0", 4095), -ERANGE);
    CHECK_EQ("scheme 4", vlan(6, "", 4), -EINVAL);
    for (const auto &c : cases)
        CHECK_EQ("deleted", vlan(1, c.name, 0), 0);
    CHECK_EQ("gone", vid_of("ktnet0.8"), -ENODEV);
}

void maps_and_flags()
{
    CHECK_EQ("created", vlan(0, "ktnet0", 9), 0);
    // For egress, value is the packet priority and qos the tag priority, giving 17:5. The ingress
    // call below swaps the roles: tag priority 5 in qos maps to 3, giving 5:3.
    CHECK_EQ("egress 17 -> 5", vlan(3, "ktnet0.9", 17, 5), 0);
    CHECK_EQ("ingress 5 -> 3", vlan(2, "ktnet0.9", 3, 5), 0);
    static char text[1024];
    CHECK("device file", user_read_file("/proc/net/vlan/ktnet0.9", text, sizeof text) > 0);
    CHECK("ingress line", strstr(text, "INGRESS priority mappings: 0:0  1:0  2:0  3:0  4:0  5:3  6:0 7:0") != nullptr);
    CHECK("egress line", strstr(text, " EGRESS priority mappings: 17:5 \n") != nullptr);
    CHECK_EQ("flag 0x20 refused", vlan(7, "ktnet0.9", 0x20, 1), -EINVAL);
    // Here value is the flag and qos its new state, so 1 with 0 clears it.
    CHECK_EQ("reorder header cleared", vlan(7, "ktnet0.9", 1, 0), 0);
    CHECK("flag shows", user_read_file("/proc/net/vlan/ktnet0.9", text, sizeof text) > 0 &&
                            strstr(text, "REORDER_HDR: 0") != nullptr);
    CHECK_EQ("reading maps: 4", vlan(4, "ktnet0.9", 0), -EOPNOTSUPP);
    CHECK_EQ("reading maps: 5", vlan(5, "ktnet0.9", 0), -EOPNOTSUPP);
    CHECK_EQ("unknown command", vlan(10, "ktnet0.9", 0), -EOPNOTSUPP);
    CHECK_EQ("id of a plain device", vid_of("ktnet0"), -EINVAL);
    CHECK_EQ("no such device", vlan(0, "nosuch9", 3), -ENODEV);
    CHECK_EQ("ordinary user", run_in_child(unprivileged_limits), 0);
    CHECK_EQ("deleted", vlan(1, "ktnet0.9", 0), 0);
}

} // namespace

int main(int, char **, char **)
{
    long fd = sys(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
    CHECK("socket", fd >= 0);
    if (fd < 0)
        return 1;
    sock_fd = (int)fd;
    // This needs no device, so it runs even where the test stops at the next step.
    CHECK_EQ("record outside the address space", sys(__NR_ioctl, sock_fd, SIOCGIFVLAN, 16), -EFAULT);
    if (vlan(9, "ktnet0", 0) == -ENODEV)
        return check_failures ? 1 : 0; // not the test image's pair
    schemes();
    maps_and_flags();
    printf("vlan_ioctl: done\n");
    return check_failures ? 1 : 0;
}
