#pragma once
// SHA-256, as sha256_hex of cloud/sigv4.h gives it, of data that arrives piece by piece.
#include <memory>
#include <string>
#include <string_view>

namespace kelvo {

// The digest of data that arrives piece by piece (none of it kept).
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view piece);
    // The digest in hex of everything updated; the stream cannot be used afterwards.
    std::string hex_digest();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace kelvo
