/*
 * Serialises an event before sending, so the channel receives finished text.
 */
#include "protocol/event_sink.hpp"

#include "protocol/envelope.hpp"

namespace qvrn {

void EventSink::emit(std::string_view name, nlohmann::json data) const {
  channel_->send(event_line(name, std::move(data)));
}

}  // namespace qvrn
