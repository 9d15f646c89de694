// The desktop window on Linux: GTK 3 with a WebKitGTK web view, built as a
// module of its own that the program loads only in the desktop mode (see
// platform/posix/webview.cpp). The headless server never loads GTK and
// WebKit, and whatever threads they start at load time are started after
// the program has set its signal mask, so they inherit it.
#include "platform/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "errors.h"

namespace vardeen {

namespace {

// Scheme, host and port of a URI: two addresses with the same three are of
// the same origin. The port of http and https is filled in where the URI
// leaves it out; a URI that does not parse has no origin.
struct Origin {
  std::string scheme, host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const char* uri) {
  if (!uri) return std::nullopt;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_SCHEME_NORMALIZE, nullptr);
  if (!parsed) return std::nullopt;
  Origin o;
  const char* host = g_uri_get_host(parsed);
  gchar* lower_host = host ? g_ascii_strdown(host, -1) : nullptr;
  gchar* lower_scheme = g_ascii_strdown(g_uri_get_scheme(parsed), -1);
  o.scheme = lower_scheme;
  o.host = lower_host ? lower_host : "";
  o.port = g_uri_get_port(parsed);
  g_free(lower_scheme);
  g_free(lower_host);
  g_uri_unref(parsed);
  return o;
}

bool is_web(const Origin& o) { return (o.scheme == "http" || o.scheme == "https") && !o.host.empty(); }

// Everything the signal handlers reach, alive for the whole event loop.
struct WindowState {
  const WebViewWindow* wanted = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* dialog = nullptr;  // the close confirmation while it is shown
  bool closing = false;         // the window goes without asking
  Origin own;                   // where the web interface is
};

bool confirmed(WindowState& st) {
  const CloseConfirmation& c = *st.wanted->confirm_close;
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(st.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", c.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), st.wanted->title.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), c.cancel.c_str(), GTK_RESPONSE_CANCEL, c.ok.c_str(),
                         GTK_RESPONSE_OK, nullptr);
  // As in an OK/Cancel message box, Enter means OK and Escape cancels.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  st.dialog = dialog;
  int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  st.dialog = nullptr;
  gtk_widget_destroy(dialog);
  return answer == GTK_RESPONSE_OK || st.closing;
}

// "delete-event": true keeps the window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& st = *static_cast<WindowState*>(data);
  if (st.dialog) return TRUE;  // the question is being asked already
  if (st.closing || !st.wanted->confirm_close) return FALSE;
  return !confirmed(st);
}

gboolean poll_close(gpointer data) {
  auto& st = *static_cast<WindowState*>(data);
  if (st.closing || !st.wanted->close_now || !st.wanted->close_now()) return G_SOURCE_CONTINUE;
  st.closing = true;
  if (st.dialog)
    gtk_dialog_response(GTK_DIALOG(st.dialog), GTK_RESPONSE_OK);  // confirmed() then lets the window go
  else
    gtk_widget_destroy(st.window);
  return G_SOURCE_REMOVE;
}

// The window shows the web interface and nothing else: a navigation stays
// in the window only on the interface's own origin. Other web addresses,
// and links that ask for a new window (the boot menu's "Åbn /menu.ipxe"),
// open in the system's browser; every other scheme goes nowhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  auto& st = *static_cast<WindowState*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto target = origin_of(uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target && *target == st.own) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (target && is_web(*target))
    gtk_show_uri_on_window(GTK_WINDOW(st.window), uri, GDK_CURRENT_TIME, nullptr);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

namespace {

void show(const WebViewWindow& wanted) {
  // Fails cleanly where there is no display to connect to.
  if (!gtk_init_check(nullptr, nullptr)) throw Error("ingen skærm at vise vinduet på");

  WindowState st;
  st.wanted = &wanted;
  auto own = origin_of(wanted.url.c_str());
  if (!own || !is_web(*own)) throw Error("ugyldig adresse for vinduet: " + wanted.url);
  st.own = *own;
  st.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(st.window), wanted.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(st.window), wanted.width, wanted.height);
  GdkGeometry geometry{};
  geometry.min_width = wanted.min_width;
  geometry.min_height = wanted.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(st.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_icon_name(GTK_WINDOW(st.window), "vardeen");

  // Nothing of the page is kept on disk: the web interface keeps its state
  // on the server.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  gtk_container_add(GTK_CONTAINER(st.window), view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &st);
  g_signal_connect(st.window, "delete-event", G_CALLBACK(on_delete), &st);
  g_signal_connect(st.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_timeout_add(200, poll_close, &st);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), wanted.url.c_str());
  gtk_widget_show_all(st.window);
  gtk_main();
  // The poll must not outlive `st`.
  g_source_remove_by_user_data(&st);
}

}  // namespace

}  // namespace vardeen

// The module's one entry, without exceptions across the boundary: 0 once
// the window was shown and closed, else 1 with the reason in `error` (cut to
// `size` bytes, NUL-terminated).
extern "C" __attribute__((visibility("default"))) int vardeen_webview_show(
    const vardeen::WebViewWindow* wanted, char* error, size_t size) {
  try {
    vardeen::show(*wanted);
    return 0;
  } catch (const std::exception& e) {
    if (size > 0) {
      std::strncpy(error, e.what(), size - 1);
      error[size - 1] = '\0';
    }
    return 1;
  }
}
