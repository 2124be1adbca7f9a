// Binds a cpp-httplib server (plain or TLS) to 127.0.0.1 with a full listen backlog. The
// library listens with a backlog of 5, so on a busy machine a burst of connections (a run of
// concurrent model requests) overflows the accept queue before its accept loop runs, and the
// kernel drops or resets some of them: a failure of the test machine, not of the client.
#pragma once

#include <httplib.h>

#include <sys/socket.h>

#include <memory>

namespace test_support {

// The bound port (`port`, or a free one when 0), or -1 when it cannot be bound.
template <class Server>
int bind_loopback(Server& server, int port = 0) {
  auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
  server.set_socket_options([listening](socket_t sock) {
    httplib::default_socket_options(sock);
    *listening = sock;
  });
  const int bound = port ? (server.bind_to_port("127.0.0.1", port) ? port : -1)
                         : server.bind_to_any_port("127.0.0.1");
  // Listening again on a listening socket only changes its backlog.
  if (bound > 0 && *listening != INVALID_SOCKET) ::listen(*listening, SOMAXCONN);
  return bound;
}

}  // namespace test_support
