// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/run_time_library.h"

#include <dlfcn.h>

RunTimeLibrary::RunTimeLibrary(const char* name, std::span<const char* const> files) : name_(name) {
    std::string reasons;
    for (const char* file : files) {
        handle_ = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (handle_) {
            file_ = file;
            return;
        }
        const char* error = ::dlerror();
        reasons += (reasons.empty() ? "" : "; ") + std::string(error ? error : file);
        ++index_;
    }
    throw std::runtime_error(name_ + " is not available: " + reasons);
}

void* RunTimeLibrary::symbol(const char* symbol) const { return ::dlsym(handle_, symbol); }
