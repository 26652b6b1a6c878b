#pragma once
// A modal overlay with a turning icon and a status text, shown over a screen while a state
// machine does something the user must wait for. The object holds the values the layout
// draws; the layout animates towards them (the fade-in, the turn of the icon).
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <memory>

namespace kelvo {

class LoadingOverlay : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("shown by a screen")
    Q_PROPERTY(QString status READ status WRITE set_status NOTIFY changed)
    Q_PROPERTY(double loadingiconangle MEMBER loadingiconangle_ NOTIFY changed)
    Q_PROPERTY(double loadingiconsize MEMBER loadingiconsize_ NOTIFY changed)
    Q_PROPERTY(double loadingiconalpha MEMBER loadingiconalpha_ NOTIFY changed)
    // The icon turns (2 degrees per 0.01 s) while this is true.
    Q_PROPERTY(bool spinning MEMBER spinning_ NOTIFY changed)
    // Durations (ms) of the layout's move to the current size and opacity.
    Q_PROPERTY(int size_ms MEMBER size_ms_ NOTIFY changed)
    Q_PROPERTY(int alpha_ms MEMBER alpha_ms_ NOTIFY changed)

  public:
    explicit LoadingOverlay(QObject* parent = nullptr);

    QString status() const { return status_; }
    void set_status(const QString& status);

    void show(const QString& status = {});
    void dismiss();
    void reset();

    bool spinning() const { return spinning_; }
    double loadingiconsize() const { return loadingiconsize_; }
    double loadingiconalpha() const { return loadingiconalpha_; }

  signals:
    void changed();
    // The layout restarts the fade-in from transparent.
    void fadein();

  private:
    QString status_;
    double loadingiconangle_ = 0;
    double loadingiconsize_ = 50;
    double loadingiconalpha_ = 1;
    bool spinning_ = false;
    int size_ms_ = 0;
    int alpha_ms_ = 0;
};

// Behaviour of a screen that can show one loading overlay.
class LoadingOverlayPlugin {
  public:
    virtual ~LoadingOverlayPlugin() = default;

    void show_loadingoverlay(const QString& status = QStringLiteral("Loading..."));
    void dismiss_loadingoverlay();
    LoadingOverlay* loadingoverlay() const { return loadingoverlay_.get(); }

  protected:
    // The overlay appeared or went away.
    virtual void loadingoverlay_changed() = 0;

  private:
    std::unique_ptr<LoadingOverlay> loadingoverlay_;
};

}  // namespace kelvo
