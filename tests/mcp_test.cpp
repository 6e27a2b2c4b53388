// SPDX-License-Identifier: GPL-3.0-or-later
#include <gmock/gmock.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/mcp_command.h"
#include "app/mcp_server.h"
#include "assistant/assistant.h"
#include "assistant/dbus_service.h"
#include "dispatch/tool_calls.h"
#include "display/ddcutil_monitors.h"
#include "support/child_process.h"
#include "support/simulated_monitors.h"
#include "support/working_directory.h"

namespace {

using Json = nlohmann::ordered_json;
using testing::HasSubstr;

// The protocol alone, with a stand-in for the core that records what it was asked to carry out.
struct RecordingServer {
    std::vector<OfferedCall> calls;
    // The lambda captures this, so the struct has to stay where it was built. It calls done before
    // returning, which lets answer() check the result as soon as handle() is back. The first value
    // of the answer is the success flag: true for each function but undo, which therefore plays
    // the failing call.
    McpServer server{[this](OfferedCall call, std::function<void(McpToolAnswer)> done) {
        calls.push_back(call);
        done({call.function != "undo", "text of " + call.function, {{"results", Json::array()}}});
    }};

    // The answer to `line`, or nothing when none was sent; fails when the answer is not one JSON line.
    std::optional<Json> answer(const std::string& line) {
        // Counts runs of the callback rather than messages, so a second answer to one line and a
        // line that never gets its callback both fail the check below.
        int answers = 0;
        std::optional<Json> answered;
        server.handle(line, [&](std::optional<std::string> text) {
            ++answers;
            // An empty optional is the server's way of saying that nothing is to be sent. It still
            // counts as the one answer, and the caller gets nothing back.
            if (!text) return;
            EXPECT_EQ(text->find('\n'), std::string::npos);
            answered = Json::parse(*text);
        });
        EXPECT_EQ(answers, 1) << "every line is answered once, with a message or with nothing";
        return answered;
    }
};

// Builds one request as text without a line break, since dump() without an indent stays on one
// line; callers that feed a stream add the break themselves. A null params leaves the member out
// altogether instead of sending it as null.
std::string request(const Json& id, std::string_view method, const Json& params = nullptr) {
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    return message.dump();
}

// Each line goes to a new server without an initialize before it, so these answers do not depend
// on the handshake. The codes separate text that does not parse (-32700), JSON that is no valid
// request (-32600), an unknown method (-32601) and bad params (-32602).
TEST(McpServer, AnswersEachKindOfMessageAsJsonRpcAsks) {
    struct Case {
        std::string name;
        std::string line;
        // The error code answered; 0 for a result; nothing for no answer at all.
        std::optional<int> code;
        // The id expected back. It stays null where the line gave no usable id: text that did not
        // parse, a batch, a bare number, or an id that is null or an object. Cases without an
        // answer never look at it.
        Json id = nullptr;
    };
    const std::string oversized = McpServer::oversized_answer();
    // The 100 nested brackets are balanced and so valid JSON; only their depth gets them refused.
    // The batch holds a ping that would succeed alone, yet it gets a single error with a null id,
    // not a list of answers.
    const Case cases[] = {
        {"ping", request(7, "ping"), 0, 7},
        {"a text id", request("a-1", "ping"), 0, "a-1"},
        {"not JSON", "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"ping\"", -32700},
        {"nested past the limit", std::string(100, '[') + std::string(100, ']'), -32700},
        {"a batch", "[" + request(1, "ping") + "]", -32600},
        {"not an object", "42", -32600},
        {"no jsonrpc member", R"({"id": 2, "method": "ping"})", -32600, 2},
        {"a null id", R"({"jsonrpc": "2.0", "id": null, "method": "ping"})", -32600},
        {"an object as id", R"({"jsonrpc": "2.0", "id": {}, "method": "ping"})", -32600},
        {"an unknown method", request(3, "resources/list"), -32601, 3},
        {"params not an object", R"({"jsonrpc": "2.0", "id": 4, "method": "tools/list", "params": [1]})",
         -32602, 4},
        {"a call naming no tool", request(5, "tools/call", Json::object()), -32602, 5},
        {"a call of an unknown tool", request(6, "tools/call", {{"name", "format_disk"}}), -32602, 6},
        {"arguments that are a list", request(8, "tools/call", {{"name", "undo"}, {"arguments", {1, 2}}}),
         -32602, 8},
        {"a notification", R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", std::nullopt},
        {"an unknown notification", R"({"jsonrpc": "2.0", "method": "notifications/whatever"})",
         std::nullopt},
        {"a response from the client", R"({"jsonrpc": "2.0", "id": 9, "result": {}})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, so that a call let through by one line cannot show up in
        // the check of the next.
        RecordingServer recording;
        const std::optional<Json> answer = recording.answer(c.line);
        EXPECT_TRUE(recording.calls.empty()) << "nothing is carried out";
        if (!c.code) {
            // The streamed dump() is evaluated only when the check fails, which is when there is
            // an answer to print. With no answer the empty optional is not dereferenced.
            EXPECT_FALSE(answer) << answer->dump();
            continue;
        }
        // This leaves the whole test on failure, not just this case, because the lines below read
        // through the optional.
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["jsonrpc"], "2.0");
        EXPECT_EQ((*answer)["id"], c.id);
        // 0 marks success here and is not a code that is sent. Both such cases are pings, whose
        // result is an empty object.
        if (*c.code == 0) {
            EXPECT_EQ((*answer)["result"], Json::object());
        } else {
            EXPECT_EQ((*answer)["error"]["code"], *c.code) << answer->dump();
            EXPECT_TRUE((*answer)["error"]["message"].is_string());
            EXPECT_FALSE(answer->contains("result"));
        }
    }
    // The ready-made answer for an overlong line carries a null id, as the line's own id is not
    // known. It has the same code as other invalid requests.
    const Json skipped = Json::parse(oversized);
    EXPECT_EQ(skipped["id"], nullptr);
    EXPECT_EQ(skipped["error"]["code"], -32600);
}

TEST(McpServer, InitializeAcceptsARevisionItSpeaksAndOffersItsOwnOtherwise) {
    struct Case {
        Json asked;
        std::string answered;
    };
    // The first three revisions are answered with themselves. A later date such as 2031-01-01, a
    // number and a missing version all get 2025-06-18, so the client receives a usable offer
    // instead of an error.
    const Case cases[] = {
        {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
        {"2031-01-01", "2025-06-18"}, {42, "2025-06-18"},           {nullptr, "2025-06-18"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked.dump());
        RecordingServer recording;
        Json params = {{"capabilities", Json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
        // The null case sends no protocolVersion at all, which tests the missing member and not a
        // null one.
        if (!c.asked.is_null()) params["protocolVersion"] = c.asked;
        const std::optional<Json> answer = recording.answer(request(1, "initialize", params));
        ASSERT_TRUE(answer);
        const Json& result = (*answer)["result"];
        EXPECT_EQ(result["protocolVersion"], c.answered);
        // Tools, and no promise of list-changed notifications, which are never sent.
        EXPECT_EQ(result["capabilities"], Json({{"tools", {{"listChanged", false}}}}));
        EXPECT_EQ(result["serverInfo"]["name"], "ai-tl-controller");
        EXPECT_TRUE(result["serverInfo"]["version"].is_string());
    }
}

// The tools are the tool functions the service is offered, schemas and descriptions unchanged, with what the
// protocol adds.
TEST(McpServer, ListsTheToolFunctionsWithTheirSchemasTitlesAndHints) {
    RecordingServer recording;
    const std::optional<Json> answer = recording.answer(request(2, "tools/list"));
    ASSERT_TRUE(answer);
    const Json& tools = (*answer)["result"]["tools"];
    // The expected list is built in the order the server has to keep, intent tools first and scene
    // tools after them, because the loop below compares the two lists index by index.
    std::vector<Json> offered;
    for (const Json& tool : intent_tools()) offered.push_back(tool["function"]);
    for (const Json& tool : scene_tools()) offered.push_back(tool["function"]);
    // Equal sizes are required before the loop, which uses one index for both lists.
    ASSERT_EQ(tools.size(), offered.size());
    // The tools that only report something. A new tool that changes nothing has to be added here,
    // or the loop expects its readOnlyHint to be false.
    const std::set<std::string> read_only = {"list_monitors", "show_command_list", "list_scenes"};
    for (std::size_t i = 0; i < offered.size(); ++i) {
        const Json& tool = tools[i];
        const std::string name = offered[i]["name"];
        SCOPED_TRACE(name);
        EXPECT_EQ(tool["name"], name);
        EXPECT_EQ(tool["description"], offered[i]["description"]);
        EXPECT_EQ(tool["inputSchema"], offered[i]["parameters"]);
        EXPECT_EQ(tool["inputSchema"]["type"], "object");
        ASSERT_TRUE(tool["title"].is_string());
        EXPECT_FALSE(tool["title"].get<std::string>().empty());
        const Json& hints = tool["annotations"];
        EXPECT_EQ(hints["readOnlyHint"], read_only.contains(name));
        EXPECT_EQ(hints["openWorldHint"], false);
        // The destructive and idempotent hints are checked just for tools that change something;
        // for the read-only ones this test leaves them open.
        if (!read_only.contains(name)) {
            // Setting a monitor can be undone; replacing or deleting a saved scene cannot.
            EXPECT_EQ(hints["destructiveHint"], name == "save_scene" || name == "delete_scene");
            ASSERT_TRUE(hints["idempotentHint"].is_boolean());
        }
    }
    // This relies on set_feature being the first intent tool. Sent twice, a change of -20 lowers
    // the value by 40, so repeating the call is not harmless.
    EXPECT_EQ(tools[0]["annotations"]["idempotentHint"], false) << "set_feature takes relative changes";
}

TEST(McpServer, ACallGoesToTheCoreAsGivenAndItsAnswerBecomesTheToolResult) {
    RecordingServer recording;
    const Json arguments = {{"feature", "brightness"}, {"value", 40}, {"monitors", {"2"}}};
    std::optional<Json> answer =
        recording.answer(request(10, "tools/call", {{"name", "set_feature"}, {"arguments", arguments}}));
    ASSERT_EQ(recording.calls.size(), 1u);
    // The arguments have to arrive as the same JSON, with the number 40 still a number and the
    // monitor id "2" still text.
    EXPECT_EQ(recording.calls[0], (OfferedCall{"set_feature", arguments}));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 10);
    // The three parts of the core's answer map onto the result: the text becomes a single text
    // block, the data becomes structuredContent, and the success flag is inverted into isError.
    EXPECT_EQ((*answer)["result"], Json({{"content", {{{"type", "text"}, {"text", "text of set_feature"}}}},
                                         {"structuredContent", {{"results", Json::array()}}},
                                         {"isError", false}}));

    // No arguments at all is a call without any; a failed call is a result marked as an error.
    answer = recording.answer(request(11, "tools/call", {{"name", "undo"}}));
    // The same recorder is used again, so the count includes the first call.
    ASSERT_EQ(recording.calls.size(), 2u);
    // Left-out arguments reach the core as null, not as an empty object.
    EXPECT_EQ(recording.calls[1], (OfferedCall{"undo", nullptr}));
    EXPECT_EQ((*answer)["result"]["isError"], true);
}

// The program's --mcp on the real libddcutil against simulated monitors, with no running window to forward
// to: lines in through a pipe, answers out to a file.
class HeadlessMcp : public testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp and the test body is not run, so the monitor pointers that
        // stay null are not used.
        if (!simulation_.unavailable_reason().empty()) GTEST_SKIP() << simulation_.unavailable_reason();
        // The order of plugging gives the ids the tests use: the left monitor is "1" and the right
        // one "2".
        left_ = &simulation_.plug_new({"SIM", "SIM LEFT 24", "L0001", 0x2401});
        right_ = &simulation_.plug_new({"SIM", "SIM RIGHT 24", "R0003", 0x2402});
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("XDG_RUNTIME_DIR");
        // QCoreApplication keeps referring to argc and argv, so they must live as long as it does.
        // Being static, all of them are made in the first SetUp and reused by later tests in the
        // same process.
        static int argc = 1;
        static char name[] = "mcp_test";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }

    // Serves `input` (closed after it) and gives the answers, one message a line.
    std::vector<Json> serve(const std::string& input, int* status) {
        int pipe_fds[2];
        EXPECT_EQ(::pipe(pipe_fds), 0);
        // The answers go to a file in memory, which needs no reader while the server runs. A
        // second pipe could fill up and block it.
        const int output = ::memfd_create("mcp-output", 0);
        // Written from another thread: a line of a megabyte does not fit in the pipe at once.
        std::thread writer([&] {
            // A write may take only part of the data, so the view is shortened by what was taken
            // until nothing is left. Closing the write end afterwards is what gives the server its
            // end of input; without it serve_mcp would keep waiting for more lines.
            std::string_view rest = input;
            while (!rest.empty()) {
                const ssize_t written = ::write(pipe_fds[1], rest.data(), rest.size());
                if (written <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(written));
            }
            ::close(pipe_fds[1]);
        });
        // What the server writes to standard error is kept in stderr_, so that a failed check can
        // print it.
        testing::internal::CaptureStderr();
        *status = serve_mcp(RunOptions{}, work_dir_.path(), pipe_fds[0], output);
        stderr_ = testing::internal::GetCapturedStderr();
        // Joined before the read end is closed, as a write to a pipe without a reader raises
        // SIGPIPE. The thread also uses input and pipe_fds by reference, so it must end before
        // this function returns.
        writer.join();
        ::close(pipe_fds[0]);
        // The file offset is at the end after the server's writes. lseek gives the size from
        // there, and pread reads from position 0 without moving the offset.
        std::string written(static_cast<std::size_t>(::lseek(output, 0, SEEK_END)), '\0');
        EXPECT_EQ(::pread(output, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
        ::close(output);
        std::vector<Json> answers;
        std::size_t start = 0;
        // After each line start is one past its line break. For the output "{}\n" end is 2 and
        // start becomes 3, the size of the text, which the check below asks for; a last line
        // without its break would leave start short of it.
        for (std::size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1)
            answers.push_back(Json::parse(written.substr(start, end - start)));
        EXPECT_EQ(start, written.size()) << "every answer ends its line";
        return answers;
    }

public:
    // Public and static because the ForwardedMcp test, which does not use this fixture, builds its
    // lines with it too. Unlike request() it adds the line break.
    static std::string call(int id, std::string_view tool, const Json& arguments) {
        return request(id, "tools/call", {{"name", tool}, {"arguments", arguments}}) + "\n";
    }

protected:
    // Owns the simulated monitors that left_ and right_ point to.
    SimulatedMonitors simulation_;
    SimulatedMonitor* left_ = nullptr;
    SimulatedMonitor* right_ = nullptr;
    TemporaryWorkingDirectory work_dir_;
    std::string stderr_;
};

TEST_F(HeadlessMcp, CallsSetTheMonitorsInOrderAndRefusedCallsTouchNothing) {
    // Read before serving, since the undo is expected to bring back this value. 0x12 is the code
    // that contrast is set through, and 0x10 the one for brightness.
    const std::uint16_t right_contrast = right_->value(0x12);
    const std::uint16_t left_contrast = left_->value(0x12);
    // Eleven lines give ten answers, because the notification gets none. The overlong line and the
    // one that is not JSON stand before further calls to show that the server carries on with the
    // next line after each.
    std::string input =
        request(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}) +
        "\n" + R"({"jsonrpc": "2.0", "method": "notifications/initialized"})" + "\n" +
        call(2, "set_feature", {{"feature", "brightness"}, {"value", 40}}) +
        // Out of range, a monitor id not listed, an input not offered: refused as wholes.
        call(3, "set_feature", {{"feature", "brightness"}, {"value", 150}}) +
        call(4, "set_feature", {{"feature", "brightness"}, {"value", 10}, {"monitors", {"3"}}}) +
        call(5, "set_input", {{"input", "hdmi-9"}}) +
        call(6, "set_feature", {{"feature", "contrast"}, {"value", 55}, {"monitors", {"2"}}}) +
        std::string(McpServer::MAX_LINE + 10, 'x') + "\n" +  //
        "not json\r\n" +                                     //
        call(7, "undo", Json::object()) +                    //
        request(8, "ping");                                  // the last line, without its line break

    int status = -1;
    const std::vector<Json> answers = serve(input, &status);
    EXPECT_EQ(status, 0);
    std::vector<Json> ids;
    for (const Json& answer : answers) ids.push_back(answer["id"]);
    EXPECT_EQ(ids, (std::vector<Json>{1, 2, 3, 4, 5, 6, nullptr, nullptr, 7, 8})) << stderr_;
    // The lines below use fixed positions. Up to id 6 an answer stands at its id minus one; the
    // two with null ids take positions 6 and 7, which moves the undo to 8 and the ping to 9.
    ASSERT_EQ(answers.size(), 10u);

    const Json& set = answers[1]["result"];
    EXPECT_EQ(set["isError"], false) << set.dump();
    EXPECT_THAT(set["content"][0]["text"].get<std::string>(), HasSubstr("SIM LEFT 24 (serial L0001)"));
    // The call named no monitors, so it applies to both, and each has its own entry.
    ASSERT_EQ(set["structuredContent"]["results"].size(), 2u);
    for (const Json& monitor : set["structuredContent"]["results"]) {
        EXPECT_EQ(monitor["feature"], "brightness");
        EXPECT_EQ(monitor["value"], 40);
        EXPECT_TRUE(monitor["connector"].is_string());
    }
    EXPECT_EQ(set["structuredContent"]["results"][1]["monitor"], "SIM RIGHT 24 (serial R0003)");
    for (std::size_t i : {2u, 3u, 4u}) {
        SCOPED_TRACE(i);
        const Json& refused = answers[i]["result"];
        EXPECT_EQ(refused["isError"], true);
        EXPECT_THAT(refused["content"][0]["text"].get<std::string>(), HasSubstr("Nothing was done"));
        EXPECT_EQ(refused["structuredContent"]["results"], Json::array());
    }
    EXPECT_EQ(answers[6]["error"]["code"], -32600);
    EXPECT_EQ(answers[7]["error"]["code"], -32700);
    EXPECT_EQ(answers[8]["result"]["isError"], false) << answers[8].dump();
    EXPECT_EQ(answers[9]["result"], Json::object());

    // Brightness 40 on both, then the right monitor's contrast, which the undo put back; nothing else.
    using Sets = std::vector<std::pair<std::uint8_t, std::uint16_t>>;
    // The full list of writes is compared, so a refused call that reached a monitor, such as the
    // one with value 10, would show up here. The undo takes back only the latest change, the
    // contrast, and leaves brightness at 40.
    EXPECT_EQ(left_->set_codes(), (Sets{{0x10, 40}}));
    EXPECT_EQ(right_->set_codes(), (Sets{{0x10, 40}, {0x12, 55}, {0x12, right_contrast}}));
    EXPECT_EQ(left_->value(0x12), left_contrast);
}

// Every tool, called as an assistant would: each answers with its own text, and the scene tools keep the
// scenes file beside the settings.
TEST_F(HeadlessMcp, EveryToolIsCarriedOut) {
    struct Case {
        std::string tool;
        Json arguments;
        std::string text;  // found in the answer's text
        bool error = false;
    };
    // The order matters, as each call builds on the state left by earlier ones: the scene is saved
    // before brightness is lowered, run after that, and scheduled before the attempt to delete it.
    // It is saved as film and run as Film, so the name is found whatever its case.
    const Case cases[] = {
        {"list_monitors", Json::object(), "SIM RIGHT 24"},
        {"show_command_list", Json::object(), "brightness"},
        {"set_power", {{"state", "on"}}, "power"},
        {"set_color_preset", {{"preset", "5000k"}, {"monitors", {"1"}}}, "5000 K"},
        // These monitors have no speakers: each says so, in the text and in the results.
        {"set_mute", {{"muted", true}}, "does not support VCP feature 8Dh", true},
        {"save_scene", {{"name", "film"}}, "film"},
        {"set_feature", {{"feature", "brightness"}, {"change", -20}}, "brightness"},
        {"run_scene", {{"name", "Film"}}, "Film"},
        {"list_scenes", Json::object(), "film"},
        {"schedule",
         {{"scene", "film"}, {"at", "sunset"}, {"offset_minutes", -30}, {"days", {"fri", "sat"}}},
         "film"},
        // A scene a schedule applies stays until the schedule goes.
        {"delete_scene", {{"name", "film"}}, "applied by the schedule", true},
        {"undo", Json::object(), ""},
    };
    std::string input;
    // Ids count from 1, so the answer at index i carries id i + 1.
    int id = 0;
    for (const Case& c : cases) input += call(++id, c.tool, c.arguments);
    // The value the scene saves. Starting from 50, the change gives 30, the scene brings back 50
    // and the undo returns to 30, which is the start less 20. The schedule and the refused
    // deletion in between do not become the step that is undone.
    const std::uint16_t brightness = left_->value(0x10);
    int status = -1;
    const std::vector<Json> answers = serve(input, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(answers.size(), std::size(cases)) << stderr_;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(cases[i].tool);
        const Json& result = answers[i]["result"];
        EXPECT_EQ(answers[i]["id"], i + 1);
        EXPECT_EQ(result["isError"], cases[i].error) << result.dump();
        EXPECT_THAT(result["content"][0]["text"].get<std::string>(), HasSubstr(cases[i].text));
    }
    // Index 4 is set_mute. A failed call still lists both monitors, each with its own error, so
    // the client can tell which one refused.
    ASSERT_EQ(answers[4]["result"]["structuredContent"]["results"].size(), 2u);
    EXPECT_EQ(answers[4]["result"]["structuredContent"]["results"][0]["feature"], "mute");
    EXPECT_THAT(answers[4]["result"]["structuredContent"]["results"][0]["error"].get<std::string>(),
                HasSubstr("8Dh"));
    // The scene put back the brightness saved in it, and the undo undid the scene.
    EXPECT_EQ(left_->value(0x10), brightness - 20);
    // The preset is outside the brightness steps that follow: neither the scene nor the undo
    // changes what monitor 1 was set to.
    EXPECT_EQ(left_->value(0x14), 0x04);
    EXPECT_EQ(right_->value(0x14), 0x05) << "the preset was for monitor 1 alone";
    EXPECT_TRUE(std::filesystem::exists(work_dir_.path() / "scenes.json"));
}

// With empty input the writer closes the pipe at once. That counts as a normal end, with status 0,
// and not as a failure.
TEST_F(HeadlessMcp, EndOfInputEndsTheServerWithNothingWritten) {
    int status = -1;
    EXPECT_EQ(serve("", &status), std::vector<Json>{});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(left_->set_codes().empty());
}

// --mcp as an assistant's host starts it, with the program running: this process is that program (its core
// and D-Bus service on a private bus, the real libddcutil on simulated monitors), and the built program
// started with --mcp forwards each call to it.
TEST(ForwardedMcp, CallsReachTheRunningProgramsMonitorsInOrder) {
    SimulatedMonitors simulation;
    if (!simulation.unavailable_reason().empty()) GTEST_SKIP() << simulation.unavailable_reason();
    SimulatedMonitor& left = simulation.plug_new({"SIM", "SIM LEFT 24", "L0001", 0x2401});
    SimulatedMonitor& right = simulation.plug_new({"SIM", "SIM RIGHT 24", "R0003", 0x2402});
    static int argc = 1;
    static char name[] = "mcp_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    const TemporaryWorkingDirectory work_dir;
    QTemporaryDir bus_dir;
    // The bus address goes into the environment before the service registers and the program
    // starts. The child process inherits it, so both sides meet on this private bus and not on the
    // user's session bus.
    PrivateBus bus = start_private_bus(bus_dir.path());
    if (!bus.failure.empty()) GTEST_SKIP() << bus.failure;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);

    const std::uint16_t right_contrast = right.value(0x12);
    {
        // Each object here refers to ones declared above it, so leaving the block destroys the
        // service before the assistant, and the assistant before the monitors and the session. All
        // of them are gone before the bus process is ended.
        ChatSession session;
        const std::unique_ptr<MonitorFacility> monitors = make_ddcutil_monitors();
        Assistant assistant(session, *monitors);
        DbusService service(assistant);
        // An empty text means the service was registered; otherwise the text gives the reason,
        // which the failed check prints.
        ASSERT_EQ(service.register_on_session_bus(), "");
        int forwarded = 0;
        // Counts just the requests that came in over D-Bus. Had the child set the monitors itself,
        // the answers could look the same but this count would stay at 0.
        QObject::connect(&assistant, &Assistant::started, [&](RequestId, const Request& request) {
            if (request.origin == Origin::dbus) ++forwarded;
        });

        QProcess program;
        program.setWorkingDirectory(QString::fromStdString(work_dir.path().string()));
        program.start(QStringLiteral(AITL_PROGRAM_PATH), {QStringLiteral("--mcp")});
        ASSERT_TRUE(program.waitForStarted());
        const std::string input =
            request(1, "initialize", {{"protocolVersion", "2025-06-18"}}) + "\n" +
            HeadlessMcp::call(2, "set_feature",
                              {{"feature", "contrast"}, {"value", 35}, {"monitors", {"2"}}}) +
            HeadlessMcp::call(3, "set_feature",
                              {{"feature", "contrast"}, {"value", 35}, {"monitors", {"0"}}}) +
            HeadlessMcp::call(4, "undo", Json::object()) + request(5, "ping") + "\n";
        program.write(QByteArray::fromStdString(input));
        // Closing the channel gives the program its end of input once the lines are written, so it
        // answers them and exits by itself.
        program.closeWriteChannel();
        // The wait keeps this process's event loop running, which the service needs to take the
        // forwarded calls. A wait that blocked the thread would leave the child without answers.
        // It gives up after 30 seconds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 30000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);

        std::vector<Json> answers;
        for (const QByteArray& line : program.readAllStandardOutput().split('\n')) {
            // The output ends with a line break, so split() gives an empty last piece, which is no
            // message.
            if (!line.isEmpty()) answers.push_back(Json::parse(line.toStdString()));
        }
        ASSERT_EQ(answers.size(), 5u);
        for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i]["id"], i + 1);
        const Json& set = answers[1]["result"];
        EXPECT_EQ(set["isError"], false) << set.dump();
        ASSERT_EQ(set["structuredContent"]["results"].size(), 1u);
        EXPECT_EQ(set["structuredContent"]["results"][0]["monitor"], "SIM RIGHT 24 (serial R0003)");
        EXPECT_EQ(set["structuredContent"]["results"][0]["value"], 35);
        EXPECT_EQ(answers[2]["result"]["isError"], true);
        EXPECT_EQ(answers[3]["result"]["isError"], false);
        // The calls with ids 2, 3 and 4. The one for monitor "0" counts as well: it is forwarded
        // and refused by the running program, not by the child. The initialize and the ping start
        // no request here.
        EXPECT_EQ(forwarded, 3) << "every call was the running program's";
    }
    using Sets = std::vector<std::pair<std::uint8_t, std::uint16_t>>;
    // The refused call left no step to undo, so the undo after it reaches back to the contrast of
    // 35 and restores the value read at the start.
    EXPECT_EQ(right.set_codes(), (Sets{{0x12, 35}, {0x12, right_contrast}}));
    EXPECT_TRUE(left.set_codes().empty());
    end_child(bus.pid);
}

}  // namespace
