// SPDX-License-Identifier: GPL-3.0-or-later
#include "llm/event_stream.h"

#include <nlohmann/json.hpp>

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
    nlohmann::json event;
    try {
        event = nlohmann::json::parse(data);
    } catch (const nlohmann::json::exception& e) {
        fail(State::malformed, e.what());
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
    const auto content = delta->find("content");
    if (content == delta->end() || content->is_null()) return;
    if (!content->is_string()) {
        fail(State::malformed, "choices[0].delta.content of an event is not text");
        return;
    }
    const std::string& text = content->get_ref<const std::string&>();
    if (!text.empty()) on_text(text);
}

void ReplyEventStream::fail(State state, std::string problem) {
    state_ = state;
    problem_ = std::move(problem);
}
