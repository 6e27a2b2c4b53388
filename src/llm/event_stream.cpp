// SPDX-License-Identifier: GPL-3.0-or-later
#include "llm/event_stream.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>

#include "base/outside_json.h"

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

}  // namespace

ReplyEventStream::State ReplyEventStream::feed(std::string_view bytes, const TextSink& on_text) {
    while (!bytes.empty() && state_ == State::reading) {
        if (after_cr_) {
            after_cr_ = false;
            if (bytes.front() == '\n') {
                bytes.remove_prefix(1);
                continue;
            }
        }
        const std::size_t end = bytes.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            line_.append(bytes);
            break;
        }
        after_cr_ = bytes[end] == '\r';
        if (line_.empty()) {
            take_line(bytes.substr(0, end), on_text);
        } else {
            line_.append(bytes.substr(0, end));
            const std::string line = std::move(line_);
            line_.clear();
            take_line(line, on_text);
        }
        bytes.remove_prefix(end + 1);
    }
    return state_;
}

ReplyEventStream::State ReplyEventStream::finish(const TextSink& on_text) {
    if (state_ != State::reading) return state_;
    if (!line_.empty()) {
        const std::string line = std::move(line_);
        line_.clear();
        take_line(line, on_text);
    }
    if (state_ == State::reading) dispatch(on_text);
    return state_;
}

std::string ReplyEventStream::pending_data() const {
    std::string data = data_;
    // The line still arriving counts only when it is a data line.
    const std::string_view line = line_;
    if (line.starts_with("data")) {
        std::string_view value = line.substr(4);
        if (value.empty() || value.front() == ':') {
            if (!value.empty()) value.remove_prefix(1);
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            data.append(value);
        }
    }
    return data;
}

void ReplyEventStream::take_line(std::string_view line, const TextSink& on_text) {
    if (first_line_) {
        first_line_ = false;
        if (line.starts_with(BYTE_ORDER_MARK)) line.remove_prefix(BYTE_ORDER_MARK.size());
    }
    if (line.empty()) {
        dispatch(on_text);
        return;
    }
    if (line.front() == ':') return;  // a comment, which servers send to keep the connection alive
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        data_.append(value).push_back('\n');
    } else if (field == "error") {
        error_data_.append(value).push_back('\n');
    } else if (field == "event") {
        error_event_ = value == "error";
    }
    // "id" and "retry" concern reconnecting, which a reply never does; unknown fields are ignored.
}

void ReplyEventStream::dispatch(const TextSink& on_text) {
    std::string data = std::move(data_);
    std::string error = std::move(error_data_);
    const bool error_event = error_event_;
    data_.clear();
    error_data_.clear();
    error_event_ = false;
    if (!error.empty()) {
        error.pop_back();
        fail(State::service_error, std::move(error));
    } else if (!data.empty()) {
        data.pop_back();
        if (error_event) {
            fail(State::service_error, std::move(data));
        } else {
            read_event(data, on_text);
        }
    }
}

void ReplyEventStream::read_event(std::string_view data, const TextSink& on_text) {
    if (data == "[DONE]") {
        state_ = State::finished;
        return;
    }
    JsonProblem problem;
    const nlohmann::json event = parse_outside_json(data, &problem);
    if (event.is_discarded()) {
        fail(State::malformed,
             problem.kind == JsonProblem::Kind::too_deep ? "an event is " + problem.text : problem.text);
        return;
    }
    if (!event.is_object()) {
        fail(State::malformed, "an event is not a JSON object");
        return;
    }
    if (const auto error = event.find("error"); error != event.end() && !error->is_null()) {
        fail(State::service_error, std::string(data));
        return;
    }
    // A first event with the role only, a last one with the reason alone, one with usage figures and
    // no choices: all carry no text.
    const auto choices = event.find("choices");
    if (choices == event.end() || !choices->is_array() || choices->empty()) return;
    const auto& choice = (*choices)[0];
    if (!choice.is_object()) {
        fail(State::malformed, "choices[0] of an event is not an object");
        return;
    }
    if (const auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string()) {
        saw_finish_reason_ = true;
    }
    const auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) return;
    if (const auto calls = delta->find("tool_calls"); calls != delta->end() && !calls->is_null()) {
        gather_tool_calls(*calls);
        if (state_ != State::reading) return;
    }
    const auto content = delta->find("content");
    if (content == delta->end() || content->is_null()) return;
    if (!content->is_string()) {
        fail(State::malformed, "choices[0].delta.content of an event is not text");
        return;
    }
    const std::string& text = content->get_ref<const std::string&>();
    if (!text.empty()) on_text(text);
}

void ReplyEventStream::gather_tool_calls(const nlohmann::json& pieces) {
    if (!pieces.is_array()) {
        fail(State::malformed, "choices[0].delta.tool_calls of an event is not an array");
        return;
    }
    for (const nlohmann::json& piece : pieces) {
        if (!piece.is_object()) {
            fail(State::malformed, "a tool call piece of an event is not an object");
            return;
        }
        const auto text_member = [](const nlohmann::json& object, const char* name) -> std::string_view {
            const auto member = object.find(name);
            return member != object.end() && member->is_string() ? member->get_ref<const std::string&>()
                                                                 : std::string_view();
        };
        const std::string_view id = text_member(piece, "id");
        GatheredCall* call = nullptr;
        const auto index = piece.find("index");
        if (index != piece.end() && !index->is_null()) {
            if (!index->is_number_integer()) {
                fail(State::malformed, "the index of a tool call piece is not a whole number");
                return;
            }
            const long long number = index->get<long long>();
            for (GatheredCall& gathered : tool_calls_) {
                if (gathered.index == number) call = &gathered;
            }
            if (call == nullptr) call = &start_call(number);
        } else {
            for (GatheredCall& gathered : tool_calls_) {
                if (!id.empty() && gathered.id == id) call = &gathered;
            }
            if (call == nullptr && !tool_calls_.empty() && (id.empty() || tool_calls_.back().id.empty()))
                call = &tool_calls_.back();
            if (call == nullptr) {
                // After every call there is, without passing the largest index.
                long long next = 0;
                for (const GatheredCall& gathered : tool_calls_) {
                    if (gathered.index >= next)
                        next = gathered.index == LLONG_MAX ? LLONG_MAX : gathered.index + 1;
                }
                call = &start_call(next);
            }
        }
        if (call->id.empty()) call->id = id;
        if (call->type.empty()) call->type = text_member(piece, "type");
        const auto function = piece.find("function");
        if (function == piece.end() || function->is_null()) continue;
        if (!function->is_object()) {
            fail(State::malformed, "the function of a tool call piece is not an object");
            return;
        }
        if (call->name.empty()) call->name = text_member(*function, "name");
        const auto arguments = function->find("arguments");
        if (arguments == function->end() || arguments->is_null()) continue;
        if (arguments->is_string()) {
            call->arguments += arguments->get_ref<const std::string&>();
        } else if (arguments->is_object()) {
            call->arguments += arguments->dump();
        } else {
            fail(State::malformed, "the arguments of a tool call piece are not text");
            return;
        }
        call->has_arguments = true;
    }
}

ReplyEventStream::GatheredCall& ReplyEventStream::start_call(long long index) {
    GatheredCall& call = tool_calls_.emplace_back();
    call.index = index;
    return call;
}

nlohmann::json ReplyEventStream::tool_calls() const {
    std::vector<const GatheredCall*> ordered;
    for (const GatheredCall& call : tool_calls_) ordered.push_back(&call);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const GatheredCall* a, const GatheredCall* b) { return a->index < b->index; });
    nlohmann::json calls = nlohmann::json::array();
    for (const GatheredCall* call : ordered) {
        nlohmann::json entry = nlohmann::json::object();
        if (!call->id.empty()) entry["id"] = call->id;
        if (!call->type.empty()) entry["type"] = call->type;
        entry["function"] = nlohmann::json::object();
        if (!call->name.empty()) entry["function"]["name"] = call->name;
        if (call->has_arguments) entry["function"]["arguments"] = call->arguments;
        calls.push_back(std::move(entry));
    }
    return calls;
}

void ReplyEventStream::fail(State state, std::string problem) {
    state_ = state;
    problem_ = std::move(problem);
}
