// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>

// Events that say a display was plugged in, pulled out or changed, as the system sends them.
class HotplugWatch {
public:
    virtual ~HotplugWatch() = default;
    // Readable while events are waiting.
    virtual int fd() const = 0;
    // Takes the waiting events; true when one of them concerns a display. Never blocks.
    virtual bool take_events() = 0;
};

// The DRM subsystem's events, from udev. nullptr where no udev daemon runs (a container, for one): no event
// would ever come.
std::unique_ptr<HotplugWatch> make_drm_hotplug_watch();
