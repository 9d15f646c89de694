// Builds without a web view of their own: the desktop mode shows the web
// interface in the system's browser instead.
#include "platform/webview.h"

#include "errors.h"

namespace vardeen {

void show_webview(const WebViewWindow&) { throw Error("ingen webvisning i denne udgave"); }

}  // namespace vardeen
