#pragma once

// The body types a request's body is parsed into besides a plain string,
// each for a way a `Service` may admit it. They are Beast body types so the
// parser's own framing (content-length, chunked, trailers) decides where the
// body ends; only what is kept differs.
//
// Named, not file-local: the connection holds parsers of them, and the
// connection's type is named by the public header (GCC's
// -Wsubobject-linkage).

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace dadid::net::server::connection_parts {

// A body that takes whatever arrives and keeps none of it: bodies sent to
// routes that read none are drained without buffering.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

// A body kept up to a limit: past it the rest is drained unkept and the
// body counts as none.
struct CappedBody {
  struct value_type {
    std::string text;
    std::uint64_t limit = 0;
    bool over = false;
  };
  struct reader {
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (length && *length > body_.limit) body_.over = true;
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      const std::size_t n = boost::asio::buffer_size(buffers);
      if (!body_.over && body_.text.size() + n > body_.limit) {
        body_.over = true;
        std::string().swap(body_.text);
      }
      if (!body_.over) {
        const auto at = body_.text.size();
        body_.text.resize(at + n);
        boost::asio::buffer_copy(boost::asio::buffer(body_.text.data() + at, n), buffers);
      }
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace dadid::net::server::connection_parts
