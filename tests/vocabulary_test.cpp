// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/vocabulary.h"

#include <gtest/gtest.h>

#include <climits>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "dispatch/intent_router.h"
#include "llm/chat_client.h"

namespace {

// Every 'quoted' word of `text`, in order.
std::vector<std::string> quoted(const std::string& text) {
    std::vector<std::string> words;
    const std::regex quote("'([^']*)'");
    for (auto match = std::sregex_iterator(text.begin(), text.end(), quote); match != std::sregex_iterator();
         ++match) {
        words.push_back((*match)[1]);
    }
    return words;
}

std::string after(const std::string& text, const std::string& marker) {
    const auto at = text.find(marker);
    return at == std::string::npos ? std::string() : text.substr(at + marker.size());
}

TEST(Vocabulary, TheIntentPromptNamesTheTablesKeywordsInOrderAndReadTemperature) {
    const std::string prompt = INTENT_PROMPT;
    std::vector<std::string> fixed = quoted(after(prompt, "exact keywords:"));
    ASSERT_FALSE(fixed.empty());
    EXPECT_EQ(fixed.back(), "chat mode");  // the answer for everything else, after the list
    fixed.pop_back();

    // The service may answer "read temperature", which no device carries out: it ends up in the chat.
    std::vector<std::string> table;
    for (const FixedCommand& command : COMMAND_MAP) {
        if (command.keyword == "mute") table.push_back("read temperature");
        table.emplace_back(command.keyword);
    }
    EXPECT_EQ(fixed, table);

    const std::vector<std::string> before_fixed = quoted(prompt.substr(0, prompt.find("exact keywords:")));
    std::vector<std::string> expected{std::string(COMMAND_LIST_KEYWORD)};
    for (const LevelCommand& level : LEVEL_COMMANDS) {
        expected.push_back("set " + std::string(level.setting) + " <number>");
    }
    expected.push_back(std::string(COLOR_TEMPERATURE_WORDS) + " <value>");
    for (const ColorTemperature& color : COLOR_TEMPERATURES) {
        // The prompt writes the values as people do: "6500K", "sRGB"; the keyword arrives lower-cased.
        expected.push_back(std::string(color.value));
    }
    expected.push_back("invalid");
    std::vector<std::string> lowered;
    for (const std::string& word : before_fixed) lowered.push_back(lower_unicode(word));
    EXPECT_EQ(lowered, expected);
    EXPECT_NE(prompt.find(std::to_string(MIN_LEVEL) + " to " + std::to_string(MAX_LEVEL)), std::string::npos);
}

TEST(Vocabulary, EveryFixedKeywordIsReadAsItsOwnCommand) {
    for (const FixedCommand& command : COMMAND_MAP) {
        const Intent read = parse_intent(command.keyword);
        ASSERT_TRUE(std::holds_alternative<FixedIntent>(read)) << command.keyword;
        EXPECT_EQ(std::get<FixedIntent>(read).command, &command);
    }
}

struct ReadCase {
    const char* keyword;
    std::string reading;
};

std::string describe(const Intent& intent) {
    if (const auto* level = std::get_if<LevelIntent>(&intent)) {
        return "level " + std::string(level->command->setting) + " " + level->digits + " = " +
               std::to_string(level->level);
    }
    if (const auto* color = std::get_if<ColorIntent>(&intent)) {
        return "color '" + color->value + "'" + (color->known ? " known" : " unknown");
    }
    if (const auto* fixed = std::get_if<FixedIntent>(&intent))
        return "fixed " + std::string(fixed->command->keyword);
    if (std::holds_alternative<CommandListIntent>(intent)) return "command list";
    if (std::holds_alternative<MonitorListIntent>(intent)) return "monitor list";
    return std::get<ChatIntent>(intent).asked ? "chat mode" : "chat";
}

TEST(Vocabulary, IntentKeywordsAreReadOnce) {
    const ReadCase cases[] = {
        {"command list", "command list"},
        {"set brightness 70", "level brightness 70 = 70"},
        {"set brightness 007", "level brightness 7 = 7"},
        {"set brightness 000", "level brightness 0 = 0"},
        {"set brightness to 70", "level brightness 70 = 70"},  // the level is the last word
        {"set brightness 123456789012345678901234567890",
         "level brightness 123456789012345678901234567890 = " + std::to_string(LLONG_MAX)},
        {"set contrast 250", "level contrast 250 = 250"},  // limited only when it is sent
        {"set brightness seventy", "chat"},
        {"set brightness -5", "chat"},
        {"set brightness", "chat"},
        {"set  brightness 70", "chat"},
        {"set color temperature 6500k", "color '6500k' known"},
        {"set color temperature  srgb ", "color 'srgb' known"},
        {"set color temperature invalid", "color 'invalid' unknown"},
        {"set color temperature", "chat"},
        {"power off", "fixed power off"},
        {"power off ", "chat"},
        {"read temperature", "chat"},
        {"chat mode", "chat mode"},
        {"", "chat"},
    };
    for (const ReadCase& row : cases) {
        EXPECT_EQ(describe(parse_intent(row.keyword)), row.reading) << row.keyword;
    }
}

}  // namespace
