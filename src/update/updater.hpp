#pragma once
// The self-updater: asks the update endpoints for the release manifest (the primary endpoint
// first, the fallback when the primary fails), offers a release newer than the running version,
// downloads its package, checks the package's minisign signature against the configured public
// key and installs it by writing the new executable beside the running one and renaming it over
// it. The running process goes on with its old image until it restarts.
//
// The manifest itself is not signed, so the version it names is trusted only when the package's
// signature carries the same version in its trusted comment, in the one form
// release_trusted_comment gives ("quorvel 0.1.11"). Without that, whoever controls an endpoint
// could offer an older signed package as a newer version.
//
// check and download_and_install block on the network and the disk: call them on a worker
// thread, never on the main thread. One Updater may be used from several threads; its installs
// run one at a time.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "update/fetcher.hpp"
#include "update/minisign.hpp"
#include "update/release_manifest.hpp"
#include "update/version.hpp"

namespace quorvel::update {

// The self-update section of the application configuration.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // tried in this order
  std::string pubkey;  // Base64 of a minisign public-key file
  // False when the endpoints are the build's placeholders, where no release is ever published: the
  // check then asks nobody and finds no update.
  bool configured = true;
};

struct AvailableUpdate {
  Version current;
  ReleaseManifest release;
};

inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;

// The trusted comment a release of `version` is signed with: "quorvel " and the version.
std::string release_trusted_comment(const Version& version);

// Removes what installs that were cut off (a kill, a power cut) left beside `executable`: regular
// files named like an install's new program (".quorvel.update-" and six characters), in its
// folder only, and only those no running install holds. Nothing else there is touched. Call it
// once at start, after the single-instance lock is taken.
void remove_install_leftovers(const std::filesystem::path& executable);

class Updater {
 public:
  // `executable` is the absolute path of the running program's file, the one an install
  // replaces.
  Updater(UpdaterSettings settings, Version current, std::filesystem::path executable,
          std::shared_ptr<Fetcher> fetcher);

  // None when the manifest offers no newer version, or when updates are not configured (said once
  // at info level). Fails only when no endpoint answers with a usable manifest; the error is that
  // of the last endpoint tried.
  tl::expected<std::optional<AvailableUpdate>, std::string> check() const;

  // Downloads, checks and installs `update`. On any failure the executable is unchanged and no
  // file is left beside it. While one install runs, another is refused at once.
  tl::expected<void, std::string> download_and_install(const AvailableUpdate& update) const;

  const Version& current_version() const { return current_; }

 private:
  tl::expected<void, std::string> install(const std::string& package) const;

  UpdaterSettings settings_;
  tl::expected<MinisignPublicKey, std::string> key_;
  Version current_;
  std::filesystem::path executable_;
  std::shared_ptr<Fetcher> fetcher_;
  mutable std::mutex installing_;
};

}  // namespace quorvel::update
