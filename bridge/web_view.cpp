/*
 * Simulates loading a page: it notes the path and whether the file exists, then reports completion
 * from a later main-queue block, even for a missing file.
 */
#include "bridge/web_view.h"

#include <system_error>

#include "platform/dispatch.h"
#include "platform/log.h"

namespace bridge {

void WebView::loadPage(const std::filesystem::path& page) {
    page_ = page;
    std::error_code ec;
    pageFound_ = std::filesystem::is_regular_file(page, ec);
    if (!pageFound_) platform::logWarn("web view: start page " + page.string() + " not found");
    loading_ = true;
    std::weak_ptr<bool> alive = alive_;
    platform::mainQueue().async([this, alive] {
        if (alive.expired()) return;
        // Cleared first, so the callback sees the load as finished.
        loading_ = false;
        if (didFinishLoad) didFinishLoad(*this);
    });
}

WebView::~WebView() = default;

}  // namespace bridge
