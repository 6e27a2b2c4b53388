// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "llm/event_stream.h"

// Feeds `bytes` to `events` cut at the offsets `cuts` (ascending), as a connection may hand them over,
// then ends the stream; gives the state it ended in.
inline ReplyEventStream::State feed_in_pieces(ReplyEventStream& events, std::string_view bytes,
                                              const std::vector<std::size_t>& cuts,
                                              const ReplyEventStream::TextSink& on_text) {
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        events.feed(bytes.substr(from, cut - from), on_text);
        from = cut;
    }
    events.feed(bytes.substr(from), on_text);
    return events.finish(on_text);
}
