// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

// A bare libcurl client making the request the program makes (POST of a JSON body with a bearer key)
// on a handle of its own that lives for the whole run: the reference for what the loopback service
// and the transport cost, measured in the same run as the program.
class CurlReference {
public:
    CurlReference(std::string url, const std::string& key);
    ~CurlReference();
    CurlReference(const CurlReference&) = delete;
    CurlReference& operator=(const CurlReference&) = delete;

    // Posts `body` and returns the elapsed time in milliseconds. Throws std::runtime_error when the
    // transfer fails or the status is not 200.
    double post(const std::string& body);

private:
    std::string url_;
    void* curl_ = nullptr;     // CURL*
    void* headers_ = nullptr;  // curl_slist*
    std::string received_;
};

// The body of an intent request for `sentence`, as the program builds it.
std::string intent_request_body(const std::string& bot, const std::string& sentence);
