// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Where a chat-completions answer keeps its text: "message" in a whole reply, "delta" in an event of a
// streamed one (choices[0].{member}.content).
enum class ReplyMember { message, delta };

// The reply text of the start of a chat-completions JSON text, which may end anywhere: the whole text
// when its string is complete, as much of it as the start holds when it ends inside the string (less a
// character or escape cut in two), empty text when it ends just before the string. Nothing when the
// start holds no such text (it is not such JSON, or the text is not a string). Reads without building
// the document, so a runaway answer costs no more than its bytes.
std::optional<std::string> partial_reply_text(std::string_view json_start, ReplyMember member);

// The longest start of `text` of at most `limit` bytes that does not cut a UTF-8 character in two.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

// A byte count as a person reads it: "1 MiB", "1.5 MiB", "512 KiB", "1000 bytes".
std::string byte_count_text(std::size_t bytes);
