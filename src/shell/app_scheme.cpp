// The app scheme (quorvel://localhost), which serves the embedded web interface, and the custom
// schemes registered with register_scheme.

#include "shell/application_impl.hpp"
#include "shell/main_thread.hpp"

namespace quorvel::shell {
namespace {

// Destroy function for the GBytes in finish_request; data is the std::string that owns the body,
// not its character buffer.
void free_string(gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

// Answers a scheme request; main thread.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                    const Headers& headers, std::string body) {
  // The body moves to the heap because it may be read after this function returns. The GBytes
  // borrow its buffer, and free_string deletes it with their last reference.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), free_string, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool typed = false;
  std::string type = content_type;
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    // Header names compare without case. With content_type "text/plain" and a header
    // "content-type: text/html", the type becomes text/html and no second header is added below.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      typed = true;
      type = value;
    }
  }
  // WebKit decides how to show the body by this type alone, not by the header.
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The page reads the type from the headers; the response's own content type does not show there.
  if (!typed && !content_type.empty()) {
    soup_message_headers_append(soup_headers, "Content-Type", content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's references: the response holds the stream, and the stream
  // holds the bytes.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Finds the window through the kWindowKey data on the request's web view; null without a view or
// without that data.
AppWindow* window_of(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  return view ? static_cast<AppWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey))
              : nullptr;
}

std::string request_path(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  return path && *path ? path : "/";
}

void Application::Impl::serve_app(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = assets->serve(path ? path : "");
  if (!served) {
    // A path that is not served fails the load with an error instead of an HTTP status.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  Headers headers;
  if (!served->content_security_policy.empty()) {
    headers.emplace_back("Content-Security-Policy", served->content_security_policy);
  }
  finish_request(request, 200, served->content_type, headers, std::move(served->body));
}

// Runs the handler synchronously and answers from its result. If the handler throws, nothing has
// been answered yet, so the calling lambda can still send its 500.
void Application::Impl::serve_custom(WebKitURISchemeRequest* request,
                                     const SchemeHandler& handler) {
  SchemeRequest req;
  req.path = request_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  // Without a window, webview_label keeps its default.
  if (AppWindow* window = window_of(request)) req.webview_label = window->label();
  SchemeResponse response = handler(req);
  finish_request(request, response.status, response.content_type, response.headers,
                 std::move(response.body));
}

// WebKit gets impl as a bare pointer with no destroy function, so impl must outlive every request
// of this scheme.
void register_app_scheme(Application::Impl& impl) {
  webkit_web_context_register_uri_scheme(
      impl.context, std::string(kAppScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) noexcept {
        static_cast<Application::Impl*>(data)->serve_app(request);
      },
      &impl, nullptr);
}

void Application::register_scheme(const std::string& name, SchemeHandler handler) {
  assert_main_thread();
  auto [it, inserted] = impl_->schemes.insert_or_assign(name, std::move(handler));
  // A repeated name only replaces the handler: the scheme is already registered, and its callback
  // looks the handler up by name on each request.
  if (!inserted) return;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  // Secure keeps the scheme from counting as mixed content; CORS-enabled lets pages of another
  // origin request it under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  webkit_web_context_register_uri_scheme(
      impl_->context, name.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) noexcept {
        auto* entry = static_cast<std::pair<Impl*, std::string>*>(data);
        auto it = entry->first->schemes.find(entry->second);
        // The callback is noexcept, so a std::exception is turned into a 500 with its text as the
        // body.
        try {
          entry->first->serve_custom(request, it->second);
        } catch (const std::exception& e) {
          finish_request(request, 500, "text/plain", {}, e.what());
        }
      },
      new std::pair<Impl*, std::string>(impl_.get(), name),
      [](gpointer data) { delete static_cast<std::pair<Impl*, std::string>*>(data); });
}

}  // namespace quorvel::shell
