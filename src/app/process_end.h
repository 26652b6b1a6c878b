#pragma once
// How the program ends. Sensor workers are daemon threads: the stop event asks them to stop
// and waits a bounded time, but a worker in the middle of an exchange (a read with its
// silence time-out, an upload, a permit wait) may still be running when the UI loop is over,
// and keeps using the bus, DeviceList, the semaphores, the FTDI library object, the key
// stores, curl and OpenSSL. A normal return from main would run every static destructor and
// the libraries' exit handlers under it. So the program flushes what it wrote and ends the
// process without them: the workers stop where they are, with everything they use intact.
namespace kelvo {

// Flushes standard output and standard error (C and C++ streams), then ends the process with
// `code` without running destructors of static objects or exit handlers.
[[noreturn]] void end_process(int code);

}  // namespace kelvo
