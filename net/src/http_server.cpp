// The request and answer types of the public header: what both programs'
// handlers and the HTTP/2 connection (which shares them) use. The HTTP/1.1
// transport itself is in server_acceptor.cpp (the listener and its threads)
// and connection*.cpp (one client connection, part by part).

#include "dadid_net/http_server.hpp"

#include "request_reader.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <utility>

namespace dadid::net::server {

namespace {

// Names compare without regard to ASCII case, and the first of several equal fields wins. The
// pointer refers into the given vector, so it lasts only until that changes; null means absent.
const std::string* message_find_field(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (reader::iequals(f.name, name)) return &f.value;
  }
  return nullptr;
}

int percent_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes in one pass and never rescans its output: "%2541" becomes "%41", not "A". A '%' without
// two hex digits after it stays as it is, and '+' is not turned into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = percent_hex_value(text[i + 1]);
      const int lo = percent_hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

const std::string* Request::header(std::string_view name) const { return message_find_field(headers, name); }

const std::string* Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

const std::string* Response::header(std::string_view name) const { return message_find_field(headers, name); }

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

Response Response::abandon() {
  Response r;
  r.status = 0;
  r.abandoned = true;
  return r;
}

Response Response::later(std::function<void(Responder)> start) {
  Response r;
  r.later_start = std::move(start);
  return r;
}

// Shared by the copies of one Responder. When the last copy goes without having answered, the
// destructor sends a 500, so whoever waits still gets an answer.
struct Responder::State {
  std::function<void(Response)> send;
  std::atomic<bool> sent{false};
  ~State() {
    if (!sent.load()) send(Response::empty(500));
  }
};

Responder::Responder(std::function<void(Response)> send) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

void Responder::operator()(Response r) const {
  // The atomic exchange lets exactly one call through, even from several threads; later answers
  // are dropped.
  if (state_->sent.exchange(true)) return;
  state_->send(std::move(r));
}

// Turns a deferred answer into a plain one by blocking the calling thread until a Responder is
// called or its last copy is dropped.
Response await_answer(Response r) {
  if (!r.later_start) return r;
  auto start = std::move(r.later_start);
  std::promise<Response> answer;
  auto future = answer.get_future();
  // std::function needs a copyable target and a promise can only be moved, hence the shared
  // pointer. It also keeps the promise alive for a Responder that outlives this call.
  auto slot = std::make_shared<std::promise<Response>>(std::move(answer));
  try {
    start(Responder([slot](Response got) { slot->set_value(std::move(got)); }));
  } catch (const std::exception&) {
    return Response::empty(500);
  }
  return future.get();
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::shared_ptr<const std::string> body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  // A null pointer becomes an empty string, so shared_body is set either way.
  r.shared_body = body ? std::move(body) : std::make_shared<const std::string>();
  return r;
}

// Moves the body into shared storage, so that copying the answer need not copy the text. Answers
// whose body comes from elsewhere, or that have none to send, are left alone.
void Response::share_body() {
  if (shared_body || stream || source || later_start || abandoned) return;
  shared_body = std::make_shared<const std::string>(std::move(body));
  body = std::string();
}

}  // namespace dadid::net::server
