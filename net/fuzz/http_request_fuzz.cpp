// libFuzzer target: the HTTP/1.1 request reader (head, chunked body,
// trailer) over any bytes, arriving in pieces of a size the input chooses.
// It must not throw or crash, must keep what it buffers under the head
// limit plus one read, must refuse only with the statuses the server sends,
// and must keep a body it reads within that body's limit.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "fuzz_support.hpp"
#include "request_reader.hpp"

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace reader = dadid::net::server::reader;
using dadid::fuzz::check;

// Small limits, so that short inputs reach them.
constexpr std::size_t kHeadLimit = 1024;
constexpr std::size_t kBodyLimit = 4096;

bool refusal(int status) { return status == 400 || status == 431 || status == 501; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64 * 17;
  std::string_view input = dadid::fuzz::input_text(data + 1, size - 1);
  const auto feed = [&](beast::flat_buffer& buffer) {
    const std::size_t n = std::min(piece, input.size());
    if (n == 0) return false;
    auto space = buffer.prepare(n);
    std::copy_n(input.data(), n, static_cast<char*>(space.data()));
    buffer.commit(n);
    input.remove_prefix(n);
    return true;
  };

  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> head;
  head.header_limit(kHeadLimit);
  head.body_limit(std::numeric_limits<std::uint64_t>::max());
  reader::HeadStep step;
  while (true) {
    step = reader::parse_head(head, buffer, kHeadLimit);
    if (step.done || step.status != 0) break;
    check(buffer.size() <= kHeadLimit + piece);
    if (!feed(buffer)) return 0;
  }
  if (!step.done) {
    check(refusal(step.status));
    return 0;
  }
  check(step.status == 0 || refusal(step.status));
  check(step.head_bytes <= kHeadLimit);
  const auto target = reader::origin_form(reader::sv(head.get().target()));
  if (target.starts_with("http://") || target.starts_with("HTTP://")) check(false);
  if (step.status != 0 || head.is_done()) return 0;

  // As the server does: a declared length over the limit is refused before
  // a body is kept.
  if (reader::declared_over(head, kBodyLimit)) return 0;
  http::request_parser<http::string_body> body(std::move(head));
  body.body_limit(kBodyLimit);
  while (true) {
    const auto ec = reader::parse_body(body, buffer, step.head_bytes, kHeadLimit);
    if (ec) {
      const int status = reader::body_failure_status(ec);
      check(ec == http::error::body_limit || refusal(status));
      return 0;
    }
    if (body.is_done()) {
      check(body.get().body().size() <= kBodyLimit);
      return 0;
    }
    check(buffer.size() <= kHeadLimit + piece);
    if (!feed(buffer)) return 0;
  }
}
