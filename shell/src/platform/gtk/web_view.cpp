/*
 * Runs the application's page in a WebKitGTK view and connects it to the shell. The constructor
 * prepares a web context and a content manager, and create_view binds both to the view, so the
 * asset scheme and the bridge script are in place before a page loads. From then on WebKit drives
 * the code through static callbacks that get the host as `self`: asset requests are answered from
 * the embedded files, script messages go to the router and its outcome returns as the reply. When
 * the web process ends, recovery_ chooses between doing nothing, reloading and showing a message.
 * In automation mode the session is handed the same single view.
 */
#include "platform/gtk/web_view.h"

#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "bridge_script.h"
#include "kolmir/json.h"
#include "log.h"

namespace kolmir::shell::platform::gtk {
namespace {

// Finishes the request as failed. The error remains this function's to free after the call.
void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Receives the std::string object itself, not its character data, because serve_asset passes `raw`
// as the user data of the GBytes.
void free_string(gpointer p) {
    delete static_cast<std::string*>(p);
}

// "0.1.0" -> 0, 1, 0; missing parts are 0.
void parse_version(const std::string& version, guint64 parts[3]) {
    // `pos` moves past digits and one dot per part. "1.2" gives 1, 2, 0 and "1.2.3-beta" gives 1,
    // 2, 3. Any other character stops progress for good, so "1.x.3" gives 1, 0, 0.
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        parts[i] = 0;
        while (pos < version.size() && version[pos] >= '0' && version[pos] <= '9') {
            parts[i] = parts[i] * 10 + static_cast<guint64>(version[pos] - '0');
            ++pos;
        }
        if (pos < version.size() && version[pos] == '.') {
            ++pos;
        }
    }
}

}  // namespace

WebViewHost::WebViewHost(const AppDescription& description, const IpcRouter& router,
                         bool automation, std::function<void()> on_close)
    : description_(description),
      router_(router),
      automation_(automation),
      on_close_(std::move(on_close)),
      recovery_(stderr_sink(), description.window.url) {
    context_ = webkit_web_context_new();
    const std::string scheme(APP_SCHEME);
    // The handler gets `this` without a reference or destroy callback, so the host has to exist
    // for as long as the context can serve requests.
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &WebViewHost::serve_asset,
                                           this, nullptr);
    // A secure context, like a page served over https: APIs such as crypto.randomUUID stay
    // available to the page.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_), scheme.c_str());
    if (automation_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started",
                         G_CALLBACK(&WebViewHost::on_automation_started), this);
    }

    content_ = webkit_user_content_manager_new();
    // The with_reply form gives the page a promise for each message, which on_script_message
    // settles. The null world name selects the page's own script world.
    const std::string channel(IPC_CHANNEL);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, channel.c_str(), nullptr);
    // The signal detail after "::" is the channel name, so on_script_message sees messages of this
    // channel only.
    const std::string signal = "script-message-with-reply-received::" + channel;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(&WebViewHost::on_script_message), this);
    const std::string source = bridge_script();
    // Injected at document start so that the bridge exists before the page's own scripts run.
    // Frames inside the page do not get the script.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
}

WebViewHost::~WebViewHost() {
    // view_ is null if create_view never ran or the view has already been destroyed. Otherwise the
    // weak pointer must be removed, or GObject would later write null into the freed host.
    if (view_ != nullptr) {
        g_signal_handlers_disconnect_by_data(view_, this);
        g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
    // Others, such as a view that is still alive, may hold references to these two objects, so
    // dropping ours need not destroy them. Disconnecting first keeps their signals from reaching a
    // deleted host.
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(content_);
    g_object_unref(context_);
}

// Returns the view with a floating reference, which the container it is added to takes over. The
// host keeps no reference of its own.
WebKitWebView* WebViewHost::create_view() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, debug_enabled());
    // The context, the content manager and the automation flag can be set only during
    // construction, hence g_object_new with properties instead of setters afterwards.
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, "settings",
        settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    // Sets view_ to null when the view is destroyed; the destructor and on_script_message test for
    // that.
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    g_signal_connect(view_, "close", G_CALLBACK(&WebViewHost::on_view_close), this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(&WebViewHost::on_web_process_terminated), this);
    return view_;
}

void WebViewHost::serve_asset(WebKitURISchemeRequest* request, gpointer self) {
    const auto* host = static_cast<WebViewHost*>(self);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string path = raw_path != nullptr ? raw_path : "";
    // Resolving may try several paths for one request. The callback only logs each miss; a null
    // result means that no candidate was embedded.
    const EmbeddedFile* file = host->description_.assets.resolve(path, [](std::string_view missed,
                                                                          std::string_view next) {
        log_debug("asset " + std::string(missed) + " not embedded, trying " + std::string(next));
    });
    if (file == nullptr) {
        finish_with_error(request, "no embedded page");
        return;
    }
    // decompress reports failure by throwing, and an exception must not unwind through WebKit's C
    // frames, so it is turned into a failed request here.
    auto bytes = std::make_unique<std::string>();
    try {
        *bytes = decompress(*file);
    } catch (const std::exception& e) {
        finish_with_error(request, e.what());
        return;
    }
    const auto size = static_cast<gint64>(bytes->size());
    // The GBytes uses the string's buffer without copying it, and free_string deletes the string
    // once the last reference is gone. The string must stay on the heap at a fixed address,
    // because a short string keeps its characters inside the object.
    std::string* raw = bytes.release();
    GBytes* data = g_bytes_new_with_free_func(raw->data(), raw->size(), &free_string, raw);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);

    const std::string type(file->content_type);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Without the header fetch() reports no Content-Type even though the response has one.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

gboolean WebViewHost::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                        WebKitScriptMessageReply* reply, gpointer self) {
    const auto* host = static_cast<WebViewHost*>(self);
    JSCContext* js = jsc_value_get_context(message);
    // These references let the router answer after this function has returned, when WebKit's own
    // may be gone. `answer` releases both, so it has to be called exactly once per message:
    // without a call they leak, and a second call would release them again.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    const IpcReply answer([js, reply](IpcOutcome outcome) {
        if (outcome.ok) {
            // Never throws: text that is not valid UTF-8 arrives with U+FFFD in place.
            const std::string json =
                outcome.value.dump(-1, ' ', false, Json::error_handler_t::replace);
            JSCValue* value = jsc_value_new_from_json(js, json.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            // Rejects the page's promise with this text.
            webkit_script_message_reply_return_error_message(reply, outcome.error.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    });

    // The result can be null for a value that has no JSON form, such as undefined; it is then read
    // as "null".
    char* text = jsc_value_to_json(message, 0);
    // Read with the depth bound every JSON from outside the process gets.
    const auto bounded = kolmir::parse_json(text != nullptr ? text : "null");
    g_free(text);
    // Text that parse_json refuses becomes a null Json, so every kind of bad input is judged in
    // one place, parse_bridge_message.
    const Json parsed = bounded ? Json(*bounded) : Json();
    const auto bridge_message = parse_bridge_message(parsed);
    if (!bridge_message) {
        // Failures are answered too, or the page's promise would stay pending. Returning TRUE
        // tells WebKit that the reply is taken care of.
        answer(IpcOutcome::failure("malformed IPC message"));
        return TRUE;
    }
    // The origin comes from the view's current URI, not from the message, so a page cannot name
    // its own. Without a view or a URI, origin_of gets an empty string.
    const char* uri = host->view_ != nullptr ? webkit_web_view_get_uri(host->view_) : nullptr;
    const IpcRequest request{host->description_.window.label, origin_of(uri != nullptr ? uri : ""),
                             bridge_message->command, bridge_message->args};
    host->router_.invoke(request, answer);
    return TRUE;
}

// Tells the automation client the application's name and version, then waits for the session to
// ask for a view.
void WebViewHost::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer self) {
    const auto* host = static_cast<WebViewHost*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, host->description_.identity.name.c_str());
    guint64 v[3];
    parse_version(host->description_.identity.version, v);
    webkit_application_info_set_version(info, v[0], v[1], v[2]);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(&WebViewHost::on_automation_create_view), self);
}

// The view returned here must have been created with is-controlled-by-automation set, which
// create_view does in automation mode.
WebKitWebView* WebViewHost::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    // The session drives the one window; the shell never opens a second one.
    return static_cast<WebViewHost*>(self)->view_;
}

// Emitted when the page closes itself, for example with window.close(). An empty on_close_ is
// allowed and makes this a no-op.
void WebViewHost::on_view_close(WebKitWebView*, gpointer self) {
    auto* host = static_cast<WebViewHost*>(self);
    if (host->on_close_) {
        host->on_close_();
    }
}

void WebViewHost::on_web_process_terminated(WebKitWebView* view,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer self) {
    auto* host = static_cast<WebViewHost*>(self);
    // The initial value also covers a reason that the switch does not list, which then counts as a
    // crash.
    PageEnd why = PageEnd::CRASHED;
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            why = PageEnd::CRASHED;
            break;
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            why = PageEnd::EXCEEDED_MEMORY_LIMIT;
            break;
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            why = PageEnd::ENDED_ON_REQUEST;
            break;
    }
    // The reason is only translated above; what happens to the page is recovery_'s decision, and
    // this switch carries it out on the same view.
    switch (host->recovery_.on_process_ended(why)) {
        case PageAction::NOTHING:
            break;
        case PageAction::RELOAD:
            // The app page itself (whatever was showing may not be it), in a new web process.
            webkit_web_view_load_uri(view, host->description_.window.url.c_str());
            break;
        case PageAction::SHOW_MESSAGE: {
            // Under a URI outside the app origin, so the bridge grants the message nothing; as
            // alternate content it leaves no history entry to go back from.
            const std::string html =
                restart_message_html(host->description_.identity, host->description_.window);
            webkit_web_view_load_alternate_html(view, html.c_str(), "about:blank", nullptr);
            break;
        }
    }
}

}  // namespace kolmir::shell::platform::gtk
