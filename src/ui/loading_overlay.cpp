/*
 * Holds the target values and durations that the layout animates, and manages the one overlay a
 * screen may have. The plugin creates the overlay on the first show request and hands it to the
 * event loop for deletion on dismissal.
 */
#include "ui/loading_overlay.h"

namespace kelvo {

LoadingOverlay::LoadingOverlay(QObject* parent) : QObject(parent) {
    reset();
}

void LoadingOverlay::set_status(const QString& status) {
    if (status_ == status) return;
    status_ = status;
    emit changed();
}

// Restores the icon's drawn values with no animation time; the status and the spinning flag keep
// their values.
void LoadingOverlay::reset() {
    loadingiconangle_ = 0;
    loadingiconsize_ = 50;
    loadingiconalpha_ = 1;
    size_ms_ = alpha_ms_ = 0;
    emit changed();
}

void LoadingOverlay::show(const QString& status) {
    status_ = status;
    loadingiconangle_ = 0;
    spinning_ = true;
    loadingiconsize_ = 50;
    size_ms_ = 0;
    // From transparent to opaque in 0.5 s.
    loadingiconalpha_ = 1;
    alpha_ms_ = 500;
    emit changed();
    emit fadein();
}

void LoadingOverlay::dismiss() {
    spinning_ = false;
    loadingiconsize_ = 200;
    size_ms_ = 200;
    loadingiconalpha_ = 0;
    alpha_ms_ = 100;
    emit changed();
}

void LoadingOverlayPlugin::show_loadingoverlay(const QString& status) {
    // With an overlay already up, a further request changes just the text and does not restart the
    // fade-in.
    if (!loadingoverlay_) {
        loadingoverlay_ = std::make_unique<LoadingOverlay>();
        loadingoverlay_->show();
        loadingoverlay_changed();
    }
    loadingoverlay_->set_status(status);
}

void LoadingOverlayPlugin::dismiss_loadingoverlay() {
    if (!loadingoverlay_) return;
    loadingoverlay_->dismiss();
    // The layout's item goes first, then the object it draws.
    auto gone = std::move(loadingoverlay_);
    // The pointer is already empty here, so a layout that reads loadingoverlay() on this signal
    // gets null.
    loadingoverlay_changed();
    gone.release()->deleteLater();
}

}  // namespace kelvo
