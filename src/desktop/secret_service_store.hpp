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

#include "desktop/credential_store.hpp"

namespace quorvel::desktop {

std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace quorvel::desktop
