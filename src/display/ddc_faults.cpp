// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/ddc_faults.h"

#include <cerrno>
#include <cstdio>

namespace {

std::string hex_code(std::uint8_t code) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", code);
    return std::string(text) + "h";
}

}  // namespace

MonitorFault fault_of(ddca::Status status, bool answered_when_listed) {
    switch (status) {
        // libddcutil 2.x's answer about a display it listed as not answering DDC/CI.
        case ddca::OTHER:
            return answered_when_listed ? MonitorFault::none : MonitorFault::silent;
        // Nothing came back: the monitor is asleep or has DDC/CI switched off.
        case ddca::RETRIES:
        case ddca::ALL_TRIES_ZERO:
        case ddca::READ_ALL_ZERO:
        case -EIO:
        case -ENXIO:
        case -EREMOTEIO:
        case -ETIMEDOUT:
        case ddca::DISCONNECTED:
        case ddca::DPMS_ASLEEP:
            return MonitorFault::silent;
        // It answered, with the null message: some monitors say so of a feature they lack.
        case ddca::NULL_RESPONSE:
        case ddca::ALL_RESPONSES_NULL:
            return MonitorFault::no_value;
        case ddca::REPORTED_UNSUPPORTED:
        case ddca::DETERMINED_UNSUPPORTED:
        case ddca::INVALID_OPERATION:
            return MonitorFault::unsupported;
        case ddca::DDC_DATA:
        case ddca::MULTI_PART_READ_FRAGMENT:
        case ddca::BAD_DATA:
        case ddca::VERIFY:
            return MonitorFault::garbled;
        case -EBUSY:
        case ddca::FLOCKED:
            return MonitorFault::busy;
        default:
            return MonitorFault::none;
    }
}

std::string fault_text(MonitorFault fault, std::uint8_t code, const std::string& status) {
    std::string what;
    switch (fault) {
        case MonitorFault::silent:
            what = "The monitor does not answer DDC/CI: it is asleep, or DDC/CI is off in its menu.";
            break;
        case MonitorFault::no_value:
            what = "The monitor gave no value for VCP feature " + hex_code(code) + ": it may not support it.";
            break;
        case MonitorFault::unsupported:
            what = "The monitor does not support VCP feature " + hex_code(code) + ".";
            break;
        case MonitorFault::garbled:
            what = "The monitor's DDC/CI answer was unusable.";
            break;
        case MonitorFault::busy:
            what = "Another driver holds the monitor's DDC/CI bus.";
            break;
        case MonitorFault::none:
            return status;
    }
    return what + " libddcutil: " + status;
}

bool pause_may_mend(ddca::Status status) {
    switch (status) {
        case ddca::NULL_RESPONSE:
        case ddca::ALL_RESPONSES_NULL:
        case ddca::DDC_DATA:
        case ddca::BAD_DATA:
        case ddca::MULTI_PART_READ_FRAGMENT:
        case ddca::READ_ALL_ZERO:
        case ddca::ALL_TRIES_ZERO:
        case ddca::RETRIES:
            return true;
        default:
            return false;
    }
}
