// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

// Whether a request to `url` carries the bearer key over the network unencrypted: the address is
// http:// (any case) and its host is not a loopback address (127.0.0.0/8, ::1, localhost). Nothing
// is refused; the user is only told.
bool sends_key_in_clear(std::string_view url);

// The host part of an http:// or https:// address as written (IPv6 without its brackets), or empty text.
std::string url_host(std::string_view url);

// The response box's line for a request that sends the key in the clear to `url`, and the console's.
std::string cleartext_notice(std::string_view url);
std::string cleartext_console_line(std::string_view url);

// For a request about to go to `url`: the first time in the run that the key would leave in the clear,
// writes cleartext_console_line() on `out` and returns cleartext_notice() for the response box; nothing
// for a safe address or once it has been said. Safe to call from any thread.
std::optional<std::string> warn_once_about_cleartext(std::string_view url, std::ostream& out);
