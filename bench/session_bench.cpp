// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP session: N intent requests in a row over HTTPS to a loopback server should take one TCP
// connection and one TLS handshake; the time of a session's first request and of the later ones is
// reported next to a bare libcurl handle's. Counted on
// the server: TCP connections as distinct client ports, handshakes by the TLS context's accept counter.
//
// The program verifies certificates against the system's trust store and has no setting for another;
// so, in a mount namespace of this process alone, the system CA bundle is replaced by a copy that also
// holds the server's self-signed certificate. Before that, the same request must be refused.
//
// usage: session_bench [requests]

#include <curl/curl.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.h"
#include "curl_reference.h"
#include "llm/chat_client.h"
#include "support/loopback_chat_server.h"
#include "support/test_certificate.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* BOT = "bench-bot";
constexpr const char* KEY = "bench-key";
constexpr const char* SENTENCE = "please set the brightness to 70";
constexpr const char* INTENT = "set brightness 70";

std::string to_pem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (bio == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1)
        throw std::runtime_error("bench certificate: PEM_write_bio_X509 failed");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The CA bundle libcurl was built to use when the program sets none.
std::string default_ca_bundle() {
    CURL* curl = curl_easy_init();
    char* path = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CAINFO, &path);
    std::string bundle = path != nullptr ? path : "";
    curl_easy_cleanup(curl);
    if (bundle.empty()) throw std::runtime_error("libcurl has no built-in CA bundle to extend");
    return bundle;
}

// Several sessions, each on a fresh handle, so the first request (connection, handshake and loading the
// trust store) is measured more than once.
constexpr int SESSIONS = 5;

struct SessionFigures {
    std::vector<double> first_ms;
    std::vector<double> later_ms;
    std::vector<std::size_t> connections;
    std::vector<long> handshakes;

    template <typename Request>
    void run(const LoopbackChatServer& server, int requests, Request&& request) {
        const std::size_t earlier_requests = server.requests().size();
        const long earlier_handshakes = server.tls_handshakes();
        for (int i = 0; i < requests; ++i) (i == 0 ? first_ms : later_ms).push_back(request());
        const std::vector<RecordedRequest> recorded = server.requests();
        std::set<int> client_ports;
        for (std::size_t i = earlier_requests; i < recorded.size(); ++i)
            client_ports.insert(recorded[i].remote_port);
        connections.push_back(client_ports.size());
        handshakes.push_back(server.tls_handshakes() - earlier_handshakes);
    }
};

template <typename Count>
bool all_one(const std::vector<Count>& counts) {
    return std::all_of(counts.begin(), counts.end(), [](Count count) { return count == 1; });
}

template <typename Count>
std::string list(const std::vector<Count>& counts) {
    std::string text;
    for (const Count count : counts) {
        if (!text.empty()) text += ' ';
        text += std::to_string(count);
    }
    return text;
}

}  // namespace

int main(int argc, char* argv[]) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 20;
    try {
        // First, while this is the only thread: the namespace belongs to the thread that makes it.
        enter_private_mount_namespace();

        const TestCertificate certificate = make_test_certificate();
        const std::string system_bundle = default_ca_bundle();
        const fs::path work_dir =
            fs::temp_directory_path() / ("aitl-session-bench-" + std::to_string(getpid()));
        fs::create_directories(work_dir);
        const fs::path bundle = work_dir / "ca-certificates.crt";
        {
            std::ifstream system_file(system_bundle);
            std::ostringstream contents;
            contents << system_file.rdbuf();
            std::ofstream bundle_file(bundle);
            bundle_file << contents.str() << '\n' << to_pem(certificate.cert.get());
        }

        LoopbackChatServer server(certificate.cert.get(), certificate.key.get());
        server.reply_with_content(INTENT);
        Settings config = DEFAULTS;
        config.set_llm_url(server.url());
        config.set_llm_api_key(KEY);
        config.set_llm_bot(BOT);

        // Verification is on: with the system's trust store as it is, the program refuses the server.
        ServiceFailure refusal;
        bool refused = false;
        {
            ChatSession untrusting;
            try {
                get_rz7152_intent(untrusting, service_config_of(config), SENTENCE);
            } catch (const ServiceError& e) {
                refused = true;
                refusal = e.failure();
            }
        }
        bind_mount(bundle.string(), system_bundle);

        const std::string body = intent_request_body(BOT, SENTENCE);
        SessionFigures program;
        SessionFigures bare;
        for (int i = 0; i < SESSIONS; ++i) {
            ChatSession session;
            program.run(server, requests, [&] {
                const Clock::time_point start = Clock::now();
                const std::string intent = get_rz7152_intent(session, service_config_of(config), SENTENCE);
                const Clock::time_point end = Clock::now();
                if (intent != INTENT) throw std::runtime_error("the program's HTTPS request failed");
                return std::chrono::duration<double, std::milli>(end - start).count();
            });
            session.close();
            CurlReference reference(server.url(), KEY);
            bare.run(server, requests, [&] { return reference.post(body); });
        }

        const std::string n =
            std::to_string(requests) + " requests, in each of " + std::to_string(SESSIONS) + " sessions";
        print_row("3. HTTPS: untrusted certificate refused", refused ? "refused" : "ACCEPTED", "-", "-",
                  "refused", met_text(refused));
        print_row("3. HTTPS: TCP connections for " + n, list(program.connections),
                  "bare libcurl " + list(bare.connections), "-", "1", met_text(all_one(program.connections)));
        print_row("3. HTTPS: TLS handshakes for " + n, list(program.handshakes),
                  "bare libcurl " + list(bare.handshakes), "-", "1", met_text(all_one(program.handshakes)));
        const double first = median(program.first_ms);
        const double bare_first = median(bare.first_ms);
        const double later = median(program.later_ms);
        const double bare_later = median(bare.later_ms);
        print_row("3. HTTPS: first request of a session (median)", format_ms(first),
                  "bare libcurl " + format_ms(bare_first), format_number(first / bare_first, 2) + "x",
                  "report", "-");
        print_row("3. HTTPS: later requests (median)", format_ms(later),
                  "bare libcurl " + format_ms(bare_later), format_number(later / bare_later, 2) + "x",
                  "report", "-");
        std::cerr << "session_bench: refusal was: " << refusal.description << "\n";
        fs::remove_all(work_dir);
    } catch (const std::exception& failure) {
        std::cerr << "session_bench: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
