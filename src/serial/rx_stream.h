#pragma once
// Scoped use of a link with an echo of received text on standard output (a console aid; the
// state machines do not use it). Entering gives the link an echo queue, starts the echo
// thread Thread_RxStream and opens the port; leaving stops the thread and closes the port.
// Text reaches the queue only from reads and exchanges asked to log (logio).
#include <memory>

#include "core/thread.h"
#include "serial/ftdi_link.h"
#include "serial/serial_sys.h"

namespace kelvo {

class RxStreamScope {
  public:
    explicit RxStreamScope(SerialSys& link);
    explicit RxStreamScope(FtdiLink& link);
    ~RxStreamScope();
    RxStreamScope(const RxStreamScope&) = delete;
    RxStreamScope& operator=(const RxStreamScope&) = delete;

  private:
    template <typename Link>
    void enter(Link& link);
    void stop() noexcept;

    SerialLink& link_;
    ThreadHandle thread_;
};

}  // namespace kelvo
