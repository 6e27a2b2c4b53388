// SPDX-License-Identifier: GPL-3.0-or-later
// Replies read up to a limit, whatever the service sends, and transfers that leave nothing open behind.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "llm/chat_client.h"
#include "llm/partial_reply.h"
#include "support/console_lines.h"
#include "support/fault_server.h"

namespace {

using namespace std::chrono_literals;

const std::string CONSOLE_PREFIX = "An error occurred during the API call: ";
constexpr std::size_t MIB = 1024 * 1024;

template <typename Action>
std::string stdout_of(Action&& action) {
    testing::internal::CaptureStdout();
    try {
        action();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

ServiceConfig config_for(const std::string& url, bool streamed, std::size_t limit) {
    ServiceConfig config{url, "test-key", "GPT-5", streamed, ""};
    config.max_reply_bytes = limit;
    return config;
}

Messages user_message(const std::string& content) {
    Messages list = Messages::array();
    list.push_back({{"role", "user"}, {"content", content}});
    return list;
}

struct PartialCase {
    const char* name;
    std::string json_start;
    ReplyMember member;
    std::optional<std::string> text;
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class PartialReplyTest : public testing::TestWithParam<PartialCase> {};

TEST_P(PartialReplyTest, ReadsAsMuchOfTheTextAsHasArrived) {
    const PartialCase& c = GetParam();
    EXPECT_EQ(partial_reply_text(c.json_start, c.member), c.text);
}

const std::string MESSAGE = R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":)";
const std::string DELTA = R"({"choices":[{"index":0,"delta":{"content":)";

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialReplyTest,
    testing::Values(
        PartialCase{"Whole", MESSAGE + R"("hello"}}]})", ReplyMember::message, "hello"},
        PartialCase{"CutInsideTheText", MESSAGE + R"("hel)", ReplyMember::message, "hel"},
        PartialCase{"CutAfterTheText", MESSAGE + R"("hello"},"finish_rea)", ReplyMember::message, "hello"},
        PartialCase{"CutBeforeTheValue", MESSAGE + " ", ReplyMember::message, ""},
        PartialCase{"CutBeforeTheColon", MESSAGE.substr(0, MESSAGE.size() - 1), ReplyMember::message, ""},
        PartialCase{"QuotesInside", MESSAGE + R"("say \"hi\" an)", ReplyMember::message, "say \"hi\" an"},
        PartialCase{"CutInsideAnEscape", MESSAGE + R"("a\"b\)", ReplyMember::message, "a\"b"},
        PartialCase{"EscapedBackslashAtTheEnd", MESSAGE + R"("a\\)", ReplyMember::message, "a\\"},
        PartialCase{"CutInsideAUnicodeEscape", MESSAGE + R"("a\u00e)", ReplyMember::message, "a"},
        PartialCase{"CutBetweenSurrogates", MESSAGE + R"("a\ud83d)", ReplyMember::message, "a"},
        PartialCase{"CutInsideTheLowSurrogate", MESSAGE + R"("a\ud83d\udc)", ReplyMember::message, "a"},
        PartialCase{"WholePairOfSurrogates", MESSAGE + R"("a\ud83d\udca1)", ReplyMember::message,
                    "a\xf0\x9f\x92\xa1"},
        PartialCase{"CutInsideAUtf8Character", MESSAGE + "\"caf\xc3", ReplyMember::message, "caf"},
        PartialCase{"DeltaOfAnEvent", DELTA + R"("par)", ReplyMember::delta, "par"},
        PartialCase{"MessageAskedOfAnEvent", DELTA + R"("par)", ReplyMember::message, std::nullopt},
        PartialCase{"NotTheFirstChoice", R"({"choices":[{"message":{"role":"x"}},{"message":{"content":"tw)",
                    ReplyMember::message, std::nullopt},
        PartialCase{"ContentIsNotText", MESSAGE + "null}}]}", ReplyMember::message, std::nullopt},
        PartialCase{"ContentElsewhere", R"({"content":"x","choices":[{"message":{"role":"x"}}]})",
                    ReplyMember::message, std::nullopt},
        PartialCase{"NotYetAtTheText", R"({"choices":[{"mess)", ReplyMember::message, std::nullopt},
        PartialCase{"NotJson", "<html>hello", ReplyMember::message, std::nullopt}),
    [](const testing::TestParamInfo<PartialCase>& info) { return std::string(info.param.name); });

TEST(ByteCountText, NamesTheLimitAsAPersonReadsIt) {
    const std::pair<std::size_t, const char*> cases[] = {
        {1048576, "1 MiB"},
        {1572864, "1.5 MiB"},
        {524288, "512 KiB"},
        {1536, "1.5 KiB"},
        {1000, "1000 bytes"},
        {1, "1 byte"},
        {1048577, "1048577 bytes"},
        {5ull << 30, "5 GiB"},
        {3 * MIB + MIB / 4, "3328 KiB"},
        {3 * MIB + 100, "3145828 bytes"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_count_text(bytes), text) << bytes;
}

TEST(Utf8Prefix, NeverCutsACharacterInTwo) {
    const std::string euro = "a\xe2\x82\xac";  // "a€"
    EXPECT_EQ(utf8_prefix("abc", 2), "ab");
    EXPECT_EQ(utf8_prefix(euro, 1), "a");
    EXPECT_EQ(utf8_prefix(euro, 3), "a");
    EXPECT_EQ(utf8_prefix(euro, 4), euro);
    EXPECT_EQ(utf8_prefix(euro, 10), euro);
    EXPECT_EQ(utf8_prefix("a\xe2\x82", 10), "a") << "a character that has not all arrived";
}

// An event whose text is `content`, without its end: the service never finishes it.
std::string unfinished_event(const std::string& content) {
    return R"(data: {"choices":[{"index":0,"delta":{"content":")" + content;
}

// A body whose text is `content`, without its end.
ScriptedReply unfinished_body(const std::string& content) {
    ScriptedReply reply;
    reply.body = R"({"choices":[{"message":{"role":"assistant","content":")" + content;
    reply.hang_up = true;
    return reply;
}

struct LimitCase {
    const char* name;
    ScriptedReply reply;
    bool streamed;
    std::size_t limit;
    std::string received;  // the text kept
    // The transfer was stopped before the answer's end, so its connection went with it.
    bool stopped_early;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ReplyLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(ReplyLimitTest, ReplyLongerThanTheLimitIsCutThere) {
    const LimitCase& c = GetParam();
    FaultServer server;
    server.queue(c.reply);
    ChatSession session;
    const ServiceConfig config = config_for(server.url(), c.streamed, c.limit);
    std::string delivered;
    const FragmentSink sink = [&delivered](std::string_view fragment) { delivered += fragment; };

    const std::string out = stdout_of([&] {
        try {
            session.call_poe_api(config, user_message("hi"), sink);
            ADD_FAILURE() << "the reply was not cut";
        } catch (const ReplyCutOff& cut) {
            const std::string error =
                "The reply was longer than " + byte_count_text(c.limit) + "; it was cut there.";
            EXPECT_EQ(cut.what(), error);
            EXPECT_EQ(cut.explanation(), error);
            EXPECT_TRUE(cut.received() == c.received) << cut.received().size() << " bytes received";
        }
    });
    const std::string error = "The reply was longer than " + byte_count_text(c.limit) + "; it was cut there.";
    EXPECT_EQ(out, CONSOLE_PREFIX + error + "\n");
    EXPECT_TRUE(delivered == (c.streamed ? c.received : "")) << delivered.size() << " bytes delivered";

    // The session carries on; a transfer given up half way took its connection along.
    stdout_of([&] { EXPECT_EQ(session.call_poe_api(config, user_message("hi")), "ok"); });
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].remote_port != requests[1].remote_port, c.stopped_early);
}

const std::string THREE_MIB(3 * MIB, 'x');

std::string repeated(const std::string& text, std::size_t times) {
    std::string all;
    all.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) all += text;
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyLimitTest,
    testing::Values(
        LimitCase{"WholeBodyOverTheLimit", ScriptedReply::content("0123456789abcdef"), false, 10,
                  "0123456789", false},
        LimitCase{"CharacterAcrossTheLimit",
                  ScriptedReply::content("ab\xe2\x82\xac"
                                         "cd"),
                  false, 4, "ab", false},
        LimitCase{"RunawayBody", unfinished_body(THREE_MIB), false, MIB, THREE_MIB.substr(0, MIB), true},
        // Six bytes of JSON for each byte of text.
        LimitCase{"RunawayEscapedBody", unfinished_body(repeated("\\u0001", 2 * MIB)), false, MIB,
                  std::string(MIB, '\x01'), true},
        LimitCase{"StreamedPieces", ScriptedReply::streamed_content({"01234", "56789", "abc"}), true, 10,
                  "0123456789", true},
        LimitCase{"StreamedPieceAcrossTheLimit", ScriptedReply::streamed_content({"0123", "456789ab"}), true,
                  6, "012345", true},
        LimitCase{"RunawayEvent", ScriptedReply::event_stream({{unfinished_event(THREE_MIB)}}), true, MIB,
                  THREE_MIB.substr(0, MIB), true},
        LimitCase{"RunawayEventAfterText",
                  ScriptedReply::event_stream({{delta_event("abc")}, {unfinished_event(THREE_MIB)}}), true,
                  MIB, "abc" + THREE_MIB.substr(0, MIB - 3), true}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(ReplyLimit, ReplyAsLongAsTheLimitIsWhole) {
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "one body");
        FaultServer server;
        server.queue(streamed ? ScriptedReply::streamed_content({"01234", "56789"})
                              : ScriptedReply::content("0123456789"));
        ChatSession session;
        const std::string out = stdout_of([&] {
            EXPECT_EQ(session.call_poe_api(config_for(server.url(), streamed, 10), user_message("hi")),
                      "0123456789");
        });
        EXPECT_EQ(out, "");
    }
}

// The conversation keeps the reply as far as it was read, and goes on from it.
TEST(ReplyLimit, CutReplyIsTheTurnsReply) {
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "one body");
        FaultServer server;
        server.queue(streamed ? ScriptedReply::streamed_content({"0123456", "789abc"})
                              : ScriptedReply::content("0123456789abc"));
        ChatSession session;
        const ServiceConfig config = config_for(server.url(), streamed, 10);
        Messages history = initial_chat_history();

        const std::vector<std::string> out = lines_of(
            stdout_of([&] { EXPECT_THROW(gpt5_full_chat(session, config, "count", history), ReplyCutOff); }));

        EXPECT_EQ(out, (std::vector<std::string>{
                           CONSOLE_PREFIX + "The reply was longer than 10 bytes; it was cut there.",
                           "GPT-5: 0123456789"}));
        Messages expected = initial_chat_history();
        expected.push_back({{"role", "user"}, {"content", "count"}});
        expected.push_back({{"role", "assistant"}, {"content", "0123456789"}});
        EXPECT_EQ(history.dump(), expected.dump());
        stdout_of([&] { gpt5_full_chat(session, config, "again", history); });
        expected.push_back({{"role", "user"}, {"content", "again"}});
        EXPECT_EQ(Messages::parse(server.requests().back().body)["messages"].dump(), expected.dump());
    }
}

TEST(ReplyLimit, KeywordLongerThanTheLimitIsAFailedIntent) {
    FaultServer server;
    server.queue(ScriptedReply::content("power on"));
    ChatSession session;
    stdout_of([&] {
        EXPECT_THROW(get_rz7152_intent(session, config_for(server.url(), false, 5), "hi"), ReplyCutOff);
    });
}

// The reply and the bot's name come from outside: on the console they cannot act on the terminal. The
// window gets the reply as it came.
TEST(ConsoleText, ReplyLineIsWrittenEscaped) {
    FaultServer server;
    server.queue(ScriptedReply::content("\x1b]0;owned\x07line one\r\nline two"));
    ChatSession session;
    ServiceConfig config = config_for(server.url(), false, MIB);
    config.bot = "bot\x1b[2J";
    Messages history = initial_chat_history();
    std::string line;

    const std::string out = stdout_of([&] { line = gpt5_full_chat(session, config, "hi", history); });

    EXPECT_EQ(out, "bot\\x1b[2J: \\x1b]0;owned\\x07line one\\x0d\nline two\n");
    EXPECT_EQ(line, "bot\x1b[2J: \x1b]0;owned\x07line one\r\nline two");
}

// A service that keeps the stream open after "[DONE]" (here with comments that keep it from falling
// silent): the turn ends all the same, and the stream does not stay open behind it. Over HTTP/2 it
// would stay open on the connection the next request uses, until that request.
TEST(StreamEnd, StreamHeldOpenAfterTheReplyIsClosedWithTheTurn) {
    FaultServer server;
    ScriptedReply reply = ScriptedReply::streamed_content({"Hello", " there"});
    for (int i = 0; i < 600; ++i) reply.pieces.push_back({": keep-alive\n\n", 50ms});
    server.queue(reply);
    ChatSession session(60s);
    const ServiceConfig config = config_for(server.url(), true, MIB);
    Messages history = initial_chat_history();

    stdout_of([&] { EXPECT_EQ(gpt5_full_chat(session, config, "hi", history), "GPT-5: Hello there"); });
    stdout_of([&] { EXPECT_EQ(gpt5_full_chat(session, config, "again", history), "GPT-5: ok"); });

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].remote_port, requests[1].remote_port) << "the held stream's connection was kept";
}

// A stream ended properly keeps its connection for the next request.
TEST(StreamEnd, StreamEndedRightAfterTheReplyKeepsItsConnection) {
    FaultServer server;
    server.queue(ScriptedReply::streamed_content({"Hello", " there"}));
    ChatSession session;
    const ServiceConfig config = config_for(server.url(), true, MIB);
    Messages history = initial_chat_history();

    stdout_of([&] { EXPECT_EQ(gpt5_full_chat(session, config, "hi", history), "GPT-5: Hello there"); });
    stdout_of([&] { EXPECT_EQ(gpt5_full_chat(session, config, "again", history), "GPT-5: ok"); });

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

}  // namespace
