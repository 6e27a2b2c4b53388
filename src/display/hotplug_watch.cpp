// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/hotplug_watch.h"

#include <libudev.h>
#include <unistd.h>

namespace {

// The socket udevd answers on: where it is missing, udevd does not run.
constexpr const char* UDEV_CONTROL = "/run/udev/control";

class UdevDrmWatch : public HotplugWatch {
public:
    UdevDrmWatch(udev* context, udev_monitor* monitor) : context_(context), monitor_(monitor) {}
    ~UdevDrmWatch() override {
        udev_monitor_unref(monitor_);
        udev_unref(context_);
    }
    UdevDrmWatch(const UdevDrmWatch&) = delete;
    UdevDrmWatch& operator=(const UdevDrmWatch&) = delete;

    int fd() const override { return udev_monitor_get_fd(monitor_); }

    // The monitor's socket does not block, and the filter lets only the DRM subsystem's events through.
    bool take_events() override {
        bool display = false;
        while (udev_device* device = udev_monitor_receive_device(monitor_)) {
            display = true;
            udev_device_unref(device);
        }
        return display;
    }

private:
    udev* context_;
    udev_monitor* monitor_;
};

}  // namespace

std::unique_ptr<HotplugWatch> make_drm_hotplug_watch() {
    if (::access(UDEV_CONTROL, F_OK) != 0) return nullptr;
    udev* context = udev_new();
    if (!context) return nullptr;
    // Events as udevd passes them on once it has handled them, so that the devices' files are in place.
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "drm", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        if (monitor) udev_monitor_unref(monitor);
        udev_unref(context);
        return nullptr;
    }
    return std::make_unique<UdevDrmWatch>(context, monitor);
}
