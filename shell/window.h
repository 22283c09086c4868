// Window and screen stand-ins: the window shows its root view controller,
// whose view (and with it the page) loads when the window becomes visible.
#pragma once

#include "bridge/web_shell_controller.h"

namespace shell {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

class Screen {
 public:
    static Screen& mainScreen();
    Rect bounds() const { return {0, 0, 320, 568}; }
};

class Window {
 public:
    explicit Window(Rect frame) : frame_(frame) {}
    const Rect& frame() const { return frame_; }

    bool autoresizesSubviews() const { return autoresizesSubviews_; }
    void setAutoresizesSubviews(bool on) { autoresizesSubviews_ = on; }

    bridge::WebShellController* rootViewController() const { return root_; }
    void setRootViewController(bridge::WebShellController* controller) { root_ = controller; }

    // Makes the window key and visible; loads the root controller's view.
    void makeKeyAndVisible() {
        key_ = true;
        visible_ = true;
        if (root_ != nullptr) root_->view();
    }
    bool isKeyWindow() const { return key_; }
    bool isVisible() const { return visible_; }

 private:
    Rect frame_;
    bool autoresizesSubviews_ = false;
    bridge::WebShellController* root_ = nullptr;
    bool key_ = false;
    bool visible_ = false;
};

// Interface orientation mask bits.
enum InterfaceOrientationMask : unsigned {
    kOrientationMaskPortrait = 1u << 1,
    kOrientationMaskLandscapeLeft = 1u << 4,
    kOrientationMaskLandscapeRight = 1u << 3,
    kOrientationMaskPortraitUpsideDown = 1u << 2,
    kOrientationMaskAll = kOrientationMaskPortrait | kOrientationMaskLandscapeLeft |
                          kOrientationMaskLandscapeRight | kOrientationMaskPortraitUpsideDown,
};

}  // namespace shell
