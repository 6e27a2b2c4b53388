// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <dlfcn.h>

#include <string>

// libcurl's own words for a failed connection, as the installed version puts them: curl 7 says "Couldn't
// connect to server", curl 8 "Could not connect to server". The program passes them on as they are.
inline std::string curl_could_not_connect() {
    constexpr int COULDNT_CONNECT = 7;  // CURLE_COULDNT_CONNECT
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) return "libcurl.so.4 is missing";
    const auto strerror = reinterpret_cast<const char* (*)(int)>(::dlsym(library, "curl_easy_strerror"));
    return strerror ? strerror(COULDNT_CONNECT) : "libcurl lacks curl_easy_strerror";
}
