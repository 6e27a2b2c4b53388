// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/outside_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// `depth` arrays, each inside the next, around a value.
std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

struct DepthCase {
    const char* name;
    std::string text;
    JsonProblem::Kind kind;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class OutsideJsonTest : public testing::TestWithParam<DepthCase> {};

TEST_P(OutsideJsonTest, NestingPastTheLimitIsRefusedBeforeAnythingIsBuilt) {
    const DepthCase& c = GetParam();
    JsonProblem problem;
    const nlohmann::json parsed = parse_outside_json(c.text, &problem);
    EXPECT_EQ(problem.kind, c.kind) << problem.text;
    EXPECT_EQ(parsed.is_discarded(), c.kind != JsonProblem::Kind::none);
    if (c.kind == JsonProblem::Kind::too_deep) {
        EXPECT_EQ(problem.text, "nested more than 64 levels deep");
    }
    // A syntax error reads as the parser's own description, as it did before the limit.
    if (c.kind == JsonProblem::Kind::syntax) {
        try {
            const nlohmann::json parsed_again = nlohmann::json::parse(c.text);
            ADD_FAILURE() << "the text parses as " << parsed_again.type_name();
        } catch (const nlohmann::json::parse_error& error) {
            EXPECT_EQ(problem.text, error.what());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OutsideJsonTest,
    testing::Values(DepthCase{"Depth63", nested(63), JsonProblem::Kind::none},
                    DepthCase{"Depth64", nested(64), JsonProblem::Kind::none},
                    DepthCase{"Depth65", nested(65), JsonProblem::Kind::too_deep},
                    DepthCase{"ObjectsPastTheLimit",
                              [] {
                                  std::string text;
                                  for (int i = 0; i < 65; ++i) text += "{\"a\":";
                                  return text + "1" + std::string(65, '}');
                              }(),
                              JsonProblem::Kind::too_deep},
                    // Deep and unfinished: refused at the first level past the limit, not read to the end.
                    DepthCase{"Depth100000Unclosed", std::string(100'000, '['), JsonProblem::Kind::too_deep},
                    DepthCase{"Depth100000", nested(100'000), JsonProblem::Kind::too_deep},
                    DepthCase{"ShallowButCut", "{\"a\": [1, 2", JsonProblem::Kind::syntax},
                    DepthCase{"NotUtf8", "\"caf\xE9\"", JsonProblem::Kind::syntax},
                    DepthCase{"Empty", "", JsonProblem::Kind::syntax}),
    [](const testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

// Lower limits are for texts that need fewer levels, such as a call's arguments.
TEST(OutsideJson, TakesALimitOfItsOwn) {
    EXPECT_EQ(check_outside_json(nested(16), 16).kind, JsonProblem::Kind::none);
    const JsonProblem problem = check_outside_json(nested(17), 16);
    EXPECT_EQ(problem.kind, JsonProblem::Kind::too_deep);
    EXPECT_EQ(problem.text, "nested more than 16 levels deep");
}

// Ordered documents, as the settings keep them, come through the same way.
TEST(OutsideJson, ReadsOrderedDocumentsInTheirOrder) {
    const nlohmann::ordered_json parsed = parse_outside_json<nlohmann::ordered_json>(R"({"b": 1, "a": [2]})");
    EXPECT_EQ(parsed.dump(), R"({"b":1,"a":[2]})");
}

}  // namespace
