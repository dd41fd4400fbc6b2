#pragma once
// Telling when a client has gone away without reading from its socket.
#include "base/unique_fd.hpp"

namespace wendal::http {

// A descriptor that becomes readable once the peer of socket has closed or reset its side
// of the connection, and not before: the socket itself is readable whenever bytes wait in
// it (a body not read yet, a pipelined request). Empty when it cannot be made.
UniqueFd watchForHangup(int socket);

}  // namespace wendal::http
