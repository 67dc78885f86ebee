// tarnix-relay: the signaling relay. It keeps each session blob under its
// kind ("offer" or "answer") and link ID for a while and hands it out:
//   POST /{kind}/{linkID}  stores the body once (409 when already stored)
//   GET  /{kind}/{linkID}  200 with the blob, 404 until it is stored
//   GET  /link/{linkID}    a page telling a visitor how to receive
//   GET  /healthz          200 "ok" while the store is reachable
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "relay/store.h"
#include "utils/error.h"

namespace tarnix::relay {

struct ServerOptions {
  std::string host = "0.0.0.0";
  int port = 443;  // 0: any free port (see RelayServer::port)
  std::string cert_file;
  std::string key_file;
  bool insecure_http = false;  // plain HTTP, for use behind a TLS proxy
  size_t threads = 16;
  size_t max_body = 64 * 1024;
  size_t max_head = 16 * 1024;
  // From the first byte of a request (or of the TLS handshake) to its end.
  std::chrono::seconds request_timeout{10};
  // For writing each response.
  std::chrono::seconds write_timeout{10};
  // Idle time allowed between two requests of one connection.
  std::chrono::seconds keepalive_timeout{30};
  size_t max_keepalive_requests = 1000;
  size_t max_connections = 4096;
  // Base of the link shown by GET /link/{id}; empty: https://<Host>/link/.
  std::string link_base;
};

// Whether `id` is the text of a ULID: 26 upper-case Crockford base-32
// characters, the first at most '7'.
bool IsLinkId(std::string_view id);

class RelayServer {
 public:
  // Loads the certificate (unless plain HTTP) and binds the listening socket.
  static Result<std::unique_ptr<RelayServer>> Create(const ServerOptions& options,
                                                     std::unique_ptr<Store> store);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // The bound port.
  int port() const;
  // Serves until Stop(); an error when the listener fails.
  Error Serve();
  // Ends Serve(); safe from any thread, and more than once.
  void Stop();

  struct Impl;

 private:
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::relay
