// The connections, bounded in front of cpp-httplib's request handling: how many are open in
// all and per client, how long a request's head and body may take, and a stop that closes
// every open connection at once. http.cpp builds its routes on a GuardedServer.
#pragma once

#include <httplib.h>

// One pool thread per connection that may be open, plus a few that answer the ones refused.
constexpr int MAX_CONNECTIONS = 128;
constexpr int MAX_PER_CLIENT = 32;
constexpr int HEAD_DEADLINE_S = 10;  // from the first byte of a request to the end of its headers
constexpr int IO_TIMEOUT_S = 5;      // the longest wait for the next bytes of a body, or for a client to read
constexpr int KEEP_ALIVE_S = 5;      // an idle connection between requests
constexpr int KEEP_ALIVE_REQUESTS = 100;
constexpr int LISTEN_BACKLOG = 128;
// After its first BODY_GRACE_S, a body must have come at BODY_MIN_RATE bytes a second on average.
constexpr int BODY_GRACE_S = 10;
constexpr double BODY_MIN_RATE = 16 * 1024;

class GuardedServer : public httplib::Server {
  public:
    GuardedServer();
    // After bind_to_port: lets the kernel hold a burst of new connections until they are
    // accepted (cpp-httplib asks for 5, and drops the rest's first attempt for a second).
    void widen_backlog();
    // Stops listening and closes every open connection (blocked reads and writes end at once).
    void stop_all();
    // The request being answered on this thread closes its connection afterwards (a body that
    // was refused unread must not be taken for the next request).
    static void close_after_this();

  private:
    bool process_and_close_socket(socket_t sock) override;
};
