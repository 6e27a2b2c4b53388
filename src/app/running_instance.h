// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>

// The program's window running in this session, as another start of the program reaches it over D-Bus.
class RunningInstance {
public:
    // What the running window answered to a sentence.
    struct Answer {
        bool ok = false;
        std::string text;
        // The call itself failed: the D-Bus error's name and message; `text` is then empty.
        QString error_name;
        std::string error;
        // For a tool call: what it did, as a JSON object's text.
        std::string results;
    };

    // The instance holding the program's name on the session bus, or nothing when none runs (or there is no
    // session bus to ask).
    static std::optional<RunningInstance> find();
    // Whether the session bus can start the program when none runs: its service file is installed where
    // the bus looks.
    static bool activatable();
    // Has the session bus start the program (as its service file says) and waits until it holds its name;
    // nothing when the bus could not start it, `why` then saying why.
    static std::optional<RunningInstance> start(std::string& why);

    // The settings file it reads and writes; empty when it does not say.
    QString settings_file() const;
    // Raises its window, handing over this start's activation token, if the desktop gave one.
    bool activate() const;
    // Has it carry out the sentence, and waits for the request to end.
    Answer submit(const std::string& sentence, const QString& command_type) const;
    // Has it run the saved scene, and waits for the request to end.
    Answer run_scene(const std::string& name) const;
    // Has it call the tool function with `arguments` (a JSON object's text, or empty), without waiting:
    // `done` gets the answer from this thread's event loop once the request has ended.
    void call_tool(const std::string& function, const std::string& arguments,
                   std::function<void(Answer)> done) const;

private:
    RunningInstance() = default;
};

// Whether two settings file paths name the same file (or would, once created).
bool same_settings_file(const QString& one, const QString& other);
