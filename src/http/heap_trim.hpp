#pragma once
// Gives back to the system the heap that a burst of connections has freed. glibc keeps
// freed memory in its arenas for reuse (a thread per connection spreads it over up to
// eight arenas per core), and after a thousand connections that was some 100 MB that
// an idle server held for good. Trimming walks every arena under its lock, so it waits
// until no connection is open, and runs at most once every few seconds.
#include <cstdint>

namespace wendal::http {

// Held by every connection for as long as it is served. When the last one in the
// process ends, the heap is trimmed a moment later, once the threads that served the
// connections have ended too, unless a connection has opened meanwhile.
class OpenConnection {
public:
    OpenConnection();
    ~OpenConnection();
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
};

// How often the heap has been trimmed so far in this process.
std::uint64_t heapTrims();

}  // namespace wendal::http
