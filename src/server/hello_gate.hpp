// The hello handshake of one connection: until its client has sent hello, every other
// request is refused with helloRequired "send hello first" and not executed. hello may come
// again at any time, and is answered again.
#pragma once

#include <optional>
#include <string>

#include "server/method_table.hpp"

namespace qvrn {

class HelloGate {
 public:
  // nullopt when `request` passes the gate, otherwise the refusal's response line. A hello
  // always passes, opens the gate and is logged as "hello from {client} {clientVersion}",
  // both without control characters.
  std::optional<std::string> refusal(const IncomingRequest& request);

 private:
  bool open_ = false;
};

}  // namespace qvrn
