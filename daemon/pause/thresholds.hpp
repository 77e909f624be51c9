#pragma once

// The text and path classes the pause engine and the steering engines share:
// which prompts read as corrections, which tool calls are reads, and which
// paths carry consequence. Plain ASCII keyword rules, so a path or prompt
// classifies the same whatever the locale.

#include <string_view>

namespace dadid::daemon::pause::thresholds {

// The prompt (after leading White_Space) starts with a correction opener:
// "no,", "no.", "actually", "stop ", "undo", "i said", "revert", "that's not".
// Fewer than 3 bytes is never a correction.
bool is_correction(std::string_view text);

// The tool-call summary (after leading White_Space) names a read, view or
// notebook-read call.
bool is_read_summary(std::string_view text);

// Auth, secrets, payments, migrations or infrastructure.
bool is_high_consequence_path(std::string_view path);

// SQL files, migrations, schemas and seed data.
bool is_data_affecting_path(std::string_view path);

// Dependency manifests, lock files, env files, CI workflows and deploy trees.
bool is_config_or_dependency_path(std::string_view path);

}  // namespace dadid::daemon::pause::thresholds
