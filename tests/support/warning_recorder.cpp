// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/warning_recorder.h"

#include <utility>

WarningRecorder::WarningRecorder()
    : previous_(set_warning_dialog([this](const std::string& title, const std::string& text) {
          warnings_.push_back({title, text});
      })) {}

WarningRecorder::~WarningRecorder() { set_warning_dialog(std::move(previous_)); }
