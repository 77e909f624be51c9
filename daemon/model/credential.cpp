/*
 * Converts the model credential between its in-memory form and its stored text. Encoding and
 * decoding JSON both pass through the same shape check, so a combination of provider, key and
 * address that may not be written is refused on reading too. Decoding also accepts text that is
 * not JSON, which becomes an Anthropic key without that check.
 */
#include "daemon/model/credential.hpp"

#include "dadid_json/record.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::model {

namespace {

// The key is a secret: a wrong type is refused without quoting the value.
struct KeyCodec {
  static bool read(json::Reader& r, std::string& v) {
    if (r.peek() != json::Reader::Type::kString) return r.fail("invalid type for `key`, expected a string");
    return r.read_string(v);
  }
  static void write(std::string& out, const std::string& v) { json::append_string(out, v); }
  static nlohmann::json to_value(const std::string& v) { return v; }
};

// Absent or null: no address.
struct OptionalAddressCodec {
  static bool read(json::Reader& r, std::optional<LocalRuntimeBaseUrl>& v) {
    // Null has to be caught before the string read below. Resetting also clears an address that
    // `v` may already hold.
    if (r.peek() == json::Reader::Type::kNull) {
      v.reset();
      return r.read_null();
    }
    std::string text;
    if (!r.read_string(text)) return false;
    auto parsed = LocalRuntimeBaseUrl::try_from(text);
    // The address parser's own message becomes the decode error, so a malformed address refuses
    // the whole credential instead of loading it without one.
    if (!parsed) return r.fail(std::move(parsed.error()));
    v = *std::move(parsed);
    return true;
  }
  static void write(std::string& out, const std::optional<LocalRuntimeBaseUrl>& v) {
    if (v) LocalRuntimeBaseUrlCodec::write(out, *v);
    else out += "null";
  }
  static nlohmann::json to_value(const std::optional<LocalRuntimeBaseUrl>& v) {
    return v ? LocalRuntimeBaseUrlCodec::to_value(*v) : nlohmann::json(nullptr);
  }
};

}  // namespace

DADID_JSON_RECORD(ModelCredential);
constexpr auto kModelCredential =
    json::record<ModelCredential>(
        "ModelCredential", json::required("provider", &ModelCredential::provider).with_codec<ProviderCodec>(),
        json::required("key", &ModelCredential::key).with_codec<KeyCodec>(),
        json::optional("localRuntimeBaseUrl", &ModelCredential::local_runtime_base_url)
            .with_codec<OptionalAddressCodec>())
        .deny_unknown_fields()
        .objects_only();
DADID_JSON_RECORD_IMPL(ModelCredential, kModelCredential)

Result<void> ModelCredential::validate_shape(const ModelCredential& credential) {
  if (credential.provider == ModelProvider::LocalSlm) {
    if (!credential.local_runtime_base_url || !credential.key.empty()) {
      return fail(DaemonError::config("local-slm credential requires an empty key and verified runtime base URL"));
    }
    // The address is parsed again from its text, so holding a value of the address type is not
    // taken as enough. A failure here stops both encode and decode.
    DADID_TRY(LocalRuntimeBaseUrl::parse(credential.local_runtime_base_url->text()));
    return {};
  }
  if (credential.local_runtime_base_url) {
    return fail(DaemonError::config("cloud model credential cannot override its provider base URL"));
  }
  return {};
}

Result<std::string> ModelCredential::encode(const ModelCredential& credential) {
  DADID_TRY(validate_shape(credential));
  // The writer would replace ill-formed bytes, storing a different key.
  if (!is_valid_utf8(credential.key)) {
    return fail(DaemonError::config("encode model credential: the key is not valid UTF-8"));
  }
  return json::write(credential);
}

Result<ModelCredential> ModelCredential::decode(std::string_view stored) {
  const std::string_view text = trim_unicode(stored);
  // The first character after trimming decides the form. Broken JSON such as `{"key":` is
  // therefore an error and is not mistaken for a key, while ` abc ` gives the key `abc`. Blank
  // text gives an empty Anthropic key, not a failure.
  if (!text.empty() && text.front() == '{') {
    auto read = json::read_text<ModelCredential>(text);
    if (!read) return fail(DaemonError::config("decode stored model credential: " + read.error().text()));
    DADID_TRY(validate_shape(*read));
    return *std::move(read);
  }
  return ModelCredential{ModelProvider::Anthropic, std::string(text), std::nullopt};
}

}  // namespace dadid::daemon::model
