// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

// Looks `name` up in `library`, opened with dlopen, into a function pointer of the matching type;
// throws when the library lacks it. For the libraries the program loads only when first needed.
template <typename Function>
void resolve_symbol(void* library, const char* library_name, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (!function) throw std::runtime_error(std::string(library_name) + " lacks " + name + ".");
}
