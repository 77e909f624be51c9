#pragma once

// The parsed command line of daziv-ivozer: one record per subcommand, with
// its options as fields in the order the help lists them. The parser fills
// these; handlers take what they need from them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/base/paths.hpp"
#include "daemon/secrets/keychain.hpp"

namespace dadid::daemon::cli {

using secrets::KeychainAction;

struct Serve {
  std::filesystem::path config;
};

struct Mcp {
  std::filesystem::path config;
};

struct InstallLaunchd {
  std::filesystem::path config;
  bool uninstall = false;
};

struct InstallMcp {
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> name;
  bool remove = false;
};

struct Keychain {
  KeychainAction action = KeychainAction::Get;
};

struct Diagnose {
  std::filesystem::path config;
};

struct AuditExport {
  std::filesystem::path config;
  std::optional<std::string> since;
};

struct SpoolDrain {
  std::filesystem::path config;
  std::optional<std::filesystem::path> spool_dir;
};

struct ValidateConfig {
  std::filesystem::path config;
};

struct Doctor {
  std::filesystem::path config;
  bool json = false;
};

struct ProvisionApp {
  std::filesystem::path data_dir;
};

struct Init {
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> repo;
  std::optional<std::filesystem::path> ledger;
  std::string bind{kDefaultBind};
  bool non_interactive = false;
  bool launchd = false;
  bool uninstall = false;
  bool purge_ledger = false;
  std::optional<std::filesystem::path> project;
};

using Command = std::variant<Serve, Mcp, InstallLaunchd, InstallMcp, Keychain, Diagnose, AuditExport, SpoolDrain,
                             ValidateConfig, Doctor, ProvisionApp, Init>;

struct Cli {
  Command command;
};

}  // namespace dadid::daemon::cli
