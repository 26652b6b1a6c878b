#include "ui/notify_popup.h"

namespace kelvo {

NotifyPopup::NotifyPopup(QString title, QString icon, QString buttontext,
                         std::function<void()> onpresscallback, QObject* parent)
    : QObject(parent),
      title_(std::move(title)),
      icon_(std::move(icon)),
      buttontext_(std::move(buttontext)),
      onpresscallback_(std::move(onpresscallback)) {}

void NotifyPopup::dismiss() {
    // The layout reports its close as a dismissal too; only the first one counts.
    if (!open_) return;
    open_ = false;
    emit isopenChanged();
    if (onpresscallback_) onpresscallback_();
    emit dismissed();
}

}  // namespace kelvo
