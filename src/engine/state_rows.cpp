/*
 * Turns a vector of rows into a checked state table and puts it into a synchronous or an
 * event-loop machine. Both install_rows overloads take the same path: check_rows looks at the
 * table as a whole, a loop refuses unfitting columns, work_of and state_of empty each row into a
 * state, and TableInstaller assembles the states. The machine's fsmstart is read during the check,
 * so it must be set before installing. The new table is assigned in the last statement, so a throw
 * on the way leaves the old one in place.
 */
#include "engine/state_rows.h"

#include <set>
#include <variant>
#include <utility>

namespace kelvo {

namespace {

const std::string kExit = "exit";

std::string row_fault(const std::string& state, const std::string& what) {
    return "Fsm table error: state " + state + " " + what;
}

// The check every table passes: names unique, every edge leading to a name of the table, a
// final "next" backed by a "next" edge, the start state present.
void check_rows(const std::vector<StateRow>& rows, const std::string& start) {
    std::set<std::string> names{kExit};
    for (const auto& row : rows) {
        if (row.state.empty()) throw FsmEdgeError("Fsm table error: a state without a name");
        // The set starts out with exit, so that edges may lead there without a row for it. That
        // seed would make even the first exit row look like a duplicate, so exit is exempt here
        // and the second loop counts its rows.
        if (row.state != kExit && !names.insert(row.state).second)
            throw FsmEdgeError("Fsm table error: state " + row.state + " listed twice");
    }
    std::set<std::string> seen;
    // A second pass, since an edge may lead to a row further down whose name the first pass had
    // not yet collected.
    for (const auto& row : rows) {
        if (row.state == kExit && !seen.insert(kExit).second)
            throw FsmEdgeError("Fsm table error: state exit listed twice");
        for (const auto& [edge, target] : row.edges) {
            if (!names.count(target))
                throw FsmEdgeError("Fsm edge error: " + row.state + " -> " + edge + " -> " + target);
        }
        if (row.final == Final::next && !row.edges.count("next"))
            throw FsmEdgeError("Fsm edge error: " + row.state + " -> next (final failure) -> None");
        if (row.unplug && !row.edges.count("unplugged") && !names.count("unplugged"))
            throw FsmEdgeError(row_fault(row.state, "checks the plug without an unplugged state"));
    }
    if (!names.count(start) || start == kExit)
        throw FsmEdgeError("Fsm table error: no start state " + start);
}

// A row's work for the kind that runs Work: an empty work when the row has none, and a table
// error when the row's work is of the other kind.
template <typename Work>
Work work_of(StateRow& row) {
    if (Work* work = std::get_if<Work>(&row.work)) return std::move(*work);
    // A row without work holds an empty SyncWork, the variant's first alternative, so such
    // event-loop rows get here too. What decides is whether the function is filled, not its type.
    const bool has_work = std::visit([](const auto& work) { return bool(work); }, row.work);
    if (!has_work) return Work{};
    throw FsmEdgeError(row_fault(row.state, "with a work of the other kind"));
}

// The listed edges of a row; an unplug check lists "unplugged" with it.
template <typename Work>
BasicState<Work> state_of(StateRow& row) {
    BasicState<Work> state;
    state.name = row.state;
    for (auto& [edge, target] : row.edges) {
        state.nxtstateedges.emplace(edge, target);
        state.listed.insert(edge);
    }
    if (row.unplug) {
        // emplace keeps an existing key: a row that lists {"unplugged", "serial"} keeps serial as
        // its target, and without such an entry the edge leads to the state unplugged.
        state.nxtstateedges.emplace("unplugged", "unplugged");
        state.listed.insert("unplugged");
    }
    state.description = std::move(row.status);
    state.quiet = row.quiet;
    return state;
}

}  // namespace

// Builds a table for the state machine kinds; a friend of the table.
struct TableInstaller {
    template <typename Work>
    static BasicStateTable<Work> build(std::vector<BasicState<Work>> states) {
        BasicStateTable<Work> table;
        for (auto& state : states) table.add(std::move(state));
        if (!table.contains(kExit)) table.add_terminal(kExit);
        table.complete_edges();
        return table;
    }
};

void install_rows(SyncFsm& fsm, std::vector<StateRow> rows) {
    check_rows(rows, fsm.fsmstart);
    for (const auto& row : rows) {
        if (row.repeats)
            throw FsmEdgeError(row_fault(row.state, "bounds its repeats: event-loop kinds only"));
        // Zero passes: the wrapper's loop then makes no attempt and yields an empty edge without
        // calling the work.
        if (row.tries && *row.tries < 0)
            throw FsmEdgeError(row_fault(row.state, "with negative tries"));
    }
    std::vector<SyncState> states;
    std::vector<SyncWork> works;
    for (auto& row : rows) works.push_back(work_of<SyncWork>(row));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        StateRow& row = rows[i];
        SyncState state = state_of<SyncWork>(row);
        if (SyncWork work = std::move(works[i])) {
            if (row.unplug) {
                // The plug check goes inside the retry wrapper, so it runs again before each
                // attempt, and its edge counts as a result, not as a failure. The machine is held
                // by reference and must stay at its address while the table is in use.
                work = [&fsm, work = std::move(work)]() -> Edge {
                    if (!fsm.isstillpluggedin()) return "unplugged";
                    return work();
                };
            }
            // One of these columns is enough to bring in the wrapper, with one try and a 1.0
            // second pause for those left out. With tries 3 and pause 2 a work that keeps failing
            // runs three times with two pauses, 4 seconds in all; with final next alone the first
            // failure already takes the next edge.
            if (row.tries || row.pause || row.final != Final::runloop) {
                FsmRetry retry;
                retry.retries = row.tries.value_or(1);
                retry.delay = row.pause.value_or(1.0);
                retry.doreset = row.final == Final::reset;
                if (row.final == Final::next) retry.failedge = "next";
                work = fsm.fsmretrywrap(retry, std::move(work));
            }
            state.func = std::move(work);
        }
        states.push_back(std::move(state));
    }
    fsm.fsm = TableInstaller::build(std::move(states));
}

void install_rows(AsyncFsm& fsm, std::vector<StateRow> rows) {
    check_rows(rows, fsm.fsmstart);
    for (const auto& row : rows) {
        if (row.tries || row.pause || row.final == Final::reset)
            throw FsmEdgeError(row_fault(row.state, "with retry columns: synchronous kinds only"));
        if (row.repeats.has_value() != (row.final == Final::next))
            throw FsmEdgeError(row_fault(row.state, "needs both repeats and a final next"));
    }
    std::vector<AsyncWork> works;
    for (auto& row : rows) works.push_back(work_of<AsyncWork>(row));
    std::vector<AsyncState> states;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        StateRow& row = rows[i];
        AsyncState state = state_of<AsyncWork>(row);
        AsyncWork work = std::move(works[i]);
        if (work && row.unplug) {
            // A coroutine lambda reads its captures through the closure, so the func stored in the
            // state must outlive the awaitable it returned.
            state.func = [&fsm, work = std::move(work)]() -> asio::awaitable<Edge> {
                if (!fsm.isstillpluggedin()) co_return "unplugged";
                co_return co_await work();
            };
        } else {
            state.func = std::move(work);
        }
        state.repeats = row.repeats;
        if (row.final == Final::next) state.failedge = "next";
        states.push_back(std::move(state));
    }
    fsm.fsm = TableInstaller::build(std::move(states));
}

}  // namespace kelvo
