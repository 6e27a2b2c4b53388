// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/ddcutil_calls.h"

#include <optional>

namespace {

std::mutex load_mutex;
std::optional<DdcutilApi> loaded_api;

}  // namespace

DdcutilApi& ddcutil_api() {
    std::lock_guard lock(load_mutex);
    if (loaded_api) return *loaded_api;
    DdcutilApi& api = loaded_api.emplace(ddca::ddcutil_library());
    if (api.lib.enable_report_ddc_errors) {
        const std::unique_lock thread_lock(api.thread_table);
        api.lib.enable_report_ddc_errors(false);
    }
    return api;
}

void prepare_thread(DdcutilApi& api) {
    thread_local bool prepared = false;
    if (prepared) return;
    const std::unique_lock lock(api.thread_table);
    api.lib.set_fout(nullptr);
    api.lib.set_ferr(nullptr);
    // The library's own read-back is off: the caller reads back the features it checks, and a power-off
    // must not be read back, since a monitor put to sleep may stop answering.
    api.lib.enable_verify(false);
    // Makes the thread's data, while no other thread looks its own up.
    api.lib.get_sleep_multiplier();
    prepared = true;
}

// ddca_rc_desc aborts the process on a code outside its ranges, so it is asked only about negative errno
// values and the DDCRC_ codes.
std::string status_text(const DdcutilApi& api, ddca::Status status) {
    const bool errno_range = status < 0 && status > -1000;
    const bool ddcrc_range = status <= ddca::DDC_DATA && status >= api.lib.lowest_status();
    if (errno_range || ddcrc_range) {
        const char* name = api.lib.rc_name(status);
        const char* description = api.lib.rc_desc(status);
        if (name && description) return std::string(description) + " (" + name + ")";
    }
    return "status " + std::to_string(status);
}
