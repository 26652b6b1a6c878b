#pragma once
// The first generation's row updates. Each goes to the sensor's row as the row calls every
// generation sends (through RowPort, so the row shows status, serial, owner, progress and
// spinner), and also, as this generation always did, as {"kelvosensorinfo": {"portid": ...,
// key: value}} messages on the screen's queue. Both are skipped when they repeat what this
// object sent last (forced calls reach the row again; the screen messages have no force).
#include <optional>
#include <string>

#include "core/json.h"
#include "core/queue_network.h"
#include "engine/row_port.h"

namespace kelvo::kelvo1 {

class Kelvo1Row {
  public:
    Kelvo1Row(std::string rowqname, std::string screenqname, std::string portid,
              QueueNetwork& bus = qnet());

    void set_status(const std::optional<std::string>& text, bool force = false);
    void set_serial(const std::string& serial, bool force = false);
    void set_username(const std::string& name, bool force = false);
    void set_progress(double value, bool force = false);
    // progress + 5, always sent.
    void set_progress_update();
    void start_progressspinner();
    void stop_progressspinner(bool force = false);
    double progress() const { return row_.progress(); }

  private:
    void info(const std::string& key, const Json& value);

    RowPort row_;
    QueueNetwork& bus_;
    std::string screenqname_;
    std::string portid_;
    Json sent_ = Json::object();  // key -> last value put on the screen's queue
};

}  // namespace kelvo::kelvo1
