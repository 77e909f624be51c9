#pragma once

// Early returns for any std::expected, shared by the daemon and the model
// server (both link this library and nothing else of each other's).

#include <expected>
#include <utility>

// Evaluates `expr` and returns its error from the enclosing function when it
// failed:
//   DADID_TRY(st->bind_all(a, b));
#define DADID_TRY(expr)                                             \
  do {                                                              \
    if (auto dadid_try_result_ = (expr); !dadid_try_result_)        \
      return std::unexpected(std::move(dadid_try_result_).error()); \
  } while (false)

#define DADID_CONCAT_INNER_(a, b) a##b
#define DADID_CONCAT_(a, b) DADID_CONCAT_INNER_(a, b)

// Evaluates `expr`, returns its error from the enclosing function when it
// failed, and otherwise moves its value into `lhs`, which may declare a
// variable:
//   DADID_ASSIGN_OR_RETURN(auto rows, store.list(limit));
//   DADID_ASSIGN_OR_RETURN(count, read_count());
#define DADID_ASSIGN_OR_RETURN(lhs, ...) \
  DADID_ASSIGN_OR_RETURN_IMPL_(DADID_CONCAT_(dadid_assign_result_, __COUNTER__), lhs, __VA_ARGS__)
#define DADID_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...)         \
  auto tmp = (__VA_ARGS__);                                 \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = *std::move(tmp)
