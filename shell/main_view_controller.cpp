/*
 * Darkens the finished web view first, then runs the base controller's load handling.
 */
#include "shell/main_view_controller.h"

namespace shell {

void MainViewController::webViewDidFinishLoad(bridge::WebView& webView) {
    webView.setBackgroundColor("black");
    bridge::WebShellController::webViewDidFinishLoad(webView);
}

}  // namespace shell
