#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

// The settings record: the four known keys first, in this order, then any others found in the file.
using Settings = nlohmann::ordered_json;

inline constexpr const char* CONFIG_FILE = "app_config.json";

// The keys of the settings file, as stored.
namespace key {
inline constexpr const char* LLM_URL = "LLM_URL";
inline constexpr const char* LLM_API_KEY = "LLM_API_KEY";
inline constexpr const char* LLM_BOT = "LLM_BOT";
inline constexpr const char* SERIAL_PORT = "SERIAL_PORT";
// Not one of the four: kept like any other key found in the file; off unless it is there and true.
inline constexpr const char* LOCAL_COMMANDS = "LOCAL_COMMANDS";
}  // namespace key

// The port setting's value before a port has been chosen; shown in the port list too.
inline constexpr const char* NONE_SELECTED = "None Selected";

extern const Settings DEFAULTS;

// Reads CONFIG_FILE from the working directory, laid over DEFAULTS. Never throws.
Settings load_config();

// Writes the whole record atomically; on failure shows the "Save Error" warning and returns false.
bool save_config(const Settings& settings_dict);

// The text a setting shows in an entry: text as it stands, null as empty text, anything else as its
// JSON text. A missing key reads as empty text.
std::string setting_text(const Settings& settings, const char* key);

// Whether an on/off setting is on: only the JSON value true is. A missing key, null, false and every
// other value ("true" as text, 1) are off, so a setting that was mistyped changes nothing.
bool setting_is_on(const Settings& settings, const char* key);
