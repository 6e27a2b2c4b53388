// SPDX-License-Identifier: GPL-3.0-or-later
#include "llm/cleartext_warning.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct UrlCase {
    const char* url;
    bool in_clear;
    const char* host;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class CleartextTest : public testing::TestWithParam<UrlCase> {};

TEST_P(CleartextTest, TellsWhetherTheKeyLeavesUnencrypted) {
    const UrlCase& c = GetParam();
    EXPECT_EQ(sends_key_in_clear(c.url), c.in_clear);
    EXPECT_EQ(url_host(c.url), c.host);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, CleartextTest,
    testing::Values(UrlCase{"http://api.example.com/v1/chat/completions", true, "api.example.com"},
                    UrlCase{"HTTP://Api.Example.COM:8080/v1", true, "Api.Example.COM"},
                    UrlCase{"http://10.0.0.5/v1", true, "10.0.0.5"},
                    UrlCase{"http://192.168.1.2:8080", true, "192.168.1.2"},
                    UrlCase{"http://128.0.0.1/", true, "128.0.0.1"}, UrlCase{"http://[::2]:80/", true, "::2"},
                    UrlCase{"http://localhost.example.com/", true, "localhost.example.com"},
                    // The part before "@" is user information, not the host.
                    UrlCase{"http://127.0.0.1@api.example.com/", true, "api.example.com"},
                    UrlCase{"http://1.2.3.4?q=1", true, "1.2.3.4"},
                    UrlCase{"https://api.example.com/v1/chat/completions", false, "api.example.com"},
                    UrlCase{"HTTPS://10.0.0.5/", false, "10.0.0.5"},
                    UrlCase{"http://127.0.0.1:8080/v1/chat/completions", false, "127.0.0.1"},
                    UrlCase{"http://127.255.1.2/", false, "127.255.1.2"},
                    UrlCase{"http://127.1/", false, "127.1"},
                    UrlCase{"http://localhost:11434/v1", false, "localhost"},
                    UrlCase{"http://LocalHost./v1", false, "LocalHost."},
                    UrlCase{"http://[::1]:8080/v1", false, "::1"},
                    UrlCase{"http://[::ffff:127.0.0.1]/", false, "::ffff:127.0.0.1"},
                    UrlCase{"http://user:secret@localhost/", false, "localhost"},
                    UrlCase{"ftp://api.example.com/", false, ""}, UrlCase{"", false, ""}),
    [](const testing::TestParamInfo<UrlCase>& info) { return "case" + std::to_string(info.index); });

TEST(CleartextWarning, SaysSoOncePerRunOnTheConsoleAndInTheResponseBox) {
    std::ostringstream console;
    EXPECT_EQ(warn_once_about_cleartext("https://api.example.com/v1", console), std::nullopt);
    EXPECT_EQ(warn_once_about_cleartext("http://localhost:8080/v1", console), std::nullopt);
    EXPECT_EQ(console.str(), "") << "nothing to say for an encrypted or a local address";

    EXPECT_EQ(warn_once_about_cleartext("http://api.example.com/v1", console),
              "Warning: the API key is sent unencrypted to api.example.com (an http:// address); "
              "use https:// to protect it.");
    EXPECT_EQ(console.str(),
              "[WARN] The API key is sent unencrypted to api.example.com: LLM_URL is an http:// address on "
              "another host, not https://.\n");

    EXPECT_EQ(warn_once_about_cleartext("http://api.example.com/v1", console), std::nullopt);
    EXPECT_EQ(warn_once_about_cleartext("http://other.example.com/v1", console), std::nullopt);
    EXPECT_EQ(console.str().find('\n'), console.str().size() - 1) << "one line per run";
}

}  // namespace
