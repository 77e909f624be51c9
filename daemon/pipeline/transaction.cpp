/*
 * Rebuilds a store error under another step text, dropping the old prefix first.
 */
#include "daemon/pipeline/transaction.hpp"

namespace dadid::daemon::pipeline {

DaemonError restate(const DaemonError& error, std::string_view store_context, std::string_view step) {
  std::string_view cause = error.payload();
  // The separator must match too, so context "begin" leaves "beginning: x" whole.
  if (cause.starts_with(store_context) && cause.substr(store_context.size()).starts_with(": ")) {
    cause.remove_prefix(store_context.size() + 2);
  }
  return store::db_error(step, cause);
}

}  // namespace dadid::daemon::pipeline
