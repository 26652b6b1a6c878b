#pragma once
// The calls a second-generation state machine puts on its row's queue, each sent only when its
// value differs from the last one this object sent (unless forced).
#include <optional>
#include <string>

#include "core/json.h"
#include "core/queue_network.h"

namespace kelvo {

class RowCalls {
  public:
    RowCalls(QueueNetwork& qnet, std::string rowqueue)
        : qnet_(qnet), rowqueue_(std::move(rowqueue)) {}

    void set_status(const std::optional<std::string>& text, bool force = false);
    void set_serial(const std::string& serial, bool force = false);
    void set_username(const std::string& name, bool force = false);
    void set_progress(double value, bool force = false);
    // progress + 5, always sent.
    void set_progress_update();
    void start_progressspinner();
    void stop_progressspinner(bool force = false);

    double progress = 0;

  private:
    void put(const std::string& fn, const Json& arg);

    QueueNetwork& qnet_;
    std::string rowqueue_;
    std::optional<Json> status_, serial_, username_, progress_sent_;
    std::optional<bool> spinner_;
};

}  // namespace kelvo
