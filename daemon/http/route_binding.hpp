#pragma once

// How a row of the route table binds its handler. The row names the
// handler, and the handler's parameters name the records it takes; the
// frame decodes each of them once, before the handler runs, and turns what
// the handler gives into the response.
//
// A feature's logic lives in its own folder as feature functions; the row
// binds one together with the error form its route answers in:
//
//   feature<f, form>()                 Result<A> f(const D&, const Request&)
//   feature_without_deps<f, form>()    Result<A> f(const Request&): a feature
//                                      that uses no handle
//   feature_query<read, f, form>()     Result<A> f(const D&, const Request&, const Query&)
//   feature_query_raw_body<read, f, form>()
//                                      as feature_query; bytes in req.body
//   feature_body<f, form>()            Result<A> f(const D&, const Request&, Body&)
//   feature_query_body<read, f, form>()
//                                      Result<A> f(const D&, const Request&, const Query&, Body&)
//   feature_body<f, form, status>()    as feature_body, answered `status` (a
//                                      run that starts and answers 202)
//   feature_later<f, form>()           Result<LaterAnswer> f(const D&, const Request&, Body&),
//                                      run on the network thread: `f` must
//                                      not wait; it hands its work on, and
//                                      the answer goes out when the work
//                                      gives it (daemon/base/later_answer.hpp):
//                                      200 with its JSON text, its error in
//                                      `form`, or 500 with no body for none
//   feature_optional_body<f, form>()   Result<A> f(const D&, const Request&, std::optional<Body>&):
//                                      a body that is not JSON, or does not
//                                      fit, counts as none
//   kept_feature<f, form, key>()       as feature, its answer kept between
//                                      writes to the ledger (kept_answers.hpp)
//                                      under std::optional<std::string>
//                                      key(const AppState&, const Request&);
//                                      no key reads afresh
//   kept_feature_query<read, f, form, key>()
//                                      as feature_query, kept likewise under
//                                      key(const AppState&, const Request&, const Query&)
//
// A kept answer is looked for before a history read's permit is taken (it
// reads nothing, so it waits in no line), and so is a read of the same key
// already under way since the last write: its callers wait for that read
// without holding a permit that another route's read could run under.
//
// `D` is the feature's record of the handles it uses (the ledger pool, the
// clock, its stores), none of them null: the server builds them once from
// its state (`Deps`, deps.hpp), and the frame passes the one `f` names. A
// test that wants a failing store passes a failing one, never a null. `A`
// is an answer record: the frame writes it with the record writer, 200
// application/json; a WrittenJson (daemon/base/written_json.hpp) is sent as
// the feature wrote it, a StatusJson with its own status too; an empty std::optional<A> is 204 with no body. A DaemonError becomes the answer of `form`, the row's
// error-form column (ErrorForm, error_answers.hpp), so every route keeps its
// own status and body bytes. The same functions serve any other front end
// that wants the feature.
//
// One earlier form binds an HTTP handler that gives an `Answer`
// (error_answers.hpp) and writes its own response: the event stream, which
// answers by holding the connection open.
//
//   plain<h>()                 Answer h(const AppState&, Request&)
//
// `read` is std::expected<Query, std::string> read(std::string_view query):
// its error is answered 400 "Failed to deserialize query string: {error}"
// before the body is read. A Body is any record with a JSON codec; it is
// read in one pass, and a body that does not fit is answered as the frame
// always has: 400 "Failed to parse the request body as JSON: ..." when it is
// not JSON text (trailing characters included), else 422 "Failed to
// deserialize the JSON body into the target type: ...".

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dadid_json/codec.hpp"
#include "dadid_json/reader.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/later_answer.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/http/deps.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/kept_answers.hpp"
#include "daemon/http/route_table.hpp"

namespace dadid::daemon::http {

// The syntax fault of a JSON text as the decoder describes it, or nullopt.
std::optional<std::string> json_syntax_error(std::string_view body);

// The body's record, or the answer that refuses it (see above).
template <class Body>
std::expected<Body, Response> read_json_body(std::string_view body) {
  try {
    // The common case in one pass: the record read whole, then only white
    // space. A read that takes the value has checked its syntax on the way.
    ::dadid::json::Reader reader(body, ::dadid::json::Reader::Mode::kText);
    Body out{};
    if (::dadid::json::Codec<Body>::read(reader, out)) {
      const auto rest = body.substr(reader.offset());
      if (rest.find_first_not_of(" \t\n\r") == std::string_view::npos) return out;
    }
  } catch (const std::exception&) {
    // Worded below, as the checks word it.
  }
  // A refusal: the syntax of the whole text first, then the record, each
  // with its own description.
  if (auto syntax = json_syntax_error(body)) {
    return std::unexpected(Response::text(400, "Failed to parse the request body as JSON: " + *syntax));
  }
  auto read = ::dadid::json::read_body<Body>(body);
  if (!read) {
    return std::unexpected(
        Response::text(422, "Failed to deserialize the JSON body into the target type: " + read.error().text()));
  }
  return std::move(*read);
}

namespace route_detail {

struct NoQuery {};
struct NoBody {};

template <class F>
struct QueryOf {
  using type = NoQuery;
};
template <class Q>
struct QueryOf<std::expected<Q, std::string> (*)(std::string_view)> {
  using type = Q;
};

// The record after the request (and the query, when the route takes one).
template <bool kQuery, class F>
struct BodyOf {
  using type = NoBody;
};
template <class A, class D, class B>
struct BodyOf<false, Result<A> (*)(const D&, const Request&, B&)> {
  using type = B;
};
template <class A, class D, class Q, class B>
struct BodyOf<true, Result<A> (*)(const D&, const Request&, const Q&, B&)> {
  using type = B;
};

// A feature function, and the record of handles it takes.
template <class F>
struct FeatureOf {
  static constexpr bool value = false;
  using Deps = void;
};
template <class A, class D, class... Args>
struct FeatureOf<Result<A> (*)(const D&, const Request&, Args...)> {
  static constexpr bool value = true;
  using Deps = D;
  using Answer = A;
};

// An optional JSON body the route may read: a JSON content type and JSON text.
bool readable_optional_json(const Request& req);

// The response of a feature function's result: its answer record written,
// or its error in the route's form.
template <class A>
struct IsOptionalAnswer : std::false_type {};
template <class A>
struct IsOptionalAnswer<std::optional<A>> : std::true_type {};

template <ErrorForm kForm, int kStatus, class A>
Response feature_response(Result<A> answer) {
  if (!answer) return error_response(kForm, answer.error());
  if constexpr (IsOptionalAnswer<A>::value) {
    if (!*answer) return Response::empty(204);
    return feature_response<kForm, kStatus>(Result<typename A::value_type>(std::move(**answer)));
  } else if constexpr (std::is_same_v<A, WrittenJson>) {
    return Response::json(kStatus, std::move(answer->text));
  } else if constexpr (std::is_same_v<A, StatusJson>) {
    return Response::json(answer->status, std::move(answer->text));
  } else {
    return Response::json(kStatus, ::dadid::json::write(*answer));
  }
}

// One route's handler bound to a request: the query decoded at admission,
// the body decoded once when it has arrived.
template <auto Handler, auto ReadQuery, ErrorForm kForm = ErrorForm::kApiText, int kStatus = 200, auto Key = nullptr>
struct Bound {
  static constexpr bool kQuery = !std::is_same_v<decltype(ReadQuery), std::nullptr_t>;
  static constexpr bool kKept = !std::is_same_v<decltype(Key), std::nullptr_t>;
  using Query = typename QueryOf<decltype(ReadQuery)>::type;
  using Body = typename BodyOf<kQuery, decltype(Handler)>::type;
  static constexpr bool kBody = !std::is_same_v<Body, NoBody>;
  static constexpr bool kFeature = FeatureOf<decltype(Handler)>::value;

  struct Call {
    SharedState state;
    std::shared_ptr<const Deps> deps;
    Query query;
  };

  template <class First>
  static auto handle(const First& first, Request& req, const Query& query, Body& body) {
    if constexpr (kQuery && kBody) return Handler(first, req, query, body);
    else if constexpr (kQuery) return Handler(first, req, query);
    else if constexpr (kBody) return Handler(first, req, body);
    else return Handler(first, req);
  }

  static std::optional<std::string> kept_key(const Call& call, const Request& req) {
    if constexpr (kQuery) return Key(*call.state, req, call.query);
    else return Key(*call.state, req);
  }

  static std::optional<Response> kept(const Call& call, const Request& req) {
    if (!call.state->kept_answers) return std::nullopt;
    const auto key = kept_key(call, req);
    if (!key) return std::nullopt;
    auto found = call.state->kept_answers->kept_or_joined(*key, kKeptAnswerJoiners);
    if (!found) return std::nullopt;
    return to_response(std::move(*found));
  }

  static Response respond(const Call& call, Request& req, Body& body) {
    if constexpr (kFeature) {
      const auto deps = deps_for(*call.deps, std::type_identity<typename FeatureOf<decltype(Handler)>::Deps>{});
      if (!deps) return deps.error();
      if constexpr (kKept) {
        if (const auto key = kept_key(call, req)) {
          return to_response(kept_answer(*call.state, *key, [&]() -> Answer {
            return feature_response<kForm, kStatus>(handle(**deps, req, call.query, body));
          }));
        }
      }
      return feature_response<kForm, kStatus>(handle(**deps, req, call.query, body));
    } else {
      return to_response(handle(*call.state, req, call.query, body));
    }
  }

  static Response run(Call& call, Request& req) {
    Body body{};
    if constexpr (kBody) {
      auto read = read_json_body<Body>(req.body);
      if (!read) return std::move(read.error());
      body = std::move(*read);
    }
    return respond(call, req, body);
  }

  static std::expected<RouteSteps, Response> bind(const SharedState& state, const std::shared_ptr<const Deps>& deps,
                                                  Request& head) {
    auto call = std::make_shared<Call>(Call{state, deps, Query{}});
    if constexpr (kQuery) {
      auto query = ReadQuery(head.query);
      if (!query) return std::unexpected(Response::text(400, "Failed to deserialize query string: " + query.error()));
      call->query = std::move(*query);
    }
    RouteSteps steps;
    steps.run = [call](Request& req) { return run(*call, req); };
    if constexpr (kKept) steps.kept = [call](Request& req) { return kept(*call, req); };
    return steps;
  }
};

template <class F>
struct OptionalBodyOf;
template <class A, class D, class B>
struct OptionalBodyOf<Result<A> (*)(const D&, const Request&, std::optional<B>&)> {
  using type = B;
};

// The optional body, when the request has a readable one that fits.
template <class Body>
std::optional<Body> read_optional_body(const Request& req) {
  if (!readable_optional_json(req)) return std::nullopt;
  auto read = read_json_body<Body>(req.body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

template <auto Feature, ErrorForm kForm>
std::expected<RouteSteps, Response> bind_feature_optional_body(const SharedState&,
                                                               const std::shared_ptr<const Deps>& deps, Request&) {
  using Body = typename OptionalBodyOf<decltype(Feature)>::type;
  RouteSteps steps;
  steps.run = [deps](Request& req) {
    auto body = read_optional_body<Body>(req);
    const auto feature_deps = deps_for(*deps, std::type_identity<typename FeatureOf<decltype(Feature)>::Deps>{});
    if (!feature_deps) return feature_deps.error();
    return feature_response<kForm, 200>(Feature(**feature_deps, req, body));
  };
  return steps;
}

template <auto Feature, ErrorForm kForm>
std::expected<RouteSteps, Response> bind_feature_later(const SharedState&, const std::shared_ptr<const Deps>& deps,
                                                       Request&) {
  using Body = typename BodyOf<false, decltype(Feature)>::type;
  RouteSteps steps;
  steps.quick = [deps](Request& req) -> std::optional<Response> {
    auto read = read_json_body<Body>(req.body);
    if (!read) return std::move(read.error());
    const auto feature_deps = deps_for(*deps, std::type_identity<typename FeatureOf<decltype(Feature)>::Deps>{});
    if (!feature_deps) return feature_deps.error();
    auto later = Feature(**feature_deps, req, *read);
    if (!later) return error_response(kForm, later.error());
    return Response::later([start = std::move(later->start)](net::server::Responder respond) {
      start([respond](std::optional<Result<std::string>> answer) {
        if (!answer) return respond(Response::empty(500));
        if (!*answer) return respond(error_response(kForm, answer->error()));
        respond(Response::json(200, std::move(**answer)));
      });
    });
  };
  return steps;
}

template <auto Feature, ErrorForm kForm>
std::expected<RouteSteps, Response> bind_feature_without_deps(const SharedState&, const std::shared_ptr<const Deps>&,
                                                              Request&) {
  RouteSteps steps;
  steps.run = [](Request& req) { return feature_response<kForm, 200>(Feature(req)); };
  return steps;
}

}  // namespace route_detail

template <auto Handler>
constexpr RouteHandler plain() {
  return {{}, &route_detail::Bound<Handler, nullptr>::bind};
}

template <auto Feature, ErrorForm kForm>
constexpr RouteHandler feature() {
  static_assert(route_detail::FeatureOf<decltype(Feature)>::value);
  return {{}, &route_detail::Bound<Feature, nullptr, kForm>::bind};
}

template <auto Feature, ErrorForm kForm>
constexpr RouteHandler feature_later() {
  static_assert(route_detail::FeatureOf<decltype(Feature)>::value);
  return {{.body = BodyInput::Json, .body_record = true}, &route_detail::bind_feature_later<Feature, kForm>};
}

template <auto Feature, ErrorForm kForm>
constexpr RouteHandler feature_without_deps() {
  return {{}, &route_detail::bind_feature_without_deps<Feature, kForm>};
}

template <auto ReadQuery, auto Feature, ErrorForm kForm>
constexpr RouteHandler feature_query() {
  static_assert(route_detail::FeatureOf<decltype(Feature)>::value);
  return {{.query = true, .query_record = true}, &route_detail::Bound<Feature, ReadQuery, kForm>::bind};
}

template <auto Feature, ErrorForm kForm, auto Key>
constexpr RouteHandler kept_feature() {
  static_assert(route_detail::FeatureOf<decltype(Feature)>::value);
  return {{}, &route_detail::Bound<Feature, nullptr, kForm, 200, Key>::bind};
}

template <auto ReadQuery, auto Feature, ErrorForm kForm, auto Key>
constexpr RouteHandler kept_feature_query() {
  static_assert(route_detail::FeatureOf<decltype(Feature)>::value);
  return {{.query = true, .query_record = true}, &route_detail::Bound<Feature, ReadQuery, kForm, 200, Key>::bind};
}

// The request's bytes in req.body, as they came.
template <auto ReadQuery, auto Feature, ErrorForm kForm>
constexpr RouteHandler feature_query_raw_body() {
  static_assert(route_detail::FeatureOf<decltype(Feature)>::value);
  return {{.query = true, .body = BodyInput::Raw, .query_record = true},
          &route_detail::Bound<Feature, ReadQuery, kForm>::bind};
}

template <auto Feature, ErrorForm kForm, int kStatus = 200>
constexpr RouteHandler feature_body() {
  static_assert(route_detail::FeatureOf<decltype(Feature)>::value);
  return {{.body = BodyInput::Json, .body_record = true},
          &route_detail::Bound<Feature, nullptr, kForm, kStatus>::bind};
}

template <auto ReadQuery, auto Feature, ErrorForm kForm>
constexpr RouteHandler feature_query_body() {
  static_assert(route_detail::FeatureOf<decltype(Feature)>::value);
  return {{.query = true, .body = BodyInput::Json, .query_record = true, .body_record = true},
          &route_detail::Bound<Feature, ReadQuery, kForm>::bind};
}

template <auto Feature, ErrorForm kForm>
constexpr RouteHandler feature_optional_body() {
  static_assert(route_detail::FeatureOf<decltype(Feature)>::value);
  return {{.body = BodyInput::OptionalJson, .body_record = true},
          &route_detail::bind_feature_optional_body<Feature, kForm>};
}

}  // namespace dadid::daemon::http
