// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

// Why a request to the language-model service failed, told twice: `description` as the HTTP client or
// the JSON reader gives it, for the console line, and `explanation` for the person at the window, which
// says what came back instead of a reply (the service's own message, the redirect, the real cause of a
// failed connection).
struct ServiceFailure {
    std::string description;
    std::string explanation;
    long status = 0;            // the HTTP status, 0 when no answer arrived
    std::string error_code;     // "error"."code" of the answer's body, when it is text
    std::string error_message;  // "error"."message" of the answer's body, when it is text
    // The error came as an event inside a streamed reply, whose status was a success by then.
    bool error_event = false;
    // The text of a streamed reply delivered before it failed, which the window is already showing.
    std::string received;

    // A 400, or an error event, saying that the conversation no longer fits the model's context window.
    bool is_context_length_exceeded() const;
};

// A failed service call handed to the caller: what() is the description, for console lines and
// standard error; explanation() is the text for the response box; failure() is all that is known of it.
class ServiceError : public std::runtime_error {
public:
    ServiceError(const std::string& description, std::string explanation) : std::runtime_error(description) {
        failure_.description = description;
        failure_.explanation = std::move(explanation);
    }
    explicit ServiceError(ServiceFailure failure)
        : std::runtime_error(failure.description), failure_(std::move(failure)) {}

    const ServiceFailure& failure() const noexcept { return failure_; }
    const std::string& explanation() const noexcept { return failure_.explanation; }
    // The part of a reply received before the failure (a streamed one cut off, or one cut at the
    // limit); empty for any other failure.
    const std::string& received() const noexcept { return failure_.received; }

private:
    ServiceFailure failure_;
};

// The text a person should see for `failure`: a ServiceError's explanation, otherwise its what().
std::string explanation_of(const std::exception& failure);

// The registered reason phrase of `status` ("Bad Gateway" for 502); empty for an unregistered status.
std::string_view standard_reason_phrase(long status);

// "HTTP 502 Bad Gateway": the reason the server sent, or the registered one when it sent none (HTTP/2
// never sends one).
std::string status_text(long status, std::string_view reason);

// The text members "error"."code" and "error"."message" of a JSON body, into `failure`; a body that is
// not JSON or has no such members leaves them empty.
void read_error_members(std::string_view body, ServiceFailure& failure);
