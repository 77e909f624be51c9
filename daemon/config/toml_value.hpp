#pragma once

#include <toml++/toml.h>

#include "daemon/config/config.hpp"

namespace dadid::daemon::config {

struct TomlValue::Holder {
  // A one-element array owns a deep copy of any node kind.
  toml::array value;
};

inline const toml::node& toml_node(const TomlValue& v) { return *v.holder().value.get(0); }

}  // namespace dadid::daemon::config
