#pragma once
// The control API: plug and unplug sensors, faults on demand, inspection of sensors, the
// server database, the request journal and the stored objects, and the FTDI chip
// operations of the simulated D2XX backend.
#include "http_front.h"
#include "journal.h"
#include "object_store.h"
#include "s3_server.h"
#include "simulator.h"
#include "stats_server.h"

namespace kelvo::sim {

class ControlApi {
  public:
    ControlApi(Simulator& sim, StatsServer& stats, S3Server& s3, ObjectStore& store,
               Journal& journal)
        : sim_(sim), stats_(stats), s3_(s3), store_(store), journal_(journal) {}

    void install(HttpFront& http);

  private:
    Simulator& sim_;
    StatsServer& stats_;
    S3Server& s3_;
    ObjectStore& store_;
    Journal& journal_;
};

}  // namespace kelvo::sim
