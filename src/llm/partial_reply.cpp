// SPDX-License-Identifier: GPL-3.0-or-later
#include "llm/partial_reply.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace {

using Json = nlohmann::json;

// Follows the reader through the document and stops it at the reply text. Every other value passes by
// without being kept.
class ReplyTextFinder : public nlohmann::json_sax<Json> {
public:
    explicit ReplyTextFinder(ReplyMember member)
        : member_(member == ReplyMember::message ? "message" : "delta") {}

    std::optional<std::string> text;  // the whole string, once read
    bool awaiting_text = false;       // the reader stopped between "content" and its value, or inside it
    bool not_text = false;            // "content" holds something other than a string

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool string(string_t& found) override {
        if (awaiting_text) {
            awaiting_text = false;
            text = std::move(found);
            return false;  // nothing after it is needed
        }
        return value();
    }
    bool start_object(std::size_t) override {
        if (!value()) return false;
        frames_.push_back({false, 0, {}});
        return true;
    }
    bool key(string_t& name) override {
        frames_.back().key = name;
        awaiting_text = at_reply_text();
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!value()) return false;
        frames_.push_back({true, 0, {}});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    struct Frame {
        bool array;
        std::size_t values;  // in an array: how many have begun
        std::string key;     // in an object: the key of the value being read
    };

    // A value other than the reply text begins.
    bool value() {
        if (awaiting_text) {
            awaiting_text = false;
            not_text = true;
            return false;
        }
        if (!frames_.empty() && frames_.back().array) ++frames_.back().values;
        return true;
    }

    // Whether the key just read is "content" of choices[0].{member}.
    bool at_reply_text() const {
        return frames_.size() == 4 && !frames_[0].array && frames_[0].key == "choices" && frames_[1].array &&
               frames_[1].values == 1 && !frames_[2].array && frames_[2].key == member_ &&
               !frames_[3].array && frames_[3].key == "content";
    }

    const char* member_;
    std::vector<Frame> frames_;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the backslash at `at` starts an escape rather than ending one.
bool starts_escape(std::string_view text, std::size_t at) {
    std::size_t before = 0;
    while (before < at && text[at - 1 - before] == '\\') ++before;
    return text[at] == '\\' && before % 2 == 0;
}

// The start of a JSON string's inside that decodes whole: without an escape or a UTF-8 character cut
// at its end, nor a high surrogate whose low half has not arrived.
std::string_view complete_part(std::string_view inside) {
    if (!inside.empty() && starts_escape(inside, inside.size() - 1)) inside.remove_suffix(1);
    // "\u" followed by fewer than four digits.
    for (std::size_t digits = 0; digits < 4 && digits + 2 <= inside.size(); ++digits) {
        const std::size_t escape = inside.size() - digits - 2;
        if (inside[escape + 1] != 'u' || !starts_escape(inside, escape)) continue;
        bool all_hex = true;
        for (std::size_t i = escape + 2; i < inside.size(); ++i) all_hex = all_hex && is_hex(inside[i]);
        if (all_hex) inside = inside.substr(0, escape);
        break;
    }
    // A high surrogate at the end waits for its low half.
    if (inside.size() >= 6) {
        const std::size_t escape = inside.size() - 6;
        const std::string_view last = inside.substr(escape);
        if (last[1] == 'u' && (last[2] == 'd' || last[2] == 'D') &&
            std::string_view("89abAB").find(last[3]) != std::string_view::npos &&
            starts_escape(inside, escape))
            inside.remove_suffix(6);
    }
    return utf8_prefix(inside, inside.size());
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    std::size_t end = std::min(limit, text.size());
    // The character that ends at `end` or straddles it starts at the last byte that is no continuation.
    std::size_t lead = end;
    while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
        const auto byte = static_cast<unsigned char>(text[lead - 1]);
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (lead - 1 + length > end) end = lead - 1;
    }
    return text.substr(0, end);
}

std::optional<std::string> partial_reply_text(std::string_view json_start, ReplyMember member) {
    ReplyTextFinder finder(member);
    Json::sax_parse(json_start.begin(), json_start.end(), &finder);
    if (finder.text) return finder.text;
    if (!finder.awaiting_text) return std::nullopt;
    // The start ends between the key and its value, or inside the string: inside it, every quote is
    // escaped, so the last quote that is not opens it, unless it is the key's own.
    std::size_t quote = json_start.size();
    while (quote > 0) {
        quote = json_start.rfind('"', quote - 1);
        if (quote == std::string_view::npos) return std::nullopt;
        std::size_t backslashes = 0;
        while (backslashes < quote && json_start[quote - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
    }
    std::string_view before = json_start.substr(0, quote);
    while (!before.empty() &&
           (before.back() == ' ' || before.back() == '\t' || before.back() == '\n' || before.back() == '\r'))
        before.remove_suffix(1);
    if (before.empty() || before.back() != ':') return std::string();  // the value has not begun
    const std::string_view inside = complete_part(json_start.substr(quote + 1));
    const Json decoded = Json::parse("\"" + std::string(inside) + "\"", nullptr, false);
    if (!decoded.is_string()) return std::nullopt;
    return decoded.get<std::string>();
}

std::string byte_count_text(std::size_t bytes) {
    struct Unit {
        std::size_t size;
        const char* name;
    };
    constexpr Unit UNITS[] = {{std::size_t{1} << 30, "GiB"}, {std::size_t{1} << 20, "MiB"}, {1024, "KiB"}};
    for (const Unit& unit : UNITS) {
        // Whole units, or tenths of one when they come out exact.
        if (bytes < unit.size || (bytes * 10) % unit.size != 0) continue;
        const std::size_t tenths = bytes * 10 / unit.size;
        std::string text = std::to_string(tenths / 10);
        if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
        return text + " " + unit.name;
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}
