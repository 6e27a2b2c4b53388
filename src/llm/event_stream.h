// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

// Reads a chat-completions reply sent as server-sent events, fed the bytes as they arrive, in pieces
// cut anywhere: hands on the text of each delta in order, gathers the pieces of its tool calls, and
// notices the end of the reply, an error event, or an event that cannot be read. Knows nothing of the
// transfer, so it can be tested and fuzzed on its own.
class ReplyEventStream {
public:
    enum class State {
        reading,        // more is to come
        finished,       // "data: [DONE]" arrived; anything after it is ignored
        service_error,  // the service sent an error event; problem() is its JSON text
        malformed,      // an event could not be read; problem() says why
    };
    using TextSink = std::function<void(std::string_view)>;

    // Reads `bytes`, giving `on_text` the non-empty content of every delta they complete. Ignores the
    // bytes once the state is no longer `reading`.
    State feed(std::string_view bytes, const TextSink& on_text);
    // The stream has ended: an event that was not followed by a blank line still counts, as services
    // that close right after their last event mean it to.
    State finish(const TextSink& on_text);

    State state() const { return state_; }
    const std::string& problem() const { return problem_; }
    // Whether a choice has said why the reply ended ("stop", "length"), which makes the reply whole
    // even when the stream ends without "[DONE]".
    bool saw_finish_reason() const { return saw_finish_reason_; }

    // The tool calls gathered so far, in the shape of an unstreamed message's "tool_calls": an array of
    // {"id", "type", "function": {"name", "arguments"}} in the order of their index, each member only
    // where some piece gave it, "arguments" the concatenation of its pieces' text. Empty when the reply
    // has none. A piece without an index belongs to the call whose id it repeats, else to the last call
    // unless it brings an id of its own; the id, type and name come whole, so a repeat of them is ignored.
    nlohmann::json tool_calls() const;
    bool has_tool_calls() const { return !tool_calls_.empty(); }
    // The bytes held for the event being read, whose end has not arrived: a runaway event grows here.
    std::size_t pending_size() const { return line_.size() + data_.size(); }
    // The data of that event as far as it has arrived, for reading what text it holds so far.
    std::string pending_data() const;

private:
    struct GatheredCall {
        long long index = 0;
        std::string id;
        std::string type;
        std::string name;
        std::string arguments;
        bool has_arguments = false;
    };

    void gather_tool_calls(const nlohmann::json& pieces);
    GatheredCall& start_call(long long index);
    void take_line(std::string_view line, const TextSink& on_text);
    void dispatch(const TextSink& on_text);
    void read_event(std::string_view data, const TextSink& on_text);
    void fail(State state, std::string problem);

    State state_ = State::reading;
    std::string problem_;
    std::string line_;        // the start of a line whose end has not arrived yet
    std::string data_;        // the data lines of the event being read, each followed by a line feed
    std::string error_data_;  // the same for an error field, as some local servers send
    bool error_event_ = false;
    bool after_cr_ = false;   // the last byte was a CR, so a LF that follows it ends no further line
    bool first_line_ = true;  // a byte order mark may start the stream
    bool saw_finish_reason_ = false;
    std::vector<GatheredCall> tool_calls_;  // in the order of their first piece
};
