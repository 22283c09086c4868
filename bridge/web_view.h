// The web view stand-in: it "loads" the start page from the bundle and tells
// its delegate when the load has finished (on the main run loop, as a real
// web view would). The page's calls reach the bridge through the page host.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace bridge {

class WebView {
 public:
    WebView() = default;
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Starts loading page; didFinishLoad runs later on the main run loop.
    void loadPage(const std::filesystem::path& page);
    const std::filesystem::path& page() const { return page_; }
    bool pageFound() const { return pageFound_; }
    bool isLoading() const { return loading_; }

    const std::string& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::string colour) { backgroundColor_ = std::move(colour); }

    // Called when the load has finished (set by the controller).
    std::function<void(WebView&)> didFinishLoad;

    ~WebView();

 private:
    std::filesystem::path page_;
    bool pageFound_ = false;
    bool loading_ = false;
    std::string backgroundColor_ = "white";
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace bridge
