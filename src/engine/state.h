#pragma once
// A state of a device state machine and the table of all its states. A state's work returns
// the name of an edge; once the table is complete, every state name is also an edge of every
// state, so a work may jump to any state by returning its name. In strict mode a work may take
// only the edges its row lists. Tables are built by the installer (engine/state_rows.h).
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/strict_tables.h"

namespace kelvo {

// What a state's work returns: an edge name, or none (a retry wrapper that ran nothing).
using Edge = std::optional<std::string>;

struct FsmEdgeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Work is the callable type of a state's work: synchronous or a coroutine.
template <typename Work>
struct BasicState {
    std::string name = "null";
    Work func{};
    // edge name -> state name; an edge without a state name is an error when taken.
    std::map<std::string, std::optional<std::string>> nxtstateedges{};
    // The edges the state's row lists (before completion): all a work may take when strict.
    std::set<std::string> listed{};
    // Status text sent to the row on entry; none (or empty) leaves the row's status as it is.
    std::optional<std::string> description = std::nullopt;
    // A quiet state writes no log line on entry.
    bool quiet = false;
    // Event-loop kinds only (the synchronous kinds wrap their work in retries instead): how
    // often a failed state runs again before the run loop takes `failedge`; none: without end.
    std::optional<int> repeats = std::nullopt;
    std::optional<std::string> failedge = std::nullopt;
};

struct TableInstaller;

template <typename Work>
class BasicStateTable {
  public:
    using State = BasicState<Work>;

    bool contains(const std::string& name) const { return states_.count(name) != 0; }

    // The state object of name; nullptr for a terminal name or a name not in the table.
    const State* find(const std::string& name) const {
        auto it = states_.find(name);
        return it == states_.end() || !it->second ? nullptr : &*it->second;
    }

    const State& at(const std::string& name) const {
        if (const State* state = find(name)) return *state;
        throw FsmEdgeError("Fsm state error: no state " + name);
    }

    // The state that edge leads to from state; an edge that is not one of the state's, or
    // leads nowhere, is an FsmEdgeError, and so is, in strict mode, an edge its row does not
    // list.
    std::string target(const State& from, const Edge& edge) const {
        const std::string edgename = edge.value_or("None");
        if (edge && strict_tables() && !from.listed.count(*edge)) {
            throw FsmEdgeError("Fsm edge error (strict): " + from.name + " -> " + edgename +
                               " is not an edge of its row");
        }
        std::optional<std::string> to;
        if (edge) {
            if (auto it = from.nxtstateedges.find(*edge); it != from.nxtstateedges.end())
                to = it->second;
        }
        if (!to || !contains(*to)) {
            throw FsmEdgeError("Fsm edge error: " + from.name + " -> " + edgename + " -> " +
                               to.value_or("None"));
        }
        return *to;
    }

    std::size_t size() const { return states_.size(); }

  private:
    friend struct TableInstaller;

    // Adds a state, replacing one of the same name.
    void add(State state) {
        std::string name = state.name;
        states_.insert_or_assign(std::move(name), std::optional<State>(std::move(state)));
    }

    // A name that ends the run and has no state object (the first generation's "exit").
    void add_terminal(const std::string& name) { states_.insert_or_assign(name, std::nullopt); }

    // Makes every name of the table an edge of every state that lacks an edge of that name.
    void complete_edges() {
        for (auto& [name, state] : states_) {
            if (!state) continue;
            for (const auto& entry : states_)
                state->nxtstateedges.try_emplace(entry.first, entry.first);
        }
    }

    std::map<std::string, std::optional<State>> states_;
};

}  // namespace kelvo
