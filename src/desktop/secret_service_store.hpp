#pragma once
// The credential store of a Linux desktop: the Secret Service (gnome-keyring, KeePassXC, ...)
// reached over the session D-Bus through libsecret.
//
// An entry is one item of the default collection with the attributes "service" and "username"
// (so `secret-tool lookup service S username U` finds it); its secret is the text, stored as
// "text/plain". Writing replaces an item with the same attributes. Every call is synchronous and
// may wait for the user to unlock the collection: call from the blocking pool, never from the
// main thread.

#include <memory>
#include <string_view>

#include "desktop/credential_store.hpp"

namespace quorvel::desktop {

// The reasons given when no credential store can be reached: no session bus at all, or a bus on
// which no program provides the Secret Service.
inline constexpr std::string_view kNoSessionBus =
    "로그인 정보 보관함이 실행되고 있지 않습니다(D-Bus 세션 버스가 없습니다). 데스크톱 세션 안에서 "
    "Quorvel을 실행해 주세요.";
inline constexpr std::string_view kNoCredentialService =
    "로그인 정보 보관함이 실행되고 있지 않습니다(Secret Service를 제공하는 프로그램이 없습니다). "
    "gnome-keyring 같은 보관함을 켠 뒤 다시 시도해 주세요.";

std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace quorvel::desktop
