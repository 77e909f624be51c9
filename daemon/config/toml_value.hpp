#pragma once

#include <toml++/toml.h>

#include "daemon/config/config.hpp"

namespace dadid::daemon::config {

struct TomlValue::Holder {
  // A one-element array owns a deep copy of any node kind.
  toml::array value;
};

// "string 'x'", "integer `3`", "table", ...: a value as messages name it.
std::string describe_toml_node(const toml::node& node);

inline const toml::node& toml_node(const TomlValue& v) { return *v.holder().value.get(0); }

}  // namespace dadid::daemon::config
