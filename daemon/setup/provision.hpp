#pragma once

#include <filesystem>
#include <cstdio>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"

namespace dadid::daemon::setup {

// What the desktop app needs to start and reach its capture daemon.
struct ProvisionRecord {
  std::filesystem::path config_path;
  std::string url;
  std::string bearer_token;
  std::string capture_token;
  std::string control_token;
  std::filesystem::path ledger_path;
};

// Writes (or rewrites, keeping tokens and user sections) <dir>/config.toml.
Result<ProvisionRecord> provision_app(const std::filesystem::path& data_dir);

// The record as one compact JSON object, keys in declaration order. Kind
// Config "path contains invalid UTF-8 characters" for a path JSON cannot hold.
Result<std::string> provision_record_json(const ProvisionRecord& record);

// Sections of `existing` that the generator does not write itself, line for
// line, minus the legacy seeded `daily_call_cap = 50`.
std::string preserve_user_sections(std::string_view generated, std::string_view existing);
bool is_legacy_seeded_cap(std::string_view line);

// `provision-app`: prints the record and a line feed on `out`.
Result<void> handle_provision_app(const std::filesystem::path& data_dir, std::FILE* out);

}  // namespace dadid::daemon::setup
