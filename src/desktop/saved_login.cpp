/*
 * Turns a login into compact JSON and back, and moves that text through one entry of a credential
 * store, named by a fixed service and user. Each command opens the entry afresh, does one
 * operation on it, and turns a failure of either step into an io error with that step's message
 * and the store's text. Reading uses a SAX handler that fills two optional texts and stops the
 * parse at the first misplaced value. No state is kept between calls.
 */
#include "desktop/saved_login.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::desktop {
namespace {

constexpr std::string_view kOpenFailed = "로그인 정보 보관함을 열지 못했습니다.";
constexpr std::string_view kReadFailed = "저장해 둔 로그인 정보를 읽지 못했습니다.";
constexpr std::string_view kWriteFailed = "로그인 정보를 저장하지 못했습니다.";
constexpr std::string_view kDeleteFailed = "저장해 둔 로그인 정보를 지우지 못했습니다.";

// Wipes the text when it leaves scope, whichever way the function returns.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe_secret(text_); }

 private:
  // Borrowed, so the guard must be declared after its string: locals are destroyed in reverse
  // order, and the wipe then runs while the string still exists.
  std::string& text_;
};

// Counts without decoding, so it relies on valid UTF-8. "한😀" is 3 + 4 bytes: the first lead byte
// adds 1, the second adds 2, which makes 3 units.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (const char ch : utf8) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b & 0xC0) != 0x80) ++units;  // a lead byte starts a code point
    if ((b & 0xF8) == 0xF0) ++units;  // four-byte sequences need a surrogate pair
  }
  return units;
}

// Picks the two members out of the stored JSON without building a document, so that a member
// given twice is noticed (a document keeps only one of them).
class LoginReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Both slots must be filled: ["a"] parses to its end but leaves the password unset, so the
  // answer is none. An empty text counts as present.
  std::optional<SavedLogin> result() const {
    if (!username_ || !password_) return std::nullopt;
    return SavedLogin{*username_, *password_};
  }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  bool string(string_t& value) override {
    // A bare text at depth 0 stops the parse; one deeper than 1 lies inside an ignored member and
    // is skipped.
    if (depth_ != 1) return depth_ > 1;
    std::optional<std::string>* slot = nullptr;
    if (top_ == Top::object) {
      slot = field_;
    } else {
      if (index_ >= 2) return false;
      slot = index_ == 0 ? &username_ : &password_;
      ++index_;
    }
    if (slot) *slot = std::move(value);
    return true;
  }

  bool start_object(std::size_t) override { return open(Top::object); }
  bool start_array(std::size_t) override { return open(Top::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    // A null field_ marks a member to ignore. Returning false when the slot is already filled
    // stops at the repeated key, before its value is read.
    field_ = name == "username" ? &username_ : name == "password" ? &password_ : nullptr;
    return !(field_ && field_->has_value());
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Top { none, object, array };

  // A value other than a text where one of the two texts belongs ends the reading.
  bool scalar() const {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    // Directly inside the outermost container only the value of an ignored object member may be
    // something other than a text; array elements never may.
    return top_ == Top::object && field_ == nullptr;
  }
  // A nested container is judged like a scalar: {"password":["b"]} stops here, while {"extra":{}}
  // is entered and its contents are skipped by depth.
  bool open(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1 && !scalar()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) field_ = nullptr;
    return true;
  }

  Top top_ = Top::none;
  int depth_ = 0;
  std::size_t index_ = 0;
  // Points at a slot inside this same object, so the reader must stay in place during a parse.
  std::optional<std::string>* field_ = nullptr;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
};

}  // namespace

std::string saved_login_text(const SavedLogin& login) {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the keys and put
  // "password" first.
  nlohmann::ordered_json record;
  record["username"] = login.username;
  record["password"] = login.password;
  // Invalid UTF-8 becomes U+FFFD, where the default handler would throw. The text is therefore
  // valid UTF-8, as utf16_units needs.
  std::string text = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  wipe_secret(record["password"].get_ref<std::string&>());
  return text;
}

std::optional<SavedLogin> parse_saved_login(std::string_view text) {
  LoginReader reader;
  // False covers malformed JSON as well as a reader callback that returned false.
  if (!nlohmann::json::sax_parse(text, &reader)) return std::nullopt;
  return reader.result();
}

Result<std::optional<SavedLogin>> credential_get(CredentialStore& store) {
  auto entry = store.open_entry(kLoginService, kLoginUser);
  if (!entry) return fail(io_error(kOpenFailed, entry.error().text));
  auto secret = (*entry)->read_secret();
  if (!secret) return fail(io_error(kReadFailed, secret.error().text));
  if (!*secret) return std::optional<SavedLogin>{};
  // Must follow the empty check, since it dereferences the optional. The returned login holds its
  // own copies, so the wipe does not touch it.
  WipeOnExit wipe(**secret);
  return parse_saved_login(**secret);
}

Status credential_set(CredentialStore& store, const SavedLogin& login) {
  std::string text = saved_login_text(login);
  // Set up before the first early return, so a failed open or an overlong text is wiped too.
  WipeOnExit wipe(text);
  auto entry = store.open_entry(kLoginService, kLoginUser);
  if (!entry) return fail(io_error(kOpenFailed, entry.error().text));
  // Measures the whole JSON text, so member names and escapes use up the limit too. The message
  // counts bytes: 1280 * 2 = 2560.
  if (utf16_units(text) > kMaxSecretUtf16Units) {
    return fail(io_error(kWriteFailed, fmt::format("Attribute '{}' is longer than platform limit of {} chars",
                                                   "password encoded as UTF-16", kMaxSecretUtf16Units * 2)));
  }
  auto written = (*entry)->write_secret(text);
  if (!written) return fail(io_error(kWriteFailed, written.error().text));
  return {};
}

Status credential_delete(CredentialStore& store) {
  auto entry = store.open_entry(kLoginService, kLoginUser);
  if (!entry) return fail(io_error(kOpenFailed, entry.error().text));
  auto deleted = (*entry)->delete_secret();
  // Only a failure matters here; the bool inside a successful result is not looked at.
  if (!deleted) return fail(io_error(kDeleteFailed, deleted.error().text));
  return {};
}

}  // namespace quorvel::desktop
