#pragma once
// The row calls that the steps shared by the first and second generation make on a sensor's
// row. Each generation keeps its own row object (the first generation also tells the screen);
// DeviceRowOf lends it to the shared steps.
#include <optional>
#include <string>

namespace kelvo {

class DeviceRow {
  public:
    virtual ~DeviceRow() = default;
    virtual void set_status(const std::optional<std::string>& text) = 0;
    virtual void set_username(const std::string& name) = 0;
    virtual void set_progress(double value) = 0;
    // Progress + 5, always sent.
    virtual void set_progress_update() = 0;
    virtual void start_progressspinner() = 0;
    virtual void stop_progressspinner() = 0;
};

// Adapts any row object with these calls (RowPort, the first generation's row).
template <typename Row>
class DeviceRowOf : public DeviceRow {
  public:
    explicit DeviceRowOf(Row& row) : row_(row) {}
    void set_status(const std::optional<std::string>& text) override { row_.set_status(text); }
    void set_username(const std::string& name) override { row_.set_username(name); }
    void set_progress(double value) override { row_.set_progress(value); }
    void set_progress_update() override { row_.set_progress_update(); }
    void start_progressspinner() override { row_.start_progressspinner(); }
    void stop_progressspinner() override { row_.stop_progressspinner(); }

  private:
    Row& row_;
};

}  // namespace kelvo
