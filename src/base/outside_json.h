// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// JSON that comes from outside the program (a service's reply or event, a call's arguments, a file) is
// read with a bound on its nesting. The parser itself keeps its own stack, but copying, comparing, writing
// out and freeing a document recurse once per level, so a reply nested 80,000 deep would overflow the
// thread's stack long after it was read. Nothing a service or a settings file sends comes near the limit.
inline constexpr int MAX_JSON_DEPTH = 64;

// Why text could not be read as JSON.
struct JsonProblem {
    enum class Kind { none, syntax, too_deep };
    Kind kind = Kind::none;
    // The parser's description, or which limit was passed: "nested more than 64 levels deep".
    std::string text;
};

// Whether `text` is JSON whose arrays and objects nest at most `max_depth` levels; the problem otherwise.
// Reads the text once, without building anything, and stops at the first level past the limit.
JsonProblem check_outside_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// The document `text` holds, or a discarded value (is_discarded()) with `problem` saying why.
template <typename Json = nlohmann::json>
Json parse_outside_json(std::string_view text, JsonProblem* problem = nullptr,
                        int max_depth = MAX_JSON_DEPTH) {
    JsonProblem found = check_outside_json(text, max_depth);
    const bool usable = found.kind == JsonProblem::Kind::none;
    if (problem != nullptr) *problem = std::move(found);
    if (!usable) return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, false);
}
