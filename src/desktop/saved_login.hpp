#pragma once
// The user's saved server login, kept in the system's credential store and nowhere else: the
// commands `credential_get`, `credential_set` and `credential_delete`.
//
// Every function here blocks on the credential store; call it from the blocking pool. The three
// may run at the same time; no lock is taken around the store.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/credential_store.hpp"
#include "error/app_error.hpp"

namespace quorvel::desktop {

struct SavedLogin {
  std::string username;
  std::string password;

  friend bool operator==(const SavedLogin&, const SavedLogin&) = default;
};

// The one entry of the saved login (`login_credential_entry`).
inline constexpr std::string_view kLoginService = "Quorvel";
inline constexpr std::string_view kLoginUser = "login";

// The store's limit on the stored text, in UTF-16 code units (2,560 bytes), kept on every platform
// so that a login saved on one is accepted on all.
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;

// The stored form: compact JSON, members in declared order, {"username":…,"password":…}.
std::string saved_login_text(const SavedLogin& login);

// Reads a stored text leniently: JSON white space around the value; an object with the text
// members "username" and "password" in any order (others ignored), or an array of two texts.
// Anything else (not JSON, other types, a member missing or given twice, trailing characters)
// is none.
std::optional<SavedLogin> parse_saved_login(std::string_view text);

// The saved login, or none when nothing is stored or the stored text is no saved login.
// Errors: io ("로그인 정보 보관함을 열지 못했습니다." / "저장해 둔 로그인 정보를 읽지 못했습니다." with
// the store's text).
Result<std::optional<SavedLogin>> credential_get(CredentialStore& store);

// Saves the login, replacing an earlier one. A login whose stored text is longer than the limit is
// refused before anything is written. Errors: io ("로그인 정보 보관함을 열지 못했습니다." /
// "로그인 정보를 저장하지 못했습니다." with the store's text).
Status credential_set(CredentialStore& store, const SavedLogin& login);

// Deletes the saved login; nothing saved is success. Errors: io ("로그인 정보 보관함을 열지
// 못했습니다." / "저장해 둔 로그인 정보를 지우지 못했습니다." with the store's text).
Status credential_delete(CredentialStore& store);

}  // namespace quorvel::desktop
