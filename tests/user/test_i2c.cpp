// The I2C bus under /sys as a program sees it: the controller's adapter and
// the clock chip, and clients made and removed through new_device and
// delete_device with the kernel's answers and log lines.
#include "lib/user.h"

namespace {

const char *adapter_dir = "/sys/bus/i2c/devices/i2c-0/";

// The result is user_write_file's, which the checks below compare with the byte count of text,
// counting a trailing newline where text has one, or with a negative error.
long write_attr(const char *name, const char *text)
{
    char path[128];
    snprintf(path, sizeof(path), "%s%s", adapter_dir, name);
    return user_write_file(path, text);
}

// The kernel log since the last call, read destructively.
const char *new_log()
{
    // One static buffer serves each call, so a returned string lasts until the next new_log.
    // Searching the same stretch of log twice means keeping the pointer.
    static char buf[16384];
    long n = sys(__NR_syslog, 2 + 2, buf, sizeof(buf) - 1); // read and clear
    // A failed or empty read gives an empty string, so a search finds nothing instead of text left
    // from an earlier call.
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    char buf[128];
    CHECK("the adapter's name", user_read_file("/sys/bus/i2c/devices/i2c-0/name", buf, sizeof(buf)) > 0 &&
                                    !strcmp(buf, "MPC adapter at 0xe0003000\n"));
    CHECK("the clock chip's name", user_read_file("/sys/bus/i2c/devices/0-0068/name", buf, sizeof(buf)) > 0 &&
                                       !strcmp(buf, "pt7c4338\n"));
    CHECK("its modalias from the tree",
          user_read_file("/sys/bus/i2c/devices/0-0068/modalias", buf, sizeof(buf)) > 0 &&
              !strncmp(buf, "of:Nrtc", 7) && strstr(buf, "Cpericom,pt7c4338\n"));

    (void)new_log();
    // The count includes the newline: 5 for the type, 1 for the space, 4 for the address and 1
    // more make 11.
    CHECK_EQ("24c02 at 0x50", write_attr("new_device", "24c02 0x50\n"), 11);
    CHECK("0-0050 appears", path_exists("/sys/bus/i2c/devices/0-0050/name"));
    CHECK("the instantiation is logged",
          strstr(new_log(), "i2c-0: new_device: Instantiated device 24c02 at 0x50") != nullptr);
    // Linux marks a ten-bit address by adding 0xa000, so 0xa050 does not collide with the
    // seven-bit 0x50. There is no newline here: 5 + 1 + 6 = 12.
    CHECK_EQ("a ten-bit client at the same number", write_attr("new_device", "24c02 0xa050"), 12);
    CHECK("0-a050 appears beside it", path_exists("/sys/bus/i2c/devices/0-a050/name") &&
                                          path_exists("/sys/bus/i2c/devices/0-0050/name"));
    // A type name has 20 bytes with its terminator, so 19 characters fit and 20 do not. This
    // client stays until 0x53 is deleted below.
    CHECK_EQ("19 characters of type", write_attr("new_device", "abcdefghijklmnopqrs 0x53"), 24);
    CHECK_EQ("20 are refused", write_attr("new_device", "abcdefghijklmnopqrst 0x54"), -EINVAL);
    CHECK_EQ("no address", write_attr("new_device", "24c02"), -EINVAL);
    // The log was cleared after the 24c02 check, so this text comes from a write made since then.
    CHECK("is missing parameters", strstr(new_log(), "new_device: Missing parameters") != nullptr);
    CHECK_EQ("a third word", write_attr("new_device", "24c02 0x52 x"), -EINVAL);
    CHECK("is an extra parameter", strstr(new_log(), "new_device: Extra parameters") != nullptr);

    CHECK_EQ("nothing at 0x51", write_attr("delete_device", "0x51"), -ENOENT);
    CHECK("is not in the list", strstr(new_log(), "delete_device: Can't find device in list") != nullptr);
    CHECK_EQ("0x50 goes", write_attr("delete_device", "0x50"), 4);
    CHECK("0-0050 is gone, 0-a050 stays", !path_exists("/sys/bus/i2c/devices/0-0050/name") &&
                                              path_exists("/sys/bus/i2c/devices/0-a050/name"));
    CHECK_EQ("0xa050 goes", write_attr("delete_device", "0xa050"), 6);
    CHECK_EQ("0x53 goes", write_attr("delete_device", "0x53"), 4);
    CHECK("the clock chip stays", path_exists("/sys/bus/i2c/devices/0-0068/name"));
    // The next programs mount it themselves.
    CHECK_EQ("sysfs unmounts", sys(__NR_umount2, "/sys", 0), 0);
    return 0;
}
