// MainViewController: the page's view controller. Its one change to the base:
// the finished web view gets a black background before the base runs.
#pragma once

#include "bridge/web_shell_controller.h"

namespace shell {

class MainViewController : public bridge::WebShellController {
 public:
    using bridge::WebShellController::WebShellController;
    void webViewDidFinishLoad(bridge::WebView& webView) override;
};

}  // namespace shell
