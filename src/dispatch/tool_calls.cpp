// SPDX-License-Identifier: GPL-3.0-or-later
#include "dispatch/tool_calls.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "base/console_text.h"
#include "base/outside_json.h"
#include "base/plain_text.h"
#include "dispatch/intent_router.h"
#include "display/mccs.h"
#include "display/monitor_selection.h"

namespace {

// The reply message as the client reads it: taken as it is, since a conversion would copy all of it.
using Json = nlohmann::ordered_json;
using OrderedJson = nlohmann::ordered_json;

// The function names serve twice: the schemas sent to the service are built with them, and a
// returned call is matched against them. A new one needs its entry in known_function and its
// branch in read_call as well. The set_ names must also equal the tool_function text in FEATURES,
// or row_of_function finds no row for them.
constexpr std::string_view SET_FEATURE = "set_feature";
constexpr std::string_view SET_POWER = "set_power";
constexpr std::string_view SET_INPUT = "set_input";
constexpr std::string_view SET_COLOR_PRESET = "set_color_preset";
constexpr std::string_view SET_MUTE = "set_mute";
constexpr std::string_view UNDO = "undo";
constexpr std::string_view LIST_MONITORS = "list_monitors";
constexpr std::string_view SHOW_COMMAND_LIST = "show_command_list";
constexpr std::string_view SAVE_SCENE = "save_scene";
constexpr std::string_view RUN_SCENE = "run_scene";
constexpr std::string_view LIST_SCENES = "list_scenes";
constexpr std::string_view DELETE_SCENE = "delete_scene";
constexpr std::string_view SCHEDULE = "schedule";

// Argument names, shared by the schemas and by the readers. Arguments::allow refuses a name it is
// not given, so an argument added to a schema has to be added to its reader's allow list too.
constexpr std::string_view VALUE = "value";
constexpr std::string_view CHANGE = "change";
constexpr std::string_view MONITORS = "monitors";
// set_feature's own argument naming the feature; the enumerated functions take theirs from the table.
constexpr std::string_view FEATURE = "feature";
// The scene is named by this argument when it is saved, run or deleted; a schedule names it by
// SCENE instead.
constexpr std::string_view NAME = "name";
constexpr std::string_view ACTIONS = "actions";
constexpr std::string_view SCENE = "scene";
constexpr std::string_view AT = "at";
constexpr std::string_view OFFSET_MINUTES = "offset_minutes";
constexpr std::string_view DAYS = "days";
// As the scenes file writes them, Monday first.
constexpr std::array<std::string_view, 7> DAY_NAMES{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// Half a day either way of the sun's event, as the scenes file takes it.
constexpr int MAX_OFFSET_MINUTES = 720;

// Deeper arguments fit no schema here; the limit keeps a hostile text from costing more than it says.
constexpr int MAX_ARGUMENT_NESTING = 16;
// A value quoted in a refusal is cut to this many bytes, at a character boundary.
constexpr std::size_t MAX_QUOTED = 40;

// Gives the first row whose tool_function matches, so it suits functions that set a single
// feature. set_feature may be shared by several rows and goes through level_rows. A name the table
// lacks is a mistake in the program, hence logic_error and not a refusal.
const FeatureInfo& row_of_function(std::string_view function) {
    for (const FeatureInfo& row : FEATURES) {
        if (row.tool_function == function) return row;
    }
    throw std::logic_error("no feature is set by " + std::string(function));
}

// The rows that set_feature covers, in table order. The pointers lead into FEATURES itself, so a
// row picked from the vector stays valid after the vector is gone; read_set_feature relies on
// this.
std::vector<const FeatureInfo*> level_rows() {
    std::vector<const FeatureInfo*> rows;
    for (const FeatureInfo& row : FEATURES) {
        if (row.tool_function == SET_FEATURE) rows.push_back(&row);
    }
    return rows;
}

// Used wherever a call may name monitors. Its minimum of one item matches Arguments::monitors,
// which refuses an empty list and takes a missing one as every monitor.
OrderedJson monitors_schema() {
    return {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"minItems", 1},
            {"description",
             "Ids of the monitors to act on, from the monitor list. Leave out for every monitor."}};
}

// Wraps a function's name, text and properties in the form a chat service takes as a tool. The
// arguments are closed to further names, in line with what Arguments::allow refuses when the call
// comes back.
OrderedJson tool(std::string_view name, std::string_view description, OrderedJson properties,
                 std::initializer_list<std::string_view> required) {
    OrderedJson parameters = {{"type", "object"}, {"properties", std::move(properties)}};
    // A function without required arguments gets no "required" key at all, rather than an empty
    // list.
    if (required.size() > 0) {
        OrderedJson names = OrderedJson::array();
        for (const std::string_view field : required) names.push_back(field);
        parameters["required"] = std::move(names);
    }
    parameters["additionalProperties"] = false;
    return {
        {"type", "function"},
        {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

// The tool values of `row` offered to tool calls, in table order.
OrderedJson tool_values(const FeatureInfo& row) {
    // Started as an array, so that a row with no offered values gives [] and not null. A value
    // with an empty tool_value stays in the table for other uses but is not offered here.
    OrderedJson names = OrderedJson::array();
    for (const FeatureValue& value : row.values) {
        if (!value.tool_value.empty()) names.push_back(value.tool_value);
    }
    return names;
}

// The properties of a function setting an enumerated feature: its value, as text among the table's names,
// and the monitors.
OrderedJson named_value_properties(const FeatureInfo& row, std::string_view description) {
    // An ordered object keeps its members as they are inserted, so the value's argument comes
    // before "monitors" in the schema.
    OrderedJson properties = OrderedJson::object();
    OrderedJson value = {{"type", "string"}, {"enum", tool_values(row)}};
    // set_power passes no description, and then the key is left out.
    if (!description.empty()) value["description"] = description;
    properties[std::string(row.tool_argument)] = std::move(value);
    properties[std::string(MONITORS)] = monitors_schema();
    return properties;
}

// One function covers all level features, so its schema gives the widest limits found among them.
// With rows of 0 to 100 and 10 to 50 it would allow values from 0 to 100 and changes from -100 to
// 100; a value of 5 for the second row fits the schema and is refused by read_set_feature, which
// checks the row's own range.
OrderedJson set_feature_tool() {
    OrderedJson features = OrderedJson::array();
    int lowest = 0;
    int highest = 0;
    for (const FeatureInfo* row : level_rows()) {
        features.push_back(row->tool_argument);
        // The size is 1 just after the first row was added, and that row replaces the starting
        // zeros. Without this, rows that all begin at 10 would still be announced with a minimum
        // of 0.
        lowest = features.size() == 1 ? row->min : std::min<int>(lowest, row->min);
        highest = features.size() == 1 ? row->max : std::max<int>(highest, row->max);
    }
    const int span = highest - lowest;
    // Read out of `features` before the array is moved into the properties below; after the move
    // the names would be gone.
    const std::string names = listed(features.get<std::vector<std::string>>(), " or ");
    OrderedJson properties = {
        {FEATURE, {{"type", "string"}, {"enum", std::move(features)}}},
        {VALUE,
         {{"type", "integer"}, {"minimum", lowest}, {"maximum", highest}, {"description", "The new value."}}},
        {CHANGE,
         {{"type", "integer"},
          {"minimum", -span},
          {"maximum", span},
          {"description", "Added to the value each monitor has now; negative to lower it."}}},
        {MONITORS, monitors_schema()},
    };
    // The schema requires the feature alone. That exactly one of "value" and "change" is given is
    // said in the description and enforced by read_set_feature.
    return tool(
        SET_FEATURE,
        "Set the " + names +
            " of monitors, to a value or by a change from the value they have now. Give exactly one of "
            "value and change.",
        std::move(properties), {FEATURE});
}

OrderedJson no_arguments_tool(std::string_view name, std::string_view description) {
    return tool(name, description, OrderedJson::object(), {});
}

// Why one call does not fit; read_tool_reply puts which call in front.
struct CallRefused {
    // Written to follow a prefix such as "Call 2 (set_feature): ", so it opens in lower case or
    // with a quoted name and ends with a full stop.
    std::string why;
};

// Never returns, so the code after a check may rely on what was checked: a pointer tested for null
// before a refusal can be used on the next line. The type thrown is not a std::exception, so
// handlers for that type do not take it; the two public readers catch it and turn it into a
// RefusedReply.
[[noreturn]] void refuse(std::string why) { throw CallRefused{std::move(why)}; }

std::string cut_quoted(std::string text) { return cut_at_character(std::move(text), MAX_QUOTED); }

// A value from the reply as a refusal quotes it: text in JSON quotes with its control characters
// escaped and a long one cut, a number or literal as written, a list or object by its kind only.
// JSON's own escapes leave C1 and bidi controls as they are; the console's escaping takes those too.
std::string shown(const Json& value) {
    // Nested values are named by kind because their text could be of any length.
    if (value.is_array()) return "a list";
    if (value.is_object()) return "an object";
    if (value.is_string()) {
        // Cut before it is dumped, so that a long text still ends with its closing quote. Escapes
        // are added after the cut and can make the result longer than MAX_QUOTED. The `replace`
        // handler matters for bytes that are not UTF-8: by default dump throws on them, and the
        // refusal would be lost to another exception.
        return console_line(
            Json(cut_quoted(value.get<std::string>())).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    // Numbers, booleans and null have no closing quote to keep, so here the dumped text is what
    // gets cut.
    return console_line(cut_quoted(value.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

std::string shown_text(std::string_view text) { return shown(Json(std::string(text))); }

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// A function name as the refusal names the call: as it stands when it looks like a name, quoted otherwise.
std::string shown_function(std::string_view name) {
    // At most 64 characters from letters, digits, "_", "-" and "." count as plain. So set_feature
    // stands as it is, while a name with a blank in it, or an empty one, appears in quotes.
    const bool plain =
        !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-' || c == '.';
        });
    return plain ? std::string(name) : shown_text(name);
}

// The integer a JSON number stands for, when it is one: 50 or 50.0, not 50.5, true or "50".
std::optional<long long> whole_number(const Json& value) {
    // The library counts unsigned numbers as integers too, and its parser stores a non-negative
    // integer as unsigned. This branch therefore takes the signed ones, such as -5, and the next
    // takes 50.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<unsigned long long>();
        // An unsigned number above the range of long long could turn negative when converted and
        // slip into a range. Capping it at 10^12 keeps it far above every limit used here, and the
        // refusal still quotes the number as given, since it shows the JSON value and not this
        // result.
        return number > 1'000'000'000'000ULL ? 1'000'000'000'000LL : static_cast<long long>(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Any number beyond the ranges is just as far out: clamp before converting.
        if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
        // Converting a double that long long cannot hold is undefined, so the clamp has to come
        // first: 1e300 becomes 10^12 and then fails the range check.
        return static_cast<long long>(std::clamp(number, -1e12, 1e12));
    }
    return std::nullopt;
}

// A call's arguments, read field by field.
class Arguments {
public:
    // Keeps a reference and copies nothing, so the JSON object must outlive this reader and each
    // pointer or reference it hands out.
    explicit Arguments(const Json& object) : object_(object) {}

    // Each reader calls this before it looks at a field, so an unknown argument is reported ahead
    // of a wrong value. The object is walked in its own order and the first unknown name ends the
    // call.
    void allow(std::initializer_list<std::string_view> names) const {
        for (const auto& [name, value] : object_.items()) {
            if (std::find(names.begin(), names.end(), name) == names.end())
                refuse("unknown argument " + shown_text(name) + ".");
        }
    }

    // Null means that the argument is absent. One given as JSON null is present: "value": null
    // beside "change": 5 counts as both given and is refused by read_set_feature.
    const Json* find(std::string_view name) const {
        const auto found = object_.find(name);
        return found == object_.end() ? nullptr : &*found;
    }

    const Json& require(std::string_view name) const {
        const Json* value = find(name);
        if (value == nullptr) refuse(quoted(name) + " is missing.");
        return *value;
    }

    // Returns the text inside the call's JSON, not a copy; a caller that keeps it beyond the call
    // has to copy it.
    const std::string& text(std::string_view name) const {
        const Json& value = require(name);
        if (!value.is_string()) refuse(quoted(name) + " is not text.");
        return value.get_ref<const std::string&>();
    }

    // Both limits are included. The comparison is made in long long and the narrowing comes last,
    // so 3000000000 is refused against a range of 0 to 100 before it could be cut to an int. The
    // limits passed in must themselves fit an int.
    int whole_number_in(std::string_view name, const Json& value, long long lowest, long long highest) const {
        const std::optional<long long> number = whole_number(value);
        if (!number) refuse(quoted(name) + " is not a whole number.");
        if (*number < lowest || *number > highest) {
            refuse(quoted(name) + " " + shown(value) + " is out of range (" + std::to_string(lowest) +
                   " to " + std::to_string(highest) + ").");
        }
        return static_cast<int>(*number);
    }

    // The table's value that the argument names, among those offered to tool calls.
    const FeatureValue& named_value(const FeatureInfo& row) const {
        // The row's tool_argument is both the argument looked up and the word used in the refusal.
        // read_call keeps the address of the result in the input and preset calls, so the value
        // has to be the table's own and not a copy.
        const std::string& name = text(row.tool_argument);
        const FeatureValue* value = feature_value_of_tool(row, name);
        if (value == nullptr)
            refuse("unknown " + std::string(row.tool_argument) + " " + shown_text(name) + ".");
        return *value;
    }

    // Turns ids into zero-based positions in a list of `count` monitors. No value means every
    // monitor, which is why an empty list is refused and not passed on: it would be neither a
    // choice nor its absence. One unknown id refuses the whole call.
    ToolTargets monitors(std::size_t count) const {
        const Json* list = find(MONITORS);
        if (list == nullptr) return std::nullopt;
        if (!list->is_array()) refuse(quoted(MONITORS) + " is not a list of monitor ids.");
        if (list->empty()) refuse(quoted(MONITORS) + " is empty.");
        std::vector<std::size_t> positions;
        for (const Json& id : *list) {
            if (!id.is_string()) refuse(quoted(MONITORS) + ": " + shown(id) + " is not text.");
            const std::optional<std::size_t> position =
                position_of_id(id.get_ref<const std::string&>(), count);
            if (!position) refuse("unknown monitor " + shown(id) + "; " + known_ids(count) + ".");
            positions.push_back(*position);
        }
        // `unique` drops neighbours only, so the sort has to come first. With three monitors,
        // ["3", "1", "3"] gives 2, 0, 2, then 0, 2, 2 and at last 0, 2: a monitor named twice is
        // listed once, and the order in which the call named them is not kept.
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        return positions;
    }

private:
    // "1" to "N" exactly as the list numbers them: no sign, blank or leading zero.
    static std::optional<std::size_t> position_of_id(const std::string& id, std::size_t count) {
        // The limit of 19 digits keeps stoull from throwing: the largest such number still fits 64
        // bits, while 20 digits may not. Refusing a leading zero also refuses "0", so the number
        // is at least 1 and the subtraction below cannot wrap.
        if (id.empty() || id.size() > 19 || id.front() == '0' ||
            !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const unsigned long long number = std::stoull(id);
        // With three monitors "3" gives position 2 and "4" gives nothing. With no monitor
        // attached, every id fails here.
        if (number > count) return std::nullopt;
        return static_cast<std::size_t>(number - 1);
    }

    static std::string known_ids(std::size_t count) {
        if (count == 0) return "there is no monitor";
        if (count == 1) return "the only monitor is \"1\"";
        return "the monitors are \"1\" to \"" + std::to_string(count) + "\"";
    }

    const Json& object_;
};

SetFeatureCall read_set_feature(const Arguments& arguments, std::size_t count) {
    // The order of the checks decides which fault is reported when there are several: unknown
    // arguments, then the feature, then the level, and the monitors last.
    arguments.allow({FEATURE, VALUE, CHANGE, MONITORS});
    const std::string& name = arguments.text(FEATURE);
    const FeatureInfo* row = nullptr;
    for (const FeatureInfo* candidate : level_rows()) {
        if (candidate->tool_argument == name) row = candidate;
    }
    if (row == nullptr) refuse("unknown feature " + shown_text(name) + ".");
    const Json* value = arguments.find(VALUE);
    const Json* change = arguments.find(CHANGE);
    // The two arguments exclude each other. Two tests are used so that the refusal tells whether
    // to drop one or to add one.
    if (value != nullptr && change != nullptr)
        refuse("both " + quoted(VALUE) + " and " + quoted(CHANGE) + " are given; one of them is needed.");
    if (value == nullptr && change == nullptr)
        refuse("neither " + quoted(VALUE) + " nor " + quoted(CHANGE) + " is given.");
    std::variant<LevelValue, LevelChange> level;
    if (value != nullptr) {
        // Held to the range of the feature named, which may be narrower than the one in the
        // schema.
        level = LevelValue{arguments.whole_number_in(VALUE, *value, row->min, row->max)};
    } else {
        // The full width of the range in both directions is enough to get from any value in it to
        // any other: for 0 to 100 a change may be -100 to 100. It is signed, since the lower limit
        // is its negative.
        const long long span = row->max - row->min;
        level = LevelChange{arguments.whole_number_in(CHANGE, *change, -span, span)};
    }
    return SetFeatureCall{row->feature, level, arguments.monitors(count)};
}

// The row a scene's action names by its "feature": the argument name its own set_ function gives it.
const FeatureInfo* row_of_scene_feature(std::string_view name) {
    // Leaves out the rows that no function sets, by the same test save_scene_tool uses to offer
    // features; the two have to agree, or a feature offered would be refused.
    for (const FeatureInfo& row : FEATURES) {
        if (!row.tool_function.empty() && row.tool_argument == name) return &row;
    }
    return nullptr;
}

// A scene's name: text a person would type as one.
std::string scene_name(const Arguments& arguments, std::string_view field) {
    // Gives the trimmed name. The checks run on the trimmed text, so what the trim took off
    // neither counts towards the length nor causes a refusal, while a control character inside the
    // name does.
    const std::string& name = arguments.text(field);
    const std::string trimmed = trim_unicode(name);
    if (trimmed.empty()) refuse(quoted(field) + " is blank.");
    if (std::any_of(trimmed.begin(), trimmed.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7F;
        }))
        refuse(quoted(field) + " " + shown_text(name) + " holds a control character.");
    // The length is counted in characters, not bytes: in UTF-8 a byte of the form 10xxxxxx
    // continues a character and is skipped. "é" is the two bytes C3 A9, of which only C3 counts.
    const auto characters =
        static_cast<std::size_t>(std::count_if(trimmed.begin(), trimmed.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    if (characters > MAX_SCENE_NAME_LENGTH)
        refuse(quoted(field) + " is longer than " + std::to_string(MAX_SCENE_NAME_LENGTH) + " characters.");
    return trimmed;
}

// One of save_scene's actions; `which` names it in a refusal ("action 2").
SceneSetting read_scene_setting(const Json& action, const std::string& which, std::size_t count) {
    // Stands outside the try because its text already names the action; inside, the name would
    // appear twice.
    if (!action.is_object()) refuse(which + " is not an object.");
    try {
        const Arguments arguments(action);
        arguments.allow({FEATURE, VALUE, MONITORS});
        const std::string& name = arguments.text(FEATURE);
        const FeatureInfo* row = row_of_scene_feature(name);
        if (row == nullptr) refuse("unknown feature " + shown_text(name) + ".");
        const Json& value = arguments.require(VALUE);
        std::uint16_t code = 0;
        // Each kind of feature takes its own type of value, and each ends as a 16-bit code. A
        // level is its own code, checked against the row's range before the narrowing; mute maps
        // true and false to two codes; the rest look up a name in the table.
        if (row->continuous()) {
            code = static_cast<std::uint16_t>(arguments.whole_number_in(VALUE, value, row->min, row->max));
        } else if (row->feature == MccsFeature::mute) {
            // As set_mute takes it: true or false.
            if (!value.is_boolean()) refuse(quoted(VALUE) + " is not true or false.");
            code = value.get<bool>() ? vcp::MUTED : vcp::NOT_MUTED;
        } else {
            if (!value.is_string()) refuse(quoted(VALUE) + " is not text.");
            const FeatureValue* named = feature_value_of_tool(*row, value.get_ref<const std::string&>());
            if (named == nullptr)
                refuse("unknown " + std::string(row->tool_argument) + " " + shown(value) + ".");
            code = named->code;
        }
        return SceneSetting{row->feature, code, arguments.monitors(count)};
    } catch (const CallRefused& refusal) {
        // Puts the action's place in front of the reason. Together with the prefix added by
        // read_tool_reply, this reads like: Call 1 (save_scene): action 2: "value" is missing.
        throw CallRefused{which + ": " + refusal.why};
    }
}

SaveSceneCall read_save_scene(const Arguments& arguments, std::size_t count) {
    arguments.allow({NAME, ACTIONS});
    // Starts with no settings at all, which is what a call without "actions" returns: the scene
    // then keeps what the monitors have now. An empty list is refused so that it cannot be
    // mistaken for that.
    SaveSceneCall call{scene_name(arguments, NAME), std::nullopt};
    const Json* actions = arguments.find(ACTIONS);
    if (actions == nullptr) return call;
    if (!actions->is_array()) refuse(quoted(ACTIONS) + " is not a list.");
    if (actions->empty())
        refuse(quoted(ACTIONS) + " is empty; leave it out to keep the monitors' settings as they are now.");
    if (actions->size() > MAX_SCENE_SETTINGS)
        refuse(quoted(ACTIONS) + " holds more than " + std::to_string(MAX_SCENE_SETTINGS) + " actions.");
    // Makes the list present before anything is added; the optional may not be used while it is
    // empty.
    call.settings.emplace();
    std::size_t number = 0;
    // Counted from 1. The first action that does not fit throws, so a scene is read whole or not
    // at all.
    for (const Json& action : *actions)
        call.settings->push_back(read_scene_setting(action, "action " + std::to_string(++number), count));
    return call;
}

// "HH:MM" with two digits each, "sunrise" or "sunset", and the offset that goes with the sun only.
ScheduleCall read_schedule(const Arguments& arguments) {
    arguments.allow({SCENE, AT, OFFSET_MINUTES, DAYS});
    ScheduleCall call{scene_name(arguments, SCENE), {}};
    const std::string& at = arguments.text(AT);
    const Json* offset = arguments.find(OFFSET_MINUTES);
    if (at == "sunrise" || at == "sunset") {
        // A missing offset means the moment of the event itself. Up to 720 minutes either way are
        // taken, so -30 with "sunset" is half an hour before it.
        const int minutes = offset ? arguments.whole_number_in(OFFSET_MINUTES, *offset, -MAX_OFFSET_MINUTES,
                                                               MAX_OFFSET_MINUTES)
                                   : 0;
        call.rule.at = SunTime{at == "sunrise" ? SunEvent::sunrise : SunEvent::sunset, minutes};
    } else {
        const bool shaped = at.size() == 5 && at[2] == ':' && std::all_of(at.begin(), at.end(), [](char c) {
                                return c == ':' || (c >= '0' && c <= '9');
                            });
        const int hour = shaped ? (at[0] - '0') * 10 + (at[1] - '0') : -1;
        const int minute = shaped ? (at[3] - '0') * 10 + (at[4] - '0') : -1;
        if (!shaped || hour > 23 || minute > 59)
            refuse(quoted(AT) + " " + shown_text(at) +
                   " is neither a time from \"00:00\" to \"23:59\" nor "
                   "\"sunrise\" or \"sunset\".");
        // Refused rather than ignored, since dropping it would schedule another time than the one
        // the call asked for.
        if (offset != nullptr) refuse(quoted(OFFSET_MINUTES) + " goes with sunrise or sunset only.");
        call.rule.at = ClockTime{hour, minute};
    }
    if (const Json* days = arguments.find(DAYS)) {
        if (!days->is_array()) refuse(quoted(DAYS) + " is not a list of days.");
        if (days->empty()) refuse(quoted(DAYS) + " is empty; leave it out for every day.");
        // Without "days" the rule keeps the weekdays it was created with. When they are given,
        // they start from none and each one named is switched on: "mon" and "wed" set entries 0
        // and 2. Naming a day twice changes nothing.
        call.rule.weekdays.fill(false);
        for (const Json& day : *days) {
            // An entry that is not text ends as "not found" too, so a number and a misspelt day
            // get the same refusal, which quotes the entry.
            const auto found = day.is_string() ? std::find(DAY_NAMES.begin(), DAY_NAMES.end(),
                                                           day.get_ref<const std::string&>())
                                               : DAY_NAMES.end();
            if (found == DAY_NAMES.end())
                refuse("unknown day " + shown(day) + "; the days are \"mon\" to \"sun\".");
            call.rule.weekdays[static_cast<std::size_t>(found - DAY_NAMES.begin())] = true;
        }
    }
    return call;
}

// Expects a name that known_function has accepted. Each branch names the arguments it allows
// before reading them, and a field that does not fit leaves by CallRefused, so a returned call has
// passed the checks made here.
ToolCall read_call(std::string_view function, const Arguments& arguments, std::size_t count) {
    if (function == SET_FEATURE) return read_set_feature(arguments, count);
    if (function == SET_POWER || function == SET_INPUT || function == SET_COLOR_PRESET) {
        const FeatureInfo& row = row_of_function(function);
        arguments.allow({row.tool_argument, MONITORS});
        const FeatureValue& value = arguments.named_value(row);
        ToolTargets monitors = arguments.monitors(count);
        // Power becomes a plain yes or no: the code for on gives true, and another offered value
        // gives false.
        if (function == SET_POWER) return SetPowerCall{value.code == vcp::POWER_ON, std::move(monitors)};
        // Input and preset calls carry a pointer to the table's value, so whoever handles them has
        // its code and names at hand.
        if (function == SET_INPUT) return SetInputCall{&value, std::move(monitors)};
        return SetColorPresetCall{&value, std::move(monitors)};
    }
    if (function == SET_MUTE) {
        const FeatureInfo& row = row_of_function(function);
        arguments.allow({row.tool_argument, MONITORS});
        const Json& muted = arguments.require(row.tool_argument);
        // A JSON boolean is required; the text "true" and the number 1 are refused.
        if (!muted.is_boolean()) refuse(quoted(row.tool_argument) + " is not true or false.");
        return SetMuteCall{muted.get<bool>(), arguments.monitors(count)};
    }
    if (function == UNDO || function == LIST_MONITORS || function == SHOW_COMMAND_LIST) {
        // An empty list allows no argument, so a call that gives one is refused and not carried
        // out without it.
        arguments.allow({});
        if (function == UNDO) return UndoCall{};
        if (function == LIST_MONITORS) return ListMonitorsCall{};
        return ShowCommandListCall{};
    }
    if (function == SAVE_SCENE) return read_save_scene(arguments, count);
    if (function == RUN_SCENE || function == DELETE_SCENE) {
        arguments.allow({NAME});
        std::string name = scene_name(arguments, NAME);
        if (function == RUN_SCENE) return RunSceneCall{std::move(name)};
        return DeleteSceneCall{std::move(name)};
    }
    if (function == LIST_SCENES) {
        arguments.allow({});
        return ListScenesCall{};
    }
    if (function == SCHEDULE) return read_schedule(arguments);
    // Reached when a name is in known_function but has no branch above. It is no CallRefused, so
    // the readers do not turn it into a refusal: the fault would be the program's, not the
    // reply's.
    throw std::logic_error("read_call: unknown function");
}

// The arguments of a call: the JSON text of an object, or the object itself (not copied: `parsed` holds
// what the text gives).
const Json& arguments_of(const Json* arguments, Json& parsed) {
    // Set to an empty object first, because a fresh Json is null and has no members to look up.
    // Missing, null and blank arguments all return this object.
    parsed = Json::object();
    if (arguments == nullptr || arguments->is_null()) return parsed;
    // This reference leads into the caller's JSON; the later returns lead into `parsed`. The
    // caller therefore has to keep both alive while it reads the arguments.
    if (arguments->is_object()) return *arguments;
    if (!arguments->is_string()) refuse("the arguments are not JSON text.");
    const std::string& text = arguments->get_ref<const std::string&>();
    // Blank text is not valid JSON and would be refused by the parser, so it is taken as "no
    // arguments" before parsing.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return parsed;
    JsonProblem problem;
    parsed = parse_outside_json<Json>(text, &problem, MAX_ARGUMENT_NESTING);
    if (problem.kind == JsonProblem::Kind::syntax) refuse("the arguments are not JSON.");
    if (!parsed.is_object()) refuse("the arguments are not a JSON object.");
    return parsed;
}

// The gate in front of read_call. Without scenes, their functions count as unknown even if a reply
// names them, so `with_scenes` has to match whether scene_tools was offered. Names are compared
// exactly, letter case included.
bool known_function(std::string_view name, bool with_scenes) {
    for (const std::string_view function : {SET_FEATURE, SET_POWER, SET_INPUT, SET_COLOR_PRESET, SET_MUTE,
                                            UNDO, LIST_MONITORS, SHOW_COMMAND_LIST}) {
        if (name == function) return true;
    }
    if (!with_scenes) return false;
    for (const std::string_view function : {SAVE_SCENE, RUN_SCENE, LIST_SCENES, DELETE_SCENE, SCHEDULE}) {
        if (name == function) return true;
    }
    return false;
}

OrderedJson scene_name_schema(std::string_view description) {
    return {{"type", "string"}, {"description", description}};
}

OrderedJson save_scene_tool() {
    OrderedJson features = OrderedJson::array();
    std::vector<std::string> named;
    for (const FeatureInfo& row : FEATURES) {
        if (row.tool_function.empty()) continue;
        features.push_back(row.tool_argument);
        // Splits off the features whose value is a name; levels and mute are described separately.
        // These are the three cases that read_scene_setting tells apart.
        if (!row.continuous() && row.feature != MccsFeature::mute) named.emplace_back(row.tool_argument);
    }
    std::vector<std::string> levels;
    for (const FeatureInfo* row : level_rows()) levels.emplace_back(row->tool_argument);
    const std::string value_description = "As the feature's own set_ function takes it: a whole number for " +
                                          listed(levels, " and ") + ", one of its names for " +
                                          listed(named, " and ") + ", true or false for muted.";
    // The schema lets "value" be a number, text or a boolean whatever the feature is. Matching the
    // type to the feature is left to the description and to read_scene_setting.
    OrderedJson action_properties = {
        {FEATURE,
         {{"type", "string"},
          {"enum", std::move(features)},
          {"description", "The feature, named as the argument of its set_ function."}}},
        {VALUE,
         {{"type", OrderedJson::array({"integer", "string", "boolean"})},
          {"description", value_description}}},
        {MONITORS, monitors_schema()},
    };
    OrderedJson action = {{"type", "object"},
                          {"properties", std::move(action_properties)},
                          {"required", OrderedJson::array({FEATURE, VALUE})},
                          {"additionalProperties", false}};
    // "actions" is not among the required arguments: leaving it out has a meaning of its own, told
    // in its description and kept by read_save_scene.
    OrderedJson properties = {
        {NAME, scene_name_schema("The scene's name, as the user gives it.")},
        {ACTIONS,
         {{"type", "array"},
          {"items", std::move(action)},
          {"minItems", 1},
          {"maxItems", MAX_SCENE_SETTINGS},
          {"description",
           "What the scene sets. Leave out to keep the brightness, contrast, color preset and volume each "
           "monitor has now."}}},
    };
    return tool(SAVE_SCENE,
                "Save a scene: settings of the monitors kept under a name, to be applied together later. A "
                "scene of the same name is replaced.",
                std::move(properties), {NAME});
}

OrderedJson schedule_tool() {
    // Taken from the same array in which read_schedule looks the days up, so the names offered and
    // the names accepted stay the same.
    OrderedJson days = OrderedJson::array();
    for (const std::string_view day : DAY_NAMES) days.push_back(day);
    // That the offset goes with the sun only is said in words here; read_schedule enforces it.
    OrderedJson properties = {
        {SCENE, scene_name_schema("The name of the saved scene to apply.")},
        {AT,
         {{"type", "string"},
          {"description", "\"HH:MM\" (24-hour, local time), \"sunrise\" or \"sunset\"."}}},
        {OFFSET_MINUTES,
         {{"type", "integer"},
          {"minimum", -MAX_OFFSET_MINUTES},
          {"maximum", MAX_OFFSET_MINUTES},
          {"description", "Only with sunrise or sunset: minutes after it; negative before it."}}},
        {DAYS,
         {{"type", "array"},
          {"items", {{"type", "string"}, {"enum", std::move(days)}}},
          {"minItems", 1},
          {"description", "The weekdays it applies on. Leave out for every day."}}},
    };
    return tool(SCHEDULE,
                "Apply a saved scene every day, or on the days given, at a time of day or of the sun.",
                std::move(properties), {SCENE, AT});
}

// Empty when the message has no content, or content that is not text. With tool calls that is
// acceptable, as the text beside them is optional.
std::string trimmed_text(const Json& message) {
    const auto content = message.find("content");
    if (content == message.end() || !content->is_string()) return {};
    return trim_unicode(content->get_ref<const std::string&>());
}

// One line a monitor or scene, whatever its description or name holds.
std::string one_line(std::string value) {
    // Each control byte becomes one blank. The system message gives a line to each monitor, so a
    // description with a line break in it could otherwise read as an entry of its own. Bytes from
    // 0x80 up are kept, which leaves UTF-8 text whole.
    std::replace_if(
        value.begin(), value.end(),
        [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7F;
        },
        ' ');
    return value;
}

std::string tools_system_message_without_scenes(const std::vector<ToolMonitor>& monitors) {
    std::vector<std::string> names;
    for (const FeatureInfo& feature : FEATURES) names.emplace_back(feature.name);
    const std::string features = listed(names, " and ");
    std::string text =
        "You are the assistant of a program that controls the monitors of this computer over DDC/CI: their " +
        features +
        ". When the user asks for something the monitors can do, answer only with tool calls, one for each "
        "action, in the order asked; for a change from the present setting (\"brighter\", \"a bit quieter\") "
        "give \"change\", not \"value\". Answer anything else in plain text. Leave \"monitors\" out to act "
        "on "
        "every monitor.\n";
    if (monitors.empty()) return text + "No monitor is attached.";
    text += "The monitors (id: description, connector, position):";
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        // The id is the position plus one, the reverse of what position_of_id computes. The
        // monitors must therefore be listed here in the same order as the list the returned
        // positions are applied to, or a call would reach another monitor.
        text += "\n" + std::to_string(i + 1) + ": " + one_line(monitors[i].description);
        // Connector and position are added only where known, so a line never holds an empty field
        // between commas.
        if (!monitors[i].connector.empty()) text += ", " + one_line(monitors[i].connector);
        if (!monitors[i].position.empty()) text += ", " + one_line(monitors[i].position);
    }
    return text;
}

}  // namespace

// Keeps the order of the records, on which the ids in the system message depend. The position is
// worked out from the whole list, as it is relative to the other monitors.
std::vector<ToolMonitor> tool_monitors_of(const std::vector<MonitorRecord>& monitors) {
    std::vector<ToolMonitor> listed;
    listed.reserve(monitors.size());
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        listed.push_back({monitors[i].description, monitors[i].connector, position_of(i, monitors)});
    }
    return listed;
}

// The functions offered whether or not scenes are in use; known_function accepts the same ones
// when `with_scenes` is false. Values, argument names and ranges come from FEATURES, so a change
// to the table reaches both the schemas and the readers. A set_ function without a row throws.
nlohmann::ordered_json intent_tools() {
    OrderedJson tools = OrderedJson::array();
    tools.push_back(set_feature_tool());
    const FeatureInfo& power = row_of_function(SET_POWER);
    tools.push_back(
        tool(SET_POWER, "Switch monitors on, or off to the standby from which they can be switched on again.",
             named_value_properties(power, {}), {power.tool_argument}));
    const FeatureInfo& input = row_of_function(SET_INPUT);
    tools.push_back(tool(SET_INPUT, "Switch the input source of monitors.",
                         named_value_properties(input, "The connector whose signal the monitor shows."),
                         {input.tool_argument}));
    const FeatureInfo& preset = row_of_function(SET_COLOR_PRESET);
    tools.push_back(tool(SET_COLOR_PRESET, "Select the color preset (color temperature) of monitors.",
                         named_value_properties(preset, "sRGB or a color temperature in kelvin."),
                         {preset.tool_argument}));
    const FeatureInfo& mute = row_of_function(SET_MUTE);
    OrderedJson mute_properties = OrderedJson::object();
    // Mute is offered as a boolean and not as a list of names, so its properties are built here
    // and not by named_value_properties.
    mute_properties[std::string(mute.tool_argument)] = {
        {"type", "boolean"}, {"description", "true to mute the monitors' speakers, false to unmute them."}};
    mute_properties[std::string(MONITORS)] = monitors_schema();
    tools.push_back(tool(SET_MUTE, "Mute or unmute the speakers of monitors.", std::move(mute_properties),
                         {mute.tool_argument}));
    tools.push_back(no_arguments_tool(UNDO, "Put back what the last change altered, monitor by monitor."));
    tools.push_back(no_arguments_tool(LIST_MONITORS, "Show the monitors with the settings they have now."));
    tools.push_back(no_arguments_tool(SHOW_COMMAND_LIST, "Show the list of commands the program knows."));
    return tools;
}

// To be offered together with `with_scenes` set in the reader; otherwise a call to one of these is
// refused as unknown.
nlohmann::ordered_json scene_tools() {
    OrderedJson tools = OrderedJson::array();
    tools.push_back(save_scene_tool());
    // The inner braces make a pair whose first part is text, which the library reads as a member:
    // the properties are an object with the single key "name".
    tools.push_back(tool(RUN_SCENE, "Apply a saved scene to the monitors.",
                         {{NAME, scene_name_schema("The scene's name.")}}, {NAME}));
    tools.push_back(no_arguments_tool(LIST_SCENES, "Show the saved scenes and their schedules."));
    tools.push_back(tool(DELETE_SCENE, "Delete a saved scene.",
                         {{NAME, scene_name_schema("The scene's name.")}}, {NAME}));
    tools.push_back(schedule_tool());
    return tools;
}

std::string tools_system_message(const std::vector<ToolMonitor>& monitors,
                                 const std::vector<std::string>& scenes) {
    std::string text = tools_system_message_without_scenes(monitors);
    if (scenes.empty()) return text;
    std::vector<std::string> names;
    // Dumped as JSON text, so each name is quoted and a quote inside it is escaped; a comma within
    // a name then cannot be taken for the separator. Bytes that are not UTF-8 are replaced, where
    // the default would throw.
    for (const std::string& scene : scenes)
        names.push_back(Json(one_line(scene)).dump(-1, ' ', false, Json::error_handler_t::replace));
    return text + "\nThe saved scenes (run_scene applies one): " + listed(names, ", ") + ".";
}

// Sorts a reply into one of three: text, calls or a refusal. It is all or nothing: the first call
// that does not fit refuses the reply, and the calls read before it are dropped, so none of them
// is carried out on its own.
ToolReply read_tool_reply(const nlohmann::ordered_json& message, std::size_t monitor_count,
                          bool with_scenes) {
    if (!message.is_object()) return RefusedReply{"The reply message is not a JSON object."};
    const auto calls = message.find("tool_calls");
    // No tool calls, null and an empty list all mean a text answer. The content must then be text,
    // though it may be blank, which gives a chat reply with empty text.
    if (calls == message.end() || calls->is_null() || (calls->is_array() && calls->empty())) {
        const auto content = message.find("content");
        if (content == message.end() || !content->is_string())
            return RefusedReply{"The reply holds neither text nor tool calls."};
        return ChatReply{trimmed_text(message)};
    }
    if (!calls->is_array()) return RefusedReply{"The reply's tool calls are not a list."};
    // Checked before any call is read, so a reply that is too long is refused by its count
    // whatever the calls hold.
    if (calls->size() > MAX_TOOL_CALLS) {
        return RefusedReply{"the service asked for " + std::to_string(calls->size()) + " actions; at most " +
                            std::to_string(MAX_TOOL_CALLS) + " are carried out at once."};
    }

    ToolCallsReply reply;
    reply.text = trimmed_text(message);
    std::size_t number = 0;
    for (const Json& call : *calls) {
        const std::string which = "Call " + std::to_string(++number);
        // The function and its name are looked up step by step through pointers that start as
        // null. A call that is no object, has no function object or has no name as text thus ends
        // in the same refusal.
        const Json* function = nullptr;
        if (call.is_object()) {
            const auto found = call.find("function");
            if (found != call.end() && found->is_object()) function = &*found;
        }
        const Json* name = nullptr;
        if (function != nullptr) {
            const auto found = function->find("name");
            if (found != function->end() && found->is_string()) name = &*found;
        }
        if (name == nullptr) return RefusedReply{which + ": the call names no function."};
        const std::string& function_name = name->get_ref<const std::string&>();
        const std::string named = which + " (" + shown_function(function_name) + "): ";
        // A call without a type is accepted; one that states a type must state "function".
        if (const auto type = call.find("type"); type != call.end() && *type != "function")
            return RefusedReply{named + "the call is of type " + shown(*type) + ", not \"function\"."};
        // Comes before the arguments are parsed, so an unknown function is reported as such even
        // when its arguments are broken, and read_call sees names it has a branch for.
        if (!known_function(function_name, with_scenes)) return RefusedReply{named + "unknown function."};
        try {
            const auto given = function->find("arguments");
            // Declared before the reference that may lead into it and new for each call, so it
            // lives until read_call has returned and nothing carries over from the call before.
            Json parsed;
            const Json& arguments = arguments_of(given == function->end() ? nullptr : &*given, parsed);
            reply.calls.push_back(read_call(function_name, Arguments(arguments), monitor_count));
        } catch (const CallRefused& refusal) {
            return RefusedReply{named + refusal.why};
        }
    }
    return reply;
}

std::variant<ToolCall, RefusedReply> read_offered_call(const OfferedCall& offered, std::size_t monitor_count,
                                                       bool with_scenes) {
    // There is a single call, so the refusal names the function without a number.
    const std::string named = shown_function(offered.function) + ": ";
    if (!known_function(offered.function, with_scenes)) return RefusedReply{named + "unknown function."};
    try {
        Json parsed;
        // The same reading as for a call in a reply: the arguments may be an object or its JSON
        // text, and null stands for none.
        const Json& arguments = arguments_of(&offered.arguments, parsed);
        return read_call(offered.function, Arguments(arguments), monitor_count);
    } catch (const CallRefused& refusal) {
        return RefusedReply{named + refusal.why};
    }
}
