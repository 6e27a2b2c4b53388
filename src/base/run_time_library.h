// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>

// A shared library opened with dlopen when first needed, not linked: the program starts without it, and says
// why an action cannot be made when the system lacks it. It stays loaded for the rest of the process, as the
// libraries loaded so keep state (handles, threads) that outlives any one user of them.
class RunTimeLibrary {
public:
    // Opens the first of `files` that loads, in order. When none does, throws "<name> is not available: "
    // followed by the loader's reason for each file, joined by "; ".
    RunTimeLibrary(const char* name, std::span<const char* const> files);
    RunTimeLibrary(const char* name, const char* file) : RunTimeLibrary(name, std::span(&file, 1)) {}

    // Which of the files was opened: its place in the list, and its name.
    std::size_t index() const { return index_; }
    const std::string& file() const { return file_; }

    // The address of `symbol`, or null when the library lacks it.
    void* symbol(const char* symbol) const;

    // Looks `symbol` up into a function pointer of the matching type; throws "<name> lacks <symbol>." when
    // the library lacks it.
    template <typename Function>
    void resolve(const char* symbol, Function& function) const {
        function = reinterpret_cast<Function>(this->symbol(symbol));
        if (!function) throw std::runtime_error(name_ + " lacks " + symbol + ".");
    }

private:
    std::string name_;
    void* handle_ = nullptr;
    std::size_t index_ = 0;
    std::string file_;
};
