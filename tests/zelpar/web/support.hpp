// Test support for the web tools: loopback servers, a gzip encoder for hand-made replies, and
// running a coroutine to its end on a fresh loop.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/loopback.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace web_test {

namespace rt = platform::runtime;
using platform::Async;
using test_support::Loopback;
using test_support::RawServer;

inline std::string gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Answers `body` with its Content-Length. Unlike set_content, a provider of known length is
// never compressed by cpp-httplib (curl offers gzip), so the declared length is the body's own.
inline void serve_fixed(httplib::Response& res, std::string body, const std::string& type) {
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(shared->size(), type.c_str(),
                           [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(shared->data() + offset, std::min<std::size_t>(length, 65536));
                           });
}

// A hand-made HTTP/1.1 reply that closes the connection after `body`.
inline std::string raw_reply(const std::string& head_lines, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + head_lines + "Connection: close\r\n\r\n" + body;
}

}  // namespace web_test
