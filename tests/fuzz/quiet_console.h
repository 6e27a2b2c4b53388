// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <iostream>
#include <streambuf>

// Sends std::cout nowhere while it lives: the code under test logs a line per call, which would drown
// the fuzzer's own report and slow every run down.
class QuietConsole {
public:
    QuietConsole() : previous_(std::cout.rdbuf(&sink_)) {}
    ~QuietConsole() { std::cout.rdbuf(previous_); }
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;

private:
    // A buffer without storage, whose overflow accepts every character.
    class NullBuffer : public std::streambuf {
    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    };

    NullBuffer sink_;
    std::streambuf* previous_;
};
