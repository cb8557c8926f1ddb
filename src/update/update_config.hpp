#pragma once
// The self-update section of the application configuration: the two update endpoints (primary,
// then fallback) and the public key that every downloaded package must be signed with. Fixed at
// build time (CMake cache variables QUORVEL_UPDATE_ENDPOINTS and QUORVEL_UPDATE_PUBKEY).

#include "update/updater.hpp"

namespace quorvel::update {

UpdaterSettings configured_updater_settings();

}  // namespace quorvel::update
