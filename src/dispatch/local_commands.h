// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dispatch/intent_router.h"

// A sentence that already is an intent keyword: the keyword as the console names it, and what it asks for.
struct LocalMatch {
    std::string keyword;
    Intent intent;
};

// The intent that a typed sentence already is, or nullopt. The sentence, trimmed and lower-cased, must be
// exactly an answer the intent request could have had to give, with nothing before, after or between its
// words:
// - a fixed command of COMMAND_MAP, or "command list";
// - "set brightness N" or "brightness N", "set contrast N" or "contrast N", with N made of decimal
//   digits worth 0 to 100, the range the service is asked for; the keyword is always the "set" form;
// - "set color temperature V" with V a value of COLOR_TEMPERATURES ("6500k", ..., "srgb"), not "invalid",
//   which is the service's word for a value it could not map, not a value anyone sets.
// Any of these may be followed by a reference to monitors that needs no monitor to be recognised: "on
// monitor 2", "the left screen", "for all displays", "on DP-1"; which monitors it names is decided when the
// command is carried out. Everything else, near misses included, is for the service.
std::optional<LocalMatch> match_local_command(std::string_view sentence);

// "monitor list" or "list monitors", typed as the whole sentence: answered without the service, whatever
// the settings say.
std::optional<LocalMatch> match_builtin_command(std::string_view sentence);
