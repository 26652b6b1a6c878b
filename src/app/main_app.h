#pragma once
// The application object: builds the interface, follows the application's lifecycle, drains
// the "mainapp" queue on the UI thread and, through its thread-management core, starts and
// stops the version check and discovery.
#include <QObject>
#include <QQmlEngine>
#include <QQuickWindow>
#include <memory>
#include <string>

#include "app/window_settings.h"
#include "core/logger.h"
#include "core/queue_network.h"
#include "engine/app_controller.h"
#include "ui/layout_files.h"
#include "ui/top_app_container.h"
#include "ui/ui_trigger.h"

namespace kelvo {

class MainApp : public QObject {
    Q_OBJECT
  public:
    MainApp(bool issingleton, ThreadLaunchers launchers,
            WindowSettings settings = window_settings("linux"),
            std::string platform = toolkitplatform());
    ~MainApp() override;

    // Builds the interface, shows the window, runs the start event and the UI loop, then the
    // stop event. Returns the loop's exit code.
    int run();

    // The build event: window, layout files, container with navigation bar and manager.
    void build();
    // Ends the UI loop; the stop event follows.
    void kill();
    void start_externalprocess(const std::string& appexe);
    void kill_threads() { core_.kill_threads(); }
    void launch_threads() { core_.launch_threads(); }

    // Lifecycle events.
    void on_start();
    void on_pause();
    void on_resume();
    void on_stop();

    bool issingleton() const { return issingleton_; }
    AppController& core() { return core_; }
    QQuickWindow* window() const { return window_.get(); }
    TopAppContainer* container() const { return container_.get(); }
    KelvoSyncerScreen* syncscreen() const;

  signals:
    void built();
    void started();

  private:
    void drain();
    template <typename Handler>
    void for_every_screen(Handler handler);

    Logger logger_{"MainApp"};
    QueueNetwork& qnet_;
    bool issingleton_;
    WindowSettings settings_;
    std::string platform_;
    AppController core_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<Layouts> layouts_;
    std::unique_ptr<QQuickWindow> window_;
    std::unique_ptr<TopAppContainer> container_;
    QQuickItem* root_ = nullptr;
    bool stopped_ = false;
    bool paused_ = false;
    bool first_frame_ = false;
    UiTrigger trigger_;
};

}  // namespace kelvo
