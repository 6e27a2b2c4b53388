// SPDX-License-Identifier: GPL-3.0-or-later
#include <gmock/gmock.h>

#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTest>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>

#include "support/console_lines.h"
#include "support/curl_words.h"
#include "support/fault_server.h"
#include "support/settings_record.h"
#include "support/window_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* API_ERROR = "An error occurred during the API call: ";
constexpr const char* INTENT_ERROR = "[ERROR] LLM intent extraction failed: ";
// A request still running this long after its time-out has hung.
constexpr std::chrono::seconds HANG_MARGIN{5};
constexpr std::size_t TEN_MEGABYTES = 10 * 1024 * 1024;

// A fault the service or the network produces; no reply at all means nobody listens on the port.
struct FaultCase {
    const char* name;
    std::optional<ScriptedReply> reply;
    std::chrono::milliseconds timeout;
    std::string error_part;  // in the HTTP client's description of the failure
    // In the response box's text instead of that description, where the description hides what a
    // person needs; empty when the box shows the description itself.
    std::string shown_part = {};
    // MAX_REPLY_BYTES in the settings.
    std::size_t max_reply_bytes = DEFAULT_MAX_REPLY_BYTES;
};

// The response box's text for the failure, after its lead-in: the console's description, or a text of
// its own, cut to the same length.
void expect_shown(const std::string& shown, const std::string& error, const FaultCase& c) {
    if (c.shown_part.empty()) {
        EXPECT_EQ(shown, error);
    } else {
        EXPECT_THAT(shown, HasSubstr(c.shown_part));
    }
    EXPECT_LE(shown.size(), 503u);
}

constexpr const char* NOT_JSON =
    "the service did not answer with JSON (HTTP 200 OK, Content-Type: application/json)";

// What arrives is a whole reply in itself, so a client that took a short body for the reply would act on it.
ScriptedReply closed_mid_body() {
    ScriptedReply reply = ScriptedReply::content("power on");
    reply.declared_length = reply.body.size() + 1000;
    reply.hang_up = true;
    return reply;
}

ScriptedReply hang_up_without_reply() {
    ScriptedReply reply;
    reply.hang_up_before_reply = true;
    return reply;
}

// A whole, well-formed reply that would take about ten seconds to arrive.
ScriptedReply trickled() {
    ScriptedReply reply = ScriptedReply::content("power on");
    reply.trickle = 100ms;
    return reply;
}

// Ten megabytes of a reply cut off inside its content text, as from a runaway service. Past the reply
// limit the transfer stops and the intent fails; within a limit set higher, the JSON reader names the
// whole unfinished text in its description, and the error shown is cut to a readable length.
ScriptedReply ten_megabytes_unterminated() {
    ScriptedReply reply;
    reply.body = R"({"choices": [{"message": {"role": "assistant", "content": ")";
    reply.body.append(TEN_MEGABYTES - reply.body.size(), 'a');
    return reply;
}

// A whole ten-megabyte reply followed by a stray byte, which makes the body as a whole no JSON.
ScriptedReply ten_megabytes_with_trailing_byte() {
    ScriptedReply reply = ScriptedReply::content(std::string(TEN_MEGABYTES, 'a'));
    reply.body += '}';
    return reply;
}

const std::vector<FaultCase> SERVICE_FAULTS = {
    {"ClosedMidBody", closed_mid_body(), ChatSession::DEFAULT_TIMEOUT, "Transferred a partial file"},
    {"HangUpWithoutReply", hang_up_without_reply(), ChatSession::DEFAULT_TIMEOUT, "Server returned nothing"},
    {"TooManyRequests", ScriptedReply::with_reason(429, "Too Many Requests", R"({"error": "slow down"})"),
     ChatSession::DEFAULT_TIMEOUT, "HTTP 429 Too Many Requests"},
    {"InternalServerError", ScriptedReply::with_reason(500, "Internal Server Error", "<html>oops</html>"),
     ChatSession::DEFAULT_TIMEOUT, "HTTP 500 Internal Server Error"},
    // As over HTTP/2, which has no reason phrases.
    {"BadGatewayWithoutReason", ScriptedReply::with_reason(502, ""), ChatSession::DEFAULT_TIMEOUT, "HTTP 502",
     "HTTP 502 Bad Gateway"},
    {"SlowerThanTheTimeout", trickled(), 1000ms, "Timeout was reached"},
};

std::vector<FaultCase> with(std::vector<FaultCase> cases, std::initializer_list<FaultCase> more) {
    cases.insert(cases.end(), more);
    return cases;
}

// The window in DDC/CI mode against a scripted service, with a session whose time-out the test chooses.
class ServiceFaultTest : public WindowTest {
protected:
    void TearDown() override {
        if (session_under_test_) session_under_test_->close();
        WindowTest::TearDown();
    }

    Main_GUI& open_window(const std::string& url, std::chrono::milliseconds timeout,
                          std::size_t max_reply_bytes = DEFAULT_MAX_REPLY_BYTES) {
        Settings settings = DEFAULT_MAX_REPLY_BYTES == max_reply_bytes
                                ? DEFAULTS
                                : settings_from({{key::MAX_REPLY_BYTES, max_reply_bytes}});
        settings.set_llm_url(url);
        settings.set_llm_api_key("test-key");
        settings.set_llm_bot("test-bot");
        write_config(settings.file_text());
        session_under_test_ = std::make_unique<ChatSession>(timeout);
        make_window(session_under_test_.get());
        ui(*window_).ddc_ci_radio->setChecked(true);
        ui(*window_).input_text->setPlainText("hello");
        return *window_;
    }

    FaultServer server_;
    std::unique_ptr<ChatSession> session_under_test_;
};

class IntentFaultTest : public ServiceFaultTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(IntentFaultTest, EndsTheRequestWithTheErrorShown) {
    const FaultCase& c = GetParam();
    std::optional<RefusingPort> refusing;
    if (c.reply) {
        server_.reply_with(*c.reply);
    } else {
        refusing.emplace();
    }
    Main_GUI& window = open_window(refusing ? refusing->url() : server_.url(), c.timeout, c.max_reply_bytes);
    const Messages history_before = window.chat_history();

    testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    const bool line_break = press_return(window);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::vector<std::string> out = lines_of(testing::internal::GetCapturedStdout());

    EXPECT_LT(elapsed, c.timeout + HANG_MARGIN);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_THAT(out[0], StartsWith(API_ERROR));
    const std::string error = out[0].substr(std::string(API_ERROR).size());
    EXPECT_THAT(error, HasSubstr(c.error_part));
    EXPECT_LE(error.size(), 503u);
    ASSERT_THAT(out[1], StartsWith(INTENT_ERROR));
    const std::string failure = out[1].substr(std::string(INTENT_ERROR).size());
    EXPECT_THAT(failure, EndsWith(error));
    const std::string lead = "Error: " + failure.substr(0, failure.size() - error.size());
    ASSERT_THAT(status(window), StartsWith(lead));
    expect_shown(status(window).substr(lead.size()), error, c);
    EXPECT_TRUE(line_break);
    EXPECT_EQ(window.chat_history(), history_before);
    EXPECT_TRUE(warnings_.warnings().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Service, IntentFaultTest,
    testing::ValuesIn(with(SERVICE_FAULTS, {{"ConnectionRefused", std::nullopt, ChatSession::DEFAULT_TIMEOUT,
                                             curl_could_not_connect(), ": Connection refused"},
                                            {"TenMegabytesUnterminated", ten_megabytes_unterminated(),
                                             ChatSession::DEFAULT_TIMEOUT,
                                             "The reply was longer than 1 MiB; it was cut there."},
                                            {"TenMegabytesUnterminatedWithinTheLimit",
                                             ten_megabytes_unterminated(), ChatSession::DEFAULT_TIMEOUT,
                                             "missing closing quote", NOT_JSON, 2 * TEN_MEGABYTES}})),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

class ChatFaultTest : public ServiceFaultTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(ChatFaultTest, FailedTurnIsShownAndLeftOutOfTheConversation) {
    const FaultCase& c = GetParam();
    Main_GUI& window = open_window(server_.url(), c.timeout, c.max_reply_bytes);
    server_.queue(ScriptedReply::content("chat mode"));
    server_.queue(ScriptedReply::content("first answer"));
    ui(window).input_text->setPlainText("first question");
    ASSERT_TRUE(submit(window));
    const Messages history_before = window.chat_history();
    ASSERT_EQ(history_before.size(), 3u);

    // The fault also stands behind the queue, so a request the HTTP client repeats meets it again.
    server_.reply_with(*c.reply);
    server_.queue(ScriptedReply::content("chat mode"));
    ui(window).input_text->setPlainText("lost question");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    const bool line_break = press_return(window);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::vector<std::string> out = lines_of(testing::internal::GetCapturedStdout());
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_LT(elapsed, c.timeout + HANG_MARGIN);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_THAT(out[0], StartsWith(API_ERROR));
    const std::string error = out[0].substr(std::string(API_ERROR).size());
    EXPECT_THAT(error, HasSubstr(c.error_part));
    ASSERT_THAT(status(window), StartsWith("Error: "));
    expect_shown(status(window).substr(7), error, c);
    EXPECT_THAT(err, HasSubstr(error));
    EXPECT_TRUE(line_break);
    EXPECT_EQ(window.chat_history(), history_before);

    // The next turn goes out as if the failed one had never been asked, and is remembered.
    server_.queue(ScriptedReply::content("chat mode"));
    server_.queue(ScriptedReply::content("second answer"));
    ui(window).input_text->setPlainText("second question");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(submit(window));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "test-bot: second answer\n");
    EXPECT_EQ(status(window), "test-bot: second answer");
    Messages expected = history_before;
    expected.push_back({{"role", "user"}, {"content", "second question"}});
    EXPECT_EQ(Messages::parse(server_.requests().back().body)["messages"], expected);
    expected.push_back({{"role", "assistant"}, {"content", "second answer"}});
    EXPECT_EQ(window.chat_history(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Service, ChatFaultTest,
    testing::ValuesIn(with(SERVICE_FAULTS, {{"TenMegabytesWithTrailingByte",
                                             ten_megabytes_with_trailing_byte(), ChatSession::DEFAULT_TIMEOUT,
                                             "expected end of input", NOT_JSON, 2 * TEN_MEGABYTES}})),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// libcurl's first failure on a reused connection that the service has reset is a send failure; the
// fresh connection it then tries is refused, and only that says what is wrong.
TEST_F(ServiceFaultTest, ServiceThatWentDownIsShownAsRefusingConnections) {
    Main_GUI& window = open_window(server_.url(), ChatSession::DEFAULT_TIMEOUT);
    server_.reply_with(ScriptedReply::content("volume max"));
    testing::internal::CaptureStdout();
    const bool answered = submit(window);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answered);
    server_.go_down();

    testing::internal::CaptureStdout();
    EXPECT_TRUE(press_return(window));
    const std::vector<std::string> out = lines_of(testing::internal::GetCapturedStdout());

    ASSERT_EQ(out.size(), 2u);
    ASSERT_THAT(out[0], StartsWith(API_ERROR));
    const std::string error = out[0].substr(std::string(API_ERROR).size());
    // The console shows libcurl's symptom as it is: curl 7 first meets the dead connection it kept ("Send
    // failure"), curl 8 connects afresh at once and is refused.
    EXPECT_THAT(error, testing::AnyOf(HasSubstr("Send failure"), StartsWith(curl_could_not_connect())));
    const std::string failure = "no reply from the language-model service: " + error;
    EXPECT_EQ(out[1], INTENT_ERROR + failure);
    // The response box says what really happened, with either.
    EXPECT_THAT(status(window),
                testing::AllOf(StartsWith("Error: no reply from the language-model service: "),
                               EndsWith(": Connection refused")));
    EXPECT_EQ(server_.connections(), 1);
}

struct StatusLineCase {
    const char* status_line;
    std::string console;  // after the console line's prefix
    std::string shown;
};

// The console keeps the status line as it came; the response box fills in a missing reason phrase.
TEST(StatusLineTest, MissingReasonPhraseIsShownAsTheRegisteredOne) {
    const StatusLineCase cases[] = {
        {"HTTP/1.1 502 ", "HTTP 502", "HTTP 502 Bad Gateway"},
        {"HTTP/1.1 504", "HTTP 504", "HTTP 504 Gateway Timeout"},
        {"HTTP/1.1 429 ", "HTTP 429", "HTTP 429 Too Many Requests"},
        {"HTTP/1.1 599 ", "HTTP 599", "HTTP 599"},
        {"HTTP/1.1 503 Back Soon", "HTTP 503 Back Soon", "HTTP 503 Back Soon"},
    };
    FaultServer server;
    ChatSession session;
    Settings config = DEFAULTS;
    config.set_llm_url(server.url());
    config.set_llm_api_key("test-key");
    Messages messages = Messages::array();
    messages.push_back({{"role", "user"}, {"content", "hi"}});
    for (const StatusLineCase& c : cases) {
        SCOPED_TRACE(c.status_line);
        ScriptedReply reply;
        reply.status_line = c.status_line;
        server.reply_with(reply);
        ServiceFailure failure;
        testing::internal::CaptureStdout();
        try {
            session.call_poe_api(service_config_of(config), messages);
            ADD_FAILURE() << "the request gave a reply";
        } catch (const ServiceError& e) {
            failure = e.failure();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), API_ERROR + c.console + "\n");
        EXPECT_EQ(failure.description, c.console);
        EXPECT_EQ(failure.explanation, c.shown);
    }
}

}  // namespace
