#pragma once
// The one gate before a sensor is told to erase its memory ("go"). The erase is cleared only
// when, in this state machine object, the sensor's whole memory was downloaded (every frame
// sound, their bytes equal to what the sensor reported) and then all of it was uploaded and
// acknowledged by the stats server, or written whole to the saved file of a build without
// network. Anything else (no download in this run, a download that ended early, an upload not
// yet acknowledged) keeps the data on the sensor.
#include <cstddef>
#include <optional>
#include <string>

namespace kelvo {

class EraseClearance {
  public:
    // A new download begins: whatever was cleared before no longer holds.
    void download_started() {
        *this = EraseClearance{};
        downloaded_ = Download::running;
    }
    void download_finished(bool complete, std::size_t records) {
        downloaded_ = complete ? Download::complete : Download::incomplete;
        records_ = records;
    }
    void upload_acknowledged() { delivered_ = true; }
    void saved_whole() { delivered_ = true; }

    bool download_attempted() const { return downloaded_ != Download::none; }
    bool download_incomplete() const { return downloaded_ == Download::incomplete; }

    // None when the erase may go out; otherwise why not.
    std::optional<std::string> refusal() const {
        switch (downloaded_) {
            case Download::none:
                return "nothing was downloaded in this run";
            case Download::running:
                return "the download did not finish";
            case Download::incomplete:
                return "the download was incomplete";
            case Download::complete:
                break;
        }
        if (records_ > 0 && !delivered_) return "the data has not been uploaded and acknowledged";
        return std::nullopt;
    }

  private:
    enum class Download { none, running, incomplete, complete };
    Download downloaded_ = Download::none;
    std::size_t records_ = 0;
    bool delivered_ = false;
};

}  // namespace kelvo
