// The command bridge: page calls arrive as POST requests to ipc://localhost/{command}, are
// checked against the calling window's label and origin, and go to the bridge's own commands or
// to the command handler; answers go back from any thread through the main thread.

#include <fmt/format.h>

#include "shell/application_impl.hpp"
#include "shell/main_thread.hpp"

namespace quorvel::shell {
namespace {

// Collects the body in chunks of up to 64 KiB until an empty chunk marks the end of the stream. A
// request without a body gives empty bytes.
Bytes read_body(WebKitURISchemeRequest* request) {
  Bytes body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  for (;;) {
    GBytes* chunk = g_input_stream_read_bytes(stream, 64 * 1024, nullptr, nullptr);
    if (!chunk) break;
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk, &size));
    body.insert(body.end(), data, data + size);
    g_bytes_unref(chunk);
    if (size == 0) break;
  }
  g_object_unref(stream);
  return body;
}

// Answers one bridge call from any thread by posting to the main thread.
class BridgeResponder final : public Responder {
 public:
  // Takes its own reference on the request, because the answer may come long after serve_ipc has
  // returned. The last shared_ptr copy can go away on any thread, so the deleter posts the unref
  // to the main thread instead of doing it in place.
  BridgeResponder(WebKitURISchemeRequest* request, Headers cors, std::string command)
      : request_(std::shared_ptr<WebKitURISchemeRequest>(
            WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
            [](WebKitURISchemeRequest* r) { post_to_main([r] { g_object_unref(r); }); })),
        cors_(std::move(cors)),
        command_(std::move(command)) {}

  // Covers a handler that took the call and dropped the responder; without this the page's promise
  // would stay pending.
  ~BridgeResponder() override {
    if (!answered_) reject(fmt::format("Command {} did not answer", command_));
  }

  void resolve_json(std::string json_text) override {
    answer(200, "application/json", std::move(json_text));
  }
  void resolve_bytes(Bytes bytes) override {
    // The range constructor keeps zero bytes, which a C string conversion would cut off.
    answer(200, "application/octet-stream", std::string(bytes.begin(), bytes.end()));
  }
  void reject(std::string message) override {
    // The message travels as a JSON string, which the page script parses back before throwing it.
    // The status 400 is what makes the script take its error path.
    answer(400, "application/json", json_string(message));
  }

 private:
  void answer(int status, const char* content_type, std::string body) {
    // The exchange is atomic, so when two threads answer at once exactly one sees false and goes
    // on.
    if (answered_.exchange(true)) return;
    // The task holds its own share of the request, so the responder may be destroyed before the
    // task runs. content_type is captured as a bare pointer, which works because the callers pass
    // string literals; a temporary string would dangle.
    post_to_main([request = request_, cors = cors_, status, content_type,
                  body = std::move(body)]() mutable {
      finish_request(request.get(), status, content_type, cors, std::move(body));
    });
  }

  std::shared_ptr<WebKitURISchemeRequest> request_;  // unreferenced on the main thread
  Headers cors_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

}  // namespace

std::string json_string(std::string_view text) {
  // Invalid UTF-8 is replaced instead of making dump throw, so any error text can be sent.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void finish_rejection(WebKitURISchemeRequest* request, const Headers& cors,
                      std::string_view message) {
  finish_request(request, 400, "application/json", cors, json_string(message));
}

// Handles one request on the main thread in a fixed order: find the window, decode the command,
// settle the CORS grant, answer a preflight, check permission, then read the body and dispatch. A
// refused call therefore never has its body read or reaches a handler.
void Application::Impl::serve_ipc(WebKitURISchemeRequest* request) {
  AppWindow* window = window_of(request);
  const std::string path = request_path(request);
  // Skips the leading slash and undoes the page's encodeURIComponent: "/a%2Fb" gives "a/b". A
  // malformed escape gives null, which becomes an empty command name.
  char* unescaped = g_uri_unescape_string(path.c_str() + 1, nullptr);
  const std::string command = unescaped ? unescaped : "";
  g_free(unescaped);
  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = method_text ? method_text : "GET";
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header =
      request_headers ? soup_message_headers_get_one(request_headers, "Origin") : nullptr;
  const std::string origin = origin_header ? origin_header : "";

  // Only the window's own pages may read answers; others get no CORS grant at all.
  Headers cors;
  const auto own_origin =
      window ? options.permissions.origin_for(window->label()) : std::optional<std::string>();
  if (own_origin && *own_origin == origin) {
    // Vary tells caches that the answer depends on the Origin header.
    cors = {{"Access-Control-Allow-Origin", *own_origin}, {"Vary", "Origin"}};
  }

  if (method == "OPTIONS") {
    // cors is filled only when the window is known and its origin matches, so an empty list means
    // no grant.
    if (cors.empty()) {
      finish_request(request, 403, "text/plain", {}, "");
    } else {
      // The page script sends content types that need a preflight under the CORS rules, so both
      // the method and that header must be granted here.
      cors.emplace_back("Access-Control-Allow-Methods", "POST");
      cors.emplace_back("Access-Control-Allow-Headers", "Content-Type");
      finish_request(request, 204, "", cors, "");
    }
    return;
  }
  const auto refusal =
      window ? options.permissions.refusal(command, window->label(), origin)
             : std::optional<std::string>(command_not_allowed_text(command));
  // An unknown window always yields a refusal, so window is not null below this line.
  if (refusal) return finish_rejection(request, cors, *refusal);
  if (method != "POST") return finish_rejection(request, cors, command_not_found_text(command));

  Bytes body = read_body(request);
  Payload payload = std::move(body);
  const char* content_type =
      request_headers ? soup_message_headers_get_content_type(request_headers, nullptr) : nullptr;
  // libsoup returns the type without its parameters, so "application/json; charset=utf-8" matches
  // as well.
  if (content_type && std::string_view(content_type) == "application/json") {
    auto& raw = std::get<Bytes>(payload);
    // Parsing runs with exceptions off; text that is not valid JSON gives a discarded value and
    // the payload stays raw bytes.
    auto parsed = nlohmann::json::parse(raw.begin(), raw.end(), nullptr, false);
    if (!parsed.is_discarded()) payload = std::move(parsed);
  }

  // command is copied, not moved, because the lookup and the rejection below still use it.
  CommandCall call{command, std::move(payload), window->label(),
                   std::make_unique<BridgeResponder>(request, cors, command)};
  bool taken = false;
  // A name found here hides the general handler, which is not asked even if the framework command
  // returns false.
  if (auto it = framework_commands.find(command); it != framework_commands.end()) {
    taken = it->second(call);
  } else if (command_handler) {
    taken = command_handler(call);
  }
  // A handler may have moved the responder out before returning false, hence the null check.
  if (!taken && call.responder) call.responder->reject(command_not_found_text(command));
}

// The callback keeps a bare pointer to impl, so impl must outlive the context's use of the scheme.
void register_ipc_scheme(Application::Impl& impl) {
  webkit_web_context_register_uri_scheme(
      impl.context, std::string(kIpcScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) noexcept {
        // The callback is noexcept and called from C code, so an exception leaving it would end
        // the process.
        try {
          static_cast<Application::Impl*>(data)->serve_ipc(request);
        } catch (const std::exception& e) {
          finish_rejection(request, {}, e.what());
        }
      },
      &impl, nullptr);
}

void install_bridge_commands(Application::Impl& impl) {
  Application::Impl* raw = &impl;
  // The bridge's own commands: event subscriptions of the calling page, and the link opener.
  auto event_name_of = [](const CommandCall& call) -> std::optional<std::string> {
    const auto* json = std::get_if<nlohmann::json>(&call.payload);
    if (!json || !json->is_object() || !json->contains("event") ||
        !(*json)["event"].is_string()) {
      return std::nullopt;
    }
    return (*json)["event"].get<std::string>();
  };
  // Builds the listen and unlisten handlers from one body; `on` picks between adding the name to
  // the calling window's subscriptions and removing it.
  auto subscribe = [raw, event_name_of](bool on) {
    return [raw, event_name_of, on](CommandCall& call) {
      auto name = event_name_of(call);
      auto it = raw->windows.find(call.window_label);
      if (!name || !is_valid_event_name(*name) || it == raw->windows.end()) {
        call.responder->reject("invalid event name");
        // True means the call was taken, also when it was rejected; false would make serve_ipc
        // reject it as not found.
        return true;
      }
      if (on) {
        it->second->subscriptions().insert(*name);
      } else {
        it->second->subscriptions().erase(*name);
      }
      // The page runs JSON.parse on a success answer, so a result without a value must still be
      // valid JSON text.
      call.responder->resolve_json("null");
      return true;
    };
  };
  raw->framework_commands["event.listen"] = subscribe(true);
  raw->framework_commands["event.unlisten"] = subscribe(false);
  raw->framework_commands["opener.open_url"] = [raw](CommandCall& call) {
    const auto* json = std::get_if<nlohmann::json>(&call.payload);
    // The order matters: the type checks come first because get<std::string> throws on a value
    // that is not a string.
    if (!json || !json->is_object() || !json->contains("url") || !(*json)["url"].is_string() ||
        !is_openable_uri((*json)["url"].get<std::string>())) {
      call.responder->reject("Not allowed to open this address");
      return true;
    }
    raw->opener->open((*json)["url"].get<std::string>());
    call.responder->resolve_json("null");
    return true;
  };
}

void Application::set_command_handler(CommandHandler handler) {
  assert_main_thread();
  impl_->command_handler = std::move(handler);
}

// Replaces an earlier command of the same name, including the bridge's own once they are
// installed.
void Application::register_command(const std::string& name, CommandHandler handler) {
  assert_main_thread();
  impl_->framework_commands[name] = std::move(handler);
}

}  // namespace quorvel::shell
