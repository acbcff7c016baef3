#pragma once
// The window's web view: its context with the `app` page scheme, the IPC channel, the injected
// bridge, the page's recovery when its web content process dies and, in automation mode, the
// WebDriver hooks. Main thread only.

#include <webkit2/webkit2.h>

#include <functional>

#include "app_description.h"
#include "ipc.h"
#include "page_recovery.h"

namespace kolmir::shell::platform::gtk {

class WebViewHost {
  public:
    // `description` and `router` must outlive the host. `on_close` runs when the page or a
    // WebDriver session asks to close the view.
    WebViewHost(const AppDescription& description, const IpcRouter& router, bool automation,
                std::function<void()> on_close);
    ~WebViewHost();
    WebViewHost(const WebViewHost&) = delete;
    WebViewHost& operator=(const WebViewHost&) = delete;

    // The view, floating until a container takes it. Created once.
    WebKitWebView* create_view();
    WebKitWebView* view() const { return view_; }

  private:
    static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                      gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session,
                                                    gpointer self);
    static void on_view_close(WebKitWebView* view, gpointer self);
    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer self);

    const AppDescription& description_;
    const IpcRouter& router_;
    const bool automation_;
    std::function<void()> on_close_;
    PageRecovery recovery_;
    WebKitWebContext* context_ = nullptr;          // owned (one reference)
    WebKitUserContentManager* content_ = nullptr;  // owned (one reference)
    WebKitWebView* view_ = nullptr;                // owned by the window once added; weak
};

}  // namespace kolmir::shell::platform::gtk
