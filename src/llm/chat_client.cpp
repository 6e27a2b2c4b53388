#include "llm/chat_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "settings/request_cancel.h"
#include "settings/run_time_library.h"
#include "settings/version.h"

const char* const INTENT_PROMPT =
    "You are a Tarsel controller RS232 command assistant. Given a user message, output only the Tarsel "
    "controller command INTENT as a keyword. If the user asks for a list of commands, output 'command "
    "list'. For brightness or contrast changes with a specific value, output the intent as 'set "
    "brightness <number>' or 'set contrast <number>', where <number> is from 0 to 100. For color "
    "temperature changes, output the intent as 'set color temperature <value>', where <value> is "
    "'6500K', '9300K', '7500K', '5800K' or 'sRGB', if other value, <value> would be 'invalid'. For all "
    "other fixed commands, output one of the following exact keywords: 'osd menu on', 'osd menu off', "
    "'osd select down', 'osd select up', 'osd select right', 'osd select left', 'power on', 'power off', "
    "'brightness max', 'brightness min', 'brightness normal', 'contrast max', 'contrast min', 'contrast "
    "normal', 'reset parameters', 'reset all parameters', 'volume max', 'volume min', 'volume normal', "
    "'read temperature', 'mute', 'unmute'. If the user message is not a Tarsel controller command, "
    "output 'chat mode'.";

const char* const CHAT_SYSTEM_MESSAGE = "You are a helpful assistant and Tarsel controller command expert.";

const std::string USER_AGENT = std::string("ai-tl-controller/") + APP_VERSION;

namespace {

// libcurl and the ~30 libraries it brings are loaded on the first request, not at start-up: the window
// is painted before anything it does not need is loaded. The library stays loaded until exit.
struct CurlLibrary {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_wakeup) multi_wakeup;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_strerror) multi_strerror;
};

CurlLibrary load_curl() {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) throw std::runtime_error(std::string("libcurl is not available: ") + ::dlerror());
    CurlLibrary curl{};
    resolve_symbol(library, "libcurl", "curl_global_init", curl.global_init);
    resolve_symbol(library, "libcurl", "curl_easy_init", curl.easy_init);
    resolve_symbol(library, "libcurl", "curl_easy_setopt", curl.easy_setopt);
    resolve_symbol(library, "libcurl", "curl_easy_getinfo", curl.easy_getinfo);
    resolve_symbol(library, "libcurl", "curl_easy_cleanup", curl.easy_cleanup);
    resolve_symbol(library, "libcurl", "curl_easy_strerror", curl.easy_strerror);
    resolve_symbol(library, "libcurl", "curl_slist_append", curl.slist_append);
    resolve_symbol(library, "libcurl", "curl_slist_free_all", curl.slist_free_all);
    resolve_symbol(library, "libcurl", "curl_multi_init", curl.multi_init);
    resolve_symbol(library, "libcurl", "curl_multi_cleanup", curl.multi_cleanup);
    resolve_symbol(library, "libcurl", "curl_multi_add_handle", curl.multi_add_handle);
    resolve_symbol(library, "libcurl", "curl_multi_remove_handle", curl.multi_remove_handle);
    resolve_symbol(library, "libcurl", "curl_multi_perform", curl.multi_perform);
    resolve_symbol(library, "libcurl", "curl_multi_poll", curl.multi_poll);
    resolve_symbol(library, "libcurl", "curl_multi_wakeup", curl.multi_wakeup);
    resolve_symbol(library, "libcurl", "curl_multi_info_read", curl.multi_info_read);
    resolve_symbol(library, "libcurl", "curl_multi_strerror", curl.multi_strerror);
    // curl_global_init is not thread-safe itself; being made once, inside a static's initialisation,
    // makes it so. A failure shows up as a null handle from curl_easy_init.
    curl.global_init(CURL_GLOBAL_DEFAULT);
    return curl;
}

// Throws when the library cannot be loaded; the next call tries again.
const CurlLibrary& curl_library() {
    static const CurlLibrary library = load_curl();
    return library;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_library().slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

CURL* as_curl(void* handle) { return static_cast<CURL*>(handle); }

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), is_control);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// The same set as Python's str.isspace, so replies are trimmed the way the service's examples assume.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// Decodes the UTF-8 sequence at `pos`; gives its length in `length`, or 0 when the bytes are not valid UTF-8.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length) {
    length = 0;
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t size = 0;
    char32_t c = 0;
    if (lead < 0x80) {
        length = 1;
        return lead;
    } else if ((lead & 0xe0) == 0xc0) {
        size = 2;
        c = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        size = 3;
        c = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        size = 4;
        c = lead & 0x07;
    } else {
        return 0;
    }
    if (pos + size > text.size()) return 0;
    for (std::size_t i = 1; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if ((byte & 0xc0) != 0x80) return 0;
        c = (c << 6) | (byte & 0x3f);
    }
    length = size;
    return c;
}

std::string trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    std::size_t length = 0;
    while (begin < end) {
        const char32_t c = decode_utf8(text, begin, length);
        if (length == 0 || !is_unicode_space(c)) break;
        begin += length;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
            --start;
        }
        const char32_t c = decode_utf8(text, start, length);
        if (length == 0 || start + length != end || !is_unicode_space(c)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Keeps the reason phrase of the last status line, so a failed status reads "HTTP 401 Unauthorized".
std::size_t read_status_line(char* data, std::size_t size, std::size_t count, void* target) {
    const std::string_view line(data, size * count);
    if (starts_with_ignoring_case(line, "HTTP/")) {
        auto& reason = *static_cast<std::string*>(target);
        reason.clear();
        const std::size_t code_start = line.find(' ');
        const std::size_t reason_start = code_start == line.npos ? line.npos : line.find(' ', code_start + 1);
        if (reason_start != line.npos) {
            for (char c : line.substr(reason_start + 1)) {
                if (!is_control(c)) reason.push_back(c);
            }
        }
    }
    return size * count;
}

std::string transfer_error(CURLcode code, std::string_view detail) {
    std::string text = curl_library().easy_strerror(code);
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back())))
        detail.remove_suffix(1);
    if (!detail.empty() && detail != text) text.append(": ").append(detail);
    return text;
}

// A failed connection told by its cause. libcurl's text names the address it tried ("Failed to connect
// to 127.0.0.1 port 8080 after 0 ms: Couldn't connect to server") but not why; and when a reused
// connection turns out dead, libcurl connects afresh, and a refusal of that connection keeps the text
// of the first symptom ("Send failure: Broken pipe"). The system's error number of the last connect
// says what really happened.
std::string connect_explanation(CURLcode code, std::string_view detail, long os_errno) {
    const std::string cause = std::system_category().message(static_cast<int>(os_errno));
    constexpr std::string_view TRIED = "Failed to connect to ";
    if (detail.starts_with(TRIED)) {
        std::string_view target = detail.substr(0, detail.find(": "));
        target = target.substr(0, target.find(" after "));
        return std::string(target) + ": " + cause;
    }
    return std::string(curl_library().easy_strerror(code)) + ": " + cause;
}

// What came back for one request, as far as a person needs it to see why there is no reply.
struct Answer {
    long status = 0;
    std::string reason;        // as the server sent it, empty over HTTP/2
    std::string content_type;  // empty when the server named none
    std::string location;      // where a redirect points, resolved against the request's address
    std::string_view body;
};

bool is_redirect(const Answer& answer) { return answer.status >= 300 && answer.status <= 399; }

std::string redirect_explanation(const Answer& answer) {
    std::string text = status_text(answer.status, answer.reason) + ": ";
    if (!answer.location.empty()) text += "the service redirects to " + answer.location + ", and ";
    return text + "redirects are not followed";
}

std::string not_json_explanation(const Answer& answer) {
    if (is_redirect(answer)) return redirect_explanation(answer);
    std::string text = "the service did not answer with JSON (" + status_text(answer.status, answer.reason);
    text += answer.content_type.empty() ? ", no Content-Type" : ", Content-Type: " + answer.content_type;
    if (answer.body.empty()) text += ", empty body";
    return text + ")";
}

// A body that is JSON but holds no reply text: the service's own message says more than the path that
// was missing, when there is one.
std::string missing_reply_explanation(const Answer& answer, const std::string& description) {
    if (is_redirect(answer)) return redirect_explanation(answer);
    ServiceFailure members;
    read_error_members(answer.body, members);
    if (members.error_message.empty()) return description;
    return status_text(answer.status, answer.reason) + ": " + members.error_message;
}

Messages make_message(const char* role, std::string_view content) {
    Messages message = Messages::object();
    message["role"] = role;
    message["content"] = std::string(content);
    return message;
}

const std::string& reply_text(const nlohmann::json& reply) {
    static const char* const missing = "The reply has no text at choices[0].message.content";
    if (!reply.is_object()) throw ReplyError(missing);
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) throw ReplyError(missing);
    const auto& first = (*choices)[0];
    if (!first.is_object()) throw ReplyError(missing);
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) throw ReplyError(missing);
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) throw ReplyError(missing);
    return content->get_ref<const std::string&>();
}

// The JSON reader quotes the offending text in its description, which for a runaway reply can be
// megabytes, and a service's message can be as long: keep the start, which says what went wrong, and
// cut at a character boundary.
std::string shortened(std::string text) {
    constexpr std::size_t MAX_DESCRIPTION = 500;
    if (text.size() <= MAX_DESCRIPTION) return text;
    std::size_t cut = MAX_DESCRIPTION;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
    return text;
}

// Drops the oldest half of the exchanges before the last message (the turn being asked), rounded up so
// that a single exchange goes too; the system message stays. Gives how many were dropped, of how many.
std::pair<std::size_t, std::size_t> drop_oldest_exchanges(Messages& history) {
    const std::size_t first = !history.empty() && history[0].value("role", "") == "system" ? 1 : 0;
    const std::size_t earlier = history.size() > first + 1 ? history.size() - first - 1 : 0;
    const std::size_t exchanges = earlier / 2;
    const std::size_t dropped = (exchanges + 1) / 2;
    const auto begin = history.begin() + static_cast<std::ptrdiff_t>(first);
    history.erase(begin, begin + static_cast<std::ptrdiff_t>(2 * dropped));
    return {dropped, exchanges};
}

// Runs the transfer through the multi handle, so that the wait can be woken from another thread and
// given up at once when the request is cancelled. Gives CURLE_ABORTED_BY_CALLBACK for a cancelled one.
CURLcode perform_interruptibly(CURLM* multi, CURL* curl, char* detail) {
    if (const CURLMcode added = curl_library().multi_add_handle(multi, curl); added != CURLM_OK) {
        std::snprintf(detail, CURL_ERROR_SIZE, "%s", curl_library().multi_strerror(added));
        return CURLE_FAILED_INIT;
    }
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (const CURLMcode performed = curl_library().multi_perform(multi, &running);
            performed != CURLM_OK) {
            std::snprintf(detail, CURL_ERROR_SIZE, "%s", curl_library().multi_strerror(performed));
            code = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (const CURLMsg* message = curl_library().multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == curl) code = message->data.result;
            }
            break;
        }
        if (CancelScope::requested()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // The time-out only bounds one wait: the transfer's own time-out ends the request.
        curl_library().multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Also ends a transfer given up half way, closing its connection.
    curl_library().multi_remove_handle(multi, curl);
    return code;
}

}  // namespace

std::optional<std::string> parse_chat_reply(std::string_view body, std::string* error) {
    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        if (error != nullptr) *error = e.what();
        return std::nullopt;
    }
    return trim_unicode_space(reply_text(reply));
}

ChatSession::ChatSession(std::chrono::milliseconds timeout) : timeout_(timeout) {}

ChatSession::~ChatSession() { close(); }

std::string ChatSession::open_handles() {
    if (closed_) return "The HTTP session is closed";
    if (curl_ != nullptr) return {};
    try {
        const CurlLibrary& curl = curl_library();
        curl_ = curl.easy_init();
        CURLM* multi = curl.multi_init();
        if (curl_ == nullptr || multi == nullptr) {
            if (multi != nullptr) curl.multi_cleanup(multi);
            if (curl_ != nullptr) curl.easy_cleanup(as_curl(curl_));
            curl_ = nullptr;
            return "Cannot set up the HTTP session";
        }
        multi_.store(multi);
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return {};
}

void ChatSession::close() {
    closed_ = true;
    if (CURLM* multi = static_cast<CURLM*>(multi_.exchange(nullptr))) curl_library().multi_cleanup(multi);
    if (curl_ != nullptr) {
        curl_library().easy_cleanup(as_curl(curl_));
        curl_ = nullptr;
    }
}

void ChatSession::interrupt() {
    if (CURLM* multi = static_cast<CURLM*>(multi_.load())) curl_library().multi_wakeup(multi);
}

std::optional<std::string> ChatSession::call_poe_api(const Settings& config, const Messages& messages,
                                                     ServiceFailure* failure) {
    ServiceFailure unused;
    ServiceFailure& result = failure != nullptr ? *failure : unused;
    result = ServiceFailure{};
    auto fail = [&result](std::string description,
                          std::string explanation = {}) -> std::optional<std::string> {
        result.description = shortened(std::move(description));
        result.explanation = explanation.empty() ? result.description : shortened(std::move(explanation));
        std::cout << "An error occurred during the API call: " << result.description << std::endl;
        return std::nullopt;
    };

    CancelScope::throw_if_requested();
    if (std::string unusable = open_handles(); !unusable.empty()) return fail(std::move(unusable));
    CURL* curl = as_curl(curl_);

    // Only an explicit http or https address is used; curl would otherwise guess a scheme.
    const std::string url = setting_text(config, key::LLM_URL);
    if (!starts_with_ignoring_case(url, "http://") && !starts_with_ignoring_case(url, "https://")) {
        return fail(url.empty() ? std::string("Invalid URL: the address is empty")
                                : "Invalid URL: the address does not start with http:// or https://");
    }
    // A line break in the key would end the header early and start a header of the key's choosing.
    const std::string api_key = setting_text(config, key::LLM_API_KEY);
    if (has_control_character(api_key))
        return fail("Invalid API key: it contains a line break or control character");

    std::string body;
    try {
        Messages payload = Messages::object();
        // The bot name goes in as the record holds it; JSON escapes any control character in it.
        payload["model"] = Messages::parse(config.llm_bot_json());
        payload["messages"] = messages;
        body = payload.dump(-1, ' ', true);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());  // text that is not UTF-8 cannot be written as JSON
    }

    curl_slist* raw_headers = nullptr;
    for (const std::string& line : {"Authorization: Bearer " + api_key,
                                    std::string("Content-Type: application/json"), std::string("Expect:")}) {
        curl_slist* grown = curl_library().slist_append(raw_headers, line.c_str());
        if (grown == nullptr) {
            curl_library().slist_free_all(raw_headers);
            return fail("Out of memory while building the request headers");
        }
        raw_headers = grown;
    }
    const SlistPtr headers(raw_headers);

    std::string received;
    Answer answer;
    char detail[CURL_ERROR_SIZE] = {};
    curl_library().easy_setopt(curl, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_library().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_library().easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_library().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_library().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_library().easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    // Some API gateways refuse requests that do not say which program sends them.
    curl_library().easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT.c_str());
    curl_library().easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_library().easy_setopt(curl, CURLOPT_POST, 1L);
    curl_library().easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_library().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_library().easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_to_string);
    curl_library().easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_library().easy_setopt(curl, CURLOPT_HEADERFUNCTION, &read_status_line);
    curl_library().easy_setopt(curl, CURLOPT_HEADERDATA, &answer.reason);
    curl_library().easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);

    const CURLcode code = perform_interruptibly(static_cast<CURLM*>(multi_.load()), curl, detail);
    curl_library().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    long os_errno = 0;
    curl_library().easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    const char* content_type = nullptr;
    if (curl_library().easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
        content_type != nullptr)
        answer.content_type = content_type;
    const char* location = nullptr;
    if (curl_library().easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr)
        answer.location = location;
    answer.body = received;

    // The handle outlives this call: leave it no pointers into locals that are about to go.
    curl_library().easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_library().easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_library().easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_library().easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_library().easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);

    if (code == CURLE_ABORTED_BY_CALLBACK) throw RequestCancelled();
    if (code != CURLE_OK) {
        const std::string description = transfer_error(code, detail);
        if (code == CURLE_COULDNT_CONNECT && os_errno != 0)
            return fail(description, connect_explanation(code, detail, os_errno));
        return fail(description);
    }
    result.status = answer.status;
    if (answer.status >= 400 && answer.status <= 599) {
        read_error_members(received, result);
        std::string explanation = status_text(answer.status, answer.reason);
        if (!result.error_message.empty()) explanation += ": " + result.error_message;
        return fail(
            "HTTP " + std::to_string(answer.status) + (answer.reason.empty() ? "" : " " + answer.reason),
            explanation);
    }

    std::string parse_error;
    std::optional<std::string> reply;
    try {
        reply = parse_chat_reply(received, &parse_error);
    } catch (const ReplyError& missing) {
        throw ReplyError(missing.what(), shortened(missing_reply_explanation(answer, missing.what())));
    }
    if (!reply) return fail(parse_error, not_json_explanation(answer));
    return reply;
}

Messages initial_chat_history() {
    Messages history = Messages::array();
    history.push_back(make_message("system", CHAT_SYSTEM_MESSAGE));
    return history;
}

std::optional<std::string> get_rz7152_intent(ChatSession& session, const Settings& config,
                                             std::string_view user_input, ServiceFailure* failure) {
    Messages messages = Messages::array();
    messages.push_back(make_message("system", INTENT_PROMPT));
    messages.push_back(make_message("user", user_input));
    return session.call_poe_api(config, messages, failure);
}

std::string gpt5_full_chat(ChatSession& session, const Settings& config, std::string_view user_input,
                           Messages& chat_history) {
    chat_history.push_back(make_message("user", user_input));
    // A failed turn leaves no message of its own, so the next turn is sent as if it never happened.
    const auto forget_turn = [&chat_history] { chat_history.erase(chat_history.size() - 1); };

    std::optional<std::string> reply;
    ServiceFailure failure;
    try {
        reply = session.call_poe_api(config, chat_history, &failure);
        if (!reply && failure.is_context_length_exceeded()) {
            // Without this the conversation only grows, and once past the model's window every later
            // turn would be refused until the program restarts.
            const auto [dropped, exchanges] = drop_oldest_exchanges(chat_history);
            if (dropped > 0) {
                std::cout << "[INFO] The conversation no longer fits the model's context: dropped the oldest "
                          << dropped << " of " << exchanges << " exchanges and asking again." << std::endl;
                reply = session.call_poe_api(config, chat_history, &failure);
            }
        }
    } catch (...) {
        forget_turn();
        throw;
    }
    if (!reply) {
        forget_turn();
        throw ServiceError(failure);
    }

    chat_history.push_back(make_message("assistant", *reply));
    std::string line = setting_text(config, key::LLM_BOT) + ": " + *reply;
    std::cout << line << std::endl;
    return line;
}
