/*
 * Turns the asked count into a window and hands that window on to be read.
 */
#include "daemon/steering/helm_days_read.hpp"

namespace dadid::daemon::helm {

Result<HelmDays> days_asked(const Deps& deps, const net::server::Request&, const DaysQuery& query) {
  DADID_ASSIGN_OR_RETURN(const auto window, days_window(deps, query));
  return days(deps, window);
}

}  // namespace dadid::daemon::helm
