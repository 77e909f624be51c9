#pragma once

// The HTTP/1.1 request reader's steps on what is buffered, apart from the
// socket: the server drives them as bytes arrive, the fuzz target drives
// them over arbitrary input. Nothing here throws: the parser's exceptions
// (a field Beast cannot hold) come back as errors.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dadid::net::server::reader {

namespace beast = boost::beast;
namespace http = boost::beast::http;

inline std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What a server must refuse though the parser lets it through: folded
// lines, a Host other than exactly one, a transfer coding other than
// chunked. 0 when the head is fine, else the status to answer.
template <class Message>
int head_conformance(const Message& msg, std::string_view raw) {
  for (std::size_t at = raw.find('\n'); at != std::string_view::npos && at + 1 < raw.size();
       at = raw.find('\n', at + 1)) {
    if (raw[at + 1] == ' ' || raw[at + 1] == '\t') return 400;
  }
  std::size_t hosts = 0;
  bool unknown_coding = false;
  for (const auto& f : msg) {
    if (iequals(sv(f.name_string()), "host")) ++hosts;
    if (!iequals(sv(f.name_string()), "transfer-encoding")) continue;
    std::string_view list = sv(f.value());
    while (!list.empty()) {
      const auto comma = list.find(',');
      auto token = list.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty() && !iequals(token, "chunked")) unknown_coding = true;
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
  }
  // HTTP/1.0 may leave Host out; nobody may send two.
  if ((msg.version() >= 11 && hosts != 1) || hosts > 1) return 400;
  if (unknown_coding) return 501;
  return 0;
}

// "http://host:port/a?b" -> "/a?b"; any other target stays as it is.
inline std::string origin_form(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::string(target);
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::string(target);
  const auto scheme = target.substr(0, scheme_end);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return std::string(target);
  const auto rest = target.substr(scheme_end + 3);
  const auto path_at = rest.find_first_of("/?");
  if (path_at == std::string_view::npos) return "/";
  if (rest[path_at] == '?') return "/" + std::string(rest.substr(path_at));
  return std::string(rest.substr(path_at));
}

// Whether unparsed chunked input is past the last chunk's size line (in the
// trailer).
inline bool in_trailer(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  std::size_t zeros = 0;
  while (zeros < pending.size() && pending[zeros] == '0') ++zeros;
  if (zeros == 0 || pending.find('\n') == std::string_view::npos) return false;
  const char after = zeros < pending.size() ? pending[zeros] : '\r';
  return after == '\r' || after == ';' || after == ' ' || after == '\t';
}

struct HeadStep {
  bool done = false;          // the head is complete (and consumed)
  int status = 0;             // when set, refuse with it and close
  std::size_t head_bytes = 0;  // once done
};

// Parses the head from what `buffer` holds; on success consumes it. A head
// past `max_head_bytes` is refused with 431.
template <class Parser>
HeadStep parse_head(Parser& parser, beast::flat_buffer& buffer, std::size_t max_head_bytes) {
  HeadStep step;
  if (buffer.size() == 0) return step;
  beast::error_code ec;
  std::size_t used = 0;
  try {
    used = parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  } catch (const std::exception&) {
    ec = http::error::bad_value;
  }
  if (ec == http::error::need_more) return step;
  if (ec) {
    step.status = ec == http::error::header_limit ? 431 : 400;
    return step;
  }
  if (!parser.is_header_done()) return step;
  // Beast bounds the start line and the fields each by the limit, not
  // together.
  if (used > max_head_bytes) {
    step.status = 431;
    return step;
  }
  const std::string_view raw(static_cast<const char*>(buffer.data().data()), used);
  step.done = true;
  step.status = head_conformance(parser.get(), raw);
  step.head_bytes = used;
  buffer.consume(used);
  return step;
}

// Whether the head declares a body longer than `limit`. Heads are parsed
// with no body limit, so this is checked before a body parser that keeps
// what it reads takes over: Beast checks the limit only at the end of the
// head, and a string body reserves the declared length up front.
template <class Parser>
bool declared_over(const Parser& head, std::uint64_t limit) {
  const auto length = head.content_length();
  return length && *length > limit;
}

// Parses body bytes from `buffer`. An error, or none with `parser.is_done()`
// once the body is complete; otherwise more input is needed. The unparsed
// rest (a chunk-size line, the trailer) shares `max_head_bytes` with the
// head: past it the error is header_limit in the trailer, bad_chunk before.
template <class Parser>
beast::error_code parse_body(Parser& parser, beast::flat_buffer& buffer, std::size_t head_bytes,
                             std::size_t max_head_bytes) {
  beast::error_code ec;
  try {
    while (buffer.size() > 0 && !parser.is_done()) {
      const auto used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  } catch (const std::exception&) {
    ec = http::error::bad_value;
  }
  if (ec || parser.is_done()) return ec;
  const std::size_t left = max_head_bytes > head_bytes ? max_head_bytes - head_bytes : 0;
  if (buffer.size() > left) {
    const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
    return in_trailer(pending) ? http::error::header_limit : http::error::bad_chunk;
  }
  return {};
}

// The answer to a body that failed: 431 past the trailer limit, 400 for
// other input the parser refused, 0 (just close) when the connection broke.
inline int body_failure_status(beast::error_code ec) {
  if (ec.category() != http::make_error_code(http::error::bad_chunk).category()) return 0;
  return ec == http::error::header_limit ? 431 : 400;
}

}  // namespace dadid::net::server::reader
