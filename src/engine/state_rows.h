#pragma once
// A state machine's table written the way its documentation draws it: one row per state, with
// the columns state, work, edges, status text, quiet, tries, pause and what happens after the
// last try, and whether the work first checks that the sensor is still plugged in. The same
// row type serves both kinds:
//
//   install_rows(*this, {
//   //  state          work                           edges                     status  quiet  tries  pause  after the last try
//       {"serial",     bind_work(this, &Fsm::_serial), {{"next", "ver"}},         "",     false, 999,   1},
//       {"ver",        bind_work(this, &Fsm::_ver),    {{"next", "done"}},        none,   false, 3,     2,     Final::reset},
//       {"done",       bind_work(this, &Fsm::_done),   {{"next", "exit"}},        "Ready."},
//   });
//
// Installing the rows checks them, there and then, and refuses a table whose edges lead to no
// state: a typo in a table fails the state machine's constructor, not a sensor's run an hour
// later. "exit" is always a name of the table: it ends the run.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/async_fsm.h"
#include "engine/state.h"
#include "engine/sync_fsm.h"

namespace kelvo {

// A member function of a state machine as a state's work: bind_work(this, &FsmReader::_ver).
template <typename Fsm, typename Result>
std::function<Result()> bind_work(Fsm* self, Result (Fsm::*work)()) {
    return [self, work] { return (self->*work)(); };
}

// What happens when a state's last try fails.
enum class Final {
    runloop,  // the failure goes to the run loop (which logs it and, per kind, repeats the state)
    reset,    // the sensor is reset (where the kind offers it), then as runloop; synchronous only
    next,     // the failure is swallowed and the state takes its "next" edge
};

// One row of a table, for both kinds: the work is a synchronous or an event-loop work, and the
// installer of each kind takes only its own. Status text: none leaves the row's status as it
// is, "" empties it. The retry columns (tries, pause, reset) belong to the synchronous kinds,
// whose works the retry wrapper runs; a row that sets none of them and no final edge runs its
// work as it is. The event-loop kinds have no retry wrapper (their run loop repeats a failed
// state after a growing pause); a state they may go on without bounds its repeats and takes
// "next" after the last (final = next).
struct StateRow {
    std::string state;
    std::variant<SyncWork, AsyncWork> work{};
    std::map<std::string, std::string> edges{};
    std::optional<std::string> status = std::nullopt;
    bool quiet = false;
    std::optional<int> tries = std::nullopt;
    std::optional<double> pause = std::nullopt;
    Final final = Final::runloop;
    // The work first checks that the sensor is still plugged in and, when it is gone, takes
    // the "unplugged" edge without running.
    bool unplug = false;
    std::optional<int> repeats = std::nullopt;
};

// Checks the rows, wraps each work in its row's columns, completes the edges and replaces the
// state machine's table (its start state must be a row). Throws FsmEdgeError naming the first
// fault and leaves the old table as it was.
void install_rows(SyncFsm& fsm, std::vector<StateRow> rows);
void install_rows(AsyncFsm& fsm, std::vector<StateRow> rows);

}  // namespace kelvo
