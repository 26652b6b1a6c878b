#pragma once
// A state machine's table written the way its documentation draws it: one row per state, with
// the state's work, its edges, its status text, whether it is quiet and, for the synchronous
// kinds, the retry wrapper's tries, pause and final failure. Installing the rows completes the
// edges (every state name becomes an edge of every state) and refuses, there and then, a table
// whose edges lead to no state: a typo in a table fails the state machine's constructor, not a
// sensor's run an hour later.
//
//   SyncStateRows(*this)
//       .row({.name = "serial", .work = bind_work(this, &FsmReader::_serial),
//             .edges = {{"next", "inventory1"}}, .description = "", .retries = 999, .delay = 1})
//       .row({.name = "inventory1", .work = bind_work(this, &FsmReader::_inventory1),
//             .edges = {{"next", "ver"}}, .retries = 3, .delay = 2, .doreset = true})
//       .row({.name = "checkupdatefirmware", .work = ..., .edges = {{"next", "reset"}},
//             .description = "Checking Firmware", .retries = 3, .delay = 1, .failedge = "next"})
//       .row({.name = "exit", .edges = {{"next", "exit"}}})
//       .install();
//
// Columns and fields: State = name, Work = work, Edges = edges, Status text = description
// (omitted: none; "": empty), Quiet = quiet, Tries = retries, Pause = delay, Final failure =
// failedge ("edge next": "next") or doreset ("reset"); "run loop" is neither.
#include <map>
#include <optional>
#include <string>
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

// One row of a synchronous state machine's table. A state without work (the "exit" row) is
// never run; its retry columns are ignored.
struct SyncStateRow {
    std::string name;
    SyncWork work{};
    std::map<std::string, std::string> edges{};
    std::optional<std::string> description = std::nullopt;
    bool quiet = false;
    int retries = 1;
    double delay = 1.0;
    // The edge returned when the last attempt fails; none passes the failure on.
    std::optional<std::string> failedge = std::nullopt;
    // The last failed attempt resets the device (where the kind offers it) and fails the state.
    bool doreset = false;
};

// One row of an event-loop state machine's table: these kinds have no retry wrapper (every
// failure goes to the run loop, which runs the state again after a growing pause). A state
// that the run may go on without bounds its repeats and names the edge taken after the last.
struct AsyncStateRow {
    std::string name;
    AsyncWork work{};
    std::map<std::string, std::string> edges{};
    std::optional<std::string> description = std::nullopt;
    bool quiet = false;
    std::optional<int> repeats = std::nullopt;
    std::optional<std::string> failedge = std::nullopt;
};

// The check every table passes when it is installed: names unique, every edge (and final-
// failure edge) leading to a state or terminal name of the table, the start state present.
// Throws FsmEdgeError naming the first fault.
struct RowEdges {
    std::string name;
    const std::map<std::string, std::string>* edges;
    std::optional<std::string> failedge;
};
void check_state_rows(const std::vector<RowEdges>& rows, const std::vector<std::string>& terminals,
                      const std::string& start);

class SyncStateRows {
  public:
    explicit SyncStateRows(SyncFsm& fsm) : fsm_(fsm) {}

    SyncStateRows& row(SyncStateRow row);
    // A name that ends the run and has no state (the first generation's "exit").
    SyncStateRows& terminal(std::string name);

    // Checks the rows, wraps each work in fsmretrywrap with its row's retry columns, completes
    // the edges and replaces the state machine's table. Throws FsmEdgeError on a faulty table.
    void install();

  private:
    SyncFsm& fsm_;
    std::vector<SyncStateRow> rows_;
    std::vector<std::string> terminals_;
};

class AsyncStateRows {
  public:
    explicit AsyncStateRows(AsyncFsm& fsm) : fsm_(fsm) {}

    AsyncStateRows& row(AsyncStateRow row);

    // Checks the rows, completes the edges and replaces the state machine's table. Throws
    // FsmEdgeError on a faulty table.
    void install();

  private:
    AsyncFsm& fsm_;
    std::vector<AsyncStateRow> rows_;
};

}  // namespace kelvo
