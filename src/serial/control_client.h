#pragma once
// A small JSON-over-HTTP client for the simulator's control interface on this machine.
#include <memory>
#include <string>

#include "core/json.h"

namespace kelvo {

class ControlClient {
  public:
    explicit ControlClient(std::string base);
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // The JSON reply of a 2xx answer (null when the body is empty). Any other status fails
    // with Ftd2xxError carrying the reply's "error" text; so does an unreachable server.
    Json get(const std::string& path);
    Json post(const std::string& path, const Json& body = Json::object());

    // A path segment with every byte outside [A-Za-z0-9._~-] percent-encoded.
    static std::string escape(const std::string& segment);

  private:
    Json request(const std::string& method, const std::string& path, const std::string* body);

    std::string base_;
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace kelvo
