#include "desktop/secret_service_store.hpp"

#include <libsecret/secret.h>

namespace quorvel::desktop {
namespace {

// The schema name is stored with each item; lookups match on the attributes alone, so items made
// by other tools for the same service and user are found too.
const SecretSchema kLoginSchema = {
    "dev.vantrel.quorvel.Login",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// GLib's own texts for these ("Failed to execute child process "dbus-launch"", "The name
// org.freedesktop.secrets was not provided by any .service files") tell a user nothing.
bool no_service_running(const GError* error) {
  return error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
}

std::string reason(const GError* error) {
  if (no_service_running(error)) return std::string(kNoCredentialService);
  return error ? error->message : "unknown";
}

StoreFailure platform_failure(const GError* error) {
  return {std::string("Platform secure storage failure: ") + reason(error)};
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(SecretService* service, std::string service_name, std::string user)
      : service_(service), service_name_(std::move(service_name)), user_(std::move(user)) {}
  ~SecretServiceEntry() override { g_object_unref(service_); }
  SecretServiceEntry(const SecretServiceEntry&) = delete;
  SecretServiceEntry& operator=(const SecretServiceEntry&) = delete;

  StoreResult<std::optional<std::string>> read_secret() override {
    GError* raw = nullptr;
    ValuePtr value(secret_service_lookup_sync(service_, &kLoginSchema, attributes().get(), nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return tl::unexpected(platform_failure(error.get()));
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    if (!g_utf8_validate(data, static_cast<gssize>(length), nullptr)) {
      return tl::unexpected(StoreFailure{"Data is not UTF-8 encoded"});
    }
    return std::optional<std::string>(std::string(data, length));
  }

  StoreResult<void> write_secret(std::string_view secret) override {
    // libsecret copies the bytes into its own memory, which it wipes when freeing.
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = user_ + "." + service_name_;
    GError* raw = nullptr;
    secret_service_store_sync(service_, &kLoginSchema, attributes().get(), SECRET_COLLECTION_DEFAULT,
                              label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return tl::unexpected(platform_failure(error.get()));
    return {};
  }

  StoreResult<bool> delete_secret() override {
    GError* raw = nullptr;
    const gboolean deleted = secret_service_clear_sync(service_, &kLoginSchema, attributes().get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return tl::unexpected(platform_failure(error.get()));
    return deleted != FALSE;
  }

 private:
  AttributesPtr attributes() const {
    AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
    // The table borrows the strings, which outlive it.
    g_hash_table_insert(table.get(), const_cast<gchar*>("service"), const_cast<char*>(service_name_.c_str()));
    g_hash_table_insert(table.get(), const_cast<gchar*>("username"), const_cast<char*>(user_.c_str()));
    return table;
  }

  SecretService* service_;  // owned reference
  const std::string service_name_;
  const std::string user_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  StoreResult<std::unique_ptr<CredentialEntry>> open_entry(std::string_view service,
                                                           std::string_view user) override {
    GError* raw = nullptr;
    SecretService* connection = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    if (!connection) {
      // Connecting to the session bus failed (no address, dbus-launch missing or refused, nothing
      // listening), or the bus has no Secret Service.
      const bool no_bus = error && (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR);
      return tl::unexpected(StoreFailure{std::string("Couldn't access platform secure storage: ") +
                                         (no_bus ? std::string(kNoSessionBus) : reason(error.get()))});
    }
    return std::make_unique<SecretServiceEntry>(connection, std::string(service), std::string(user));
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace quorvel::desktop
