/*
 * Supplies a small std::expected where the standard library does not announce its own through
 * __cpp_lib_expected. A failure is wrapped in unexpected and converts to an expected holding the
 * error; a plain value converts to one holding success. The general template keeps either in a
 * variant, index 0 for the value and 1 for the error, while the void form stores just an optional
 * error.
 */
#pragma once

// libstdc++ 12 hides std::expected from clang 14 (its concepts level is
// reported as too old), so the clang-built fuzz targets get this stand-in with
// the part of the interface the protocol library uses. GCC builds never see it.

#include <version>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  // The constraint leaves copies and moves of unexpected itself to the ordinary constructors;
  // otherwise a non-const lvalue would match this template better.
  template <class G = E>
    requires(!is_same_v<remove_cvref_t<G>, unexpected> && is_constructible_v<E, G>)
  constexpr explicit unexpected(G&& g) : e_(std::forward<G>(g)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

class bad_expected_access_base : public exception {
 public:
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // Alternatives are chosen by index, not type, so T and E may be the same type.
  constexpr expected() : v_(in_place_index<0>) {}
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             is_constructible_v<T, U>)
  constexpr expected(U&& u) : v_(in_place_index<0>, std::forward<U>(u)) {}
  // Implicit, so a function can return an unexpected<G> directly when E is constructible from G.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // On an error, std::get throws std::bad_variant_access, whereas value() throws
  // bad_expected_access_base.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & {
    if (!has_value()) throw bad_expected_access_base();
    return std::get<0>(v_);
  }
  constexpr const T& value() const& {
    if (!has_value()) throw bad_expected_access_base();
    return std::get<0>(v_);
  }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Success is an empty e_, so default construction means success.
  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(in_place, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(in_place, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return !e_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Dereferences without a check: calling this on a success is undefined, unlike the general
  // template, where std::get throws.
  constexpr E& error() & { return *e_; }
  constexpr const E& error() const& { return *e_; }

 private:
  optional<E> e_;
};

}  // namespace std

#endif
