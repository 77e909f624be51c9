#pragma once

// The bytes of an answer as they go on the wire: a head built from a
// `Response`, serialized apart from its body (so the body can go out from
// where it is, or the head wait to go out with a stream's first chunk), and
// the chunked framing of a streamed body. Shared by the plain answer writer
// and both stream writers, which must frame alike.

#include "dadid_net/http_server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace dadid::net::server::wire {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Ends a chunked body.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The status and the headers of `r`; the caller sets the framing.
template <class Msg>
void fill_head(Msg& msg, const Response& r) {
  msg.result(static_cast<unsigned>(r.status));
  for (const auto& f : r.headers) msg.insert(f.name, f.value);
}

// The serialized head of an answer, as the serializer sends it.
template <class Body>
std::string head_bytes(http::response<Body>& msg) {
  http::response_serializer<Body> sr(msg);
  sr.split(true);
  std::string out;
  beast::error_code ec;
  while (!sr.is_header_done()) {
    std::size_t taken = 0;
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
    });
    if (ec) throw beast::system_error(ec);
    sr.consume(taken);
  }
  return out;
}

// Appends `chunk` framed as one chunk; the caller keeps empty chunks out
// (one would end the body).
inline void append_chunk(std::string& out, std::string_view chunk) {
  char size[20];
  const int len = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  out.reserve(out.size() + static_cast<std::size_t>(len) + chunk.size() + 2);
  out.append(size, static_cast<std::size_t>(len));
  out.append(chunk);
  out.append("\r\n");
}

}  // namespace dadid::net::server::wire
