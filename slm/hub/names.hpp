#pragma once

// Names that come from the command line, the catalog or the hub's answers and
// end up as paths in the cache or segments of a URL. Each is checked before
// it touches the file system; the error says what is wrong.

#include <expected>
#include <string>
#include <string_view>

namespace qx_slm::hub {

// "owner/name", each segment of [A-Za-z0-9._-], neither "." nor "..".
std::expected<void, std::string> check_model_id(std::string_view id);
// A revision used as a ref path: no "..", no leading "/", no empty segment,
// no backslash or NUL.
std::expected<void, std::string> check_revision(std::string_view revision);
// A commit id: exactly 40 lowercase hex digits.
bool is_commit(std::string_view text);
// A content tag: 40 (Git blob SHA-1) or 64 (SHA-256) lowercase hex digits.
bool is_etag(std::string_view text);
// A file name inside a repository: relative, no "." / ".." or empty segment,
// no backslash or NUL.
std::expected<void, std::string> check_repo_file(std::string_view file);

// The cache folder of a repository: "models--owner--name".
std::string repo_folder_name(std::string_view model_id);

}  // namespace qx_slm::hub
