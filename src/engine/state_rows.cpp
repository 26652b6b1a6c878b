#include "engine/state_rows.h"

#include <set>
#include <utility>

namespace kelvo {

void check_state_rows(const std::vector<RowEdges>& rows, const std::vector<std::string>& terminals,
                      const std::string& start) {
    std::set<std::string> names;
    for (const auto& row : rows) {
        if (row.name.empty()) throw FsmEdgeError("Fsm table error: a state without a name");
        if (!names.insert(row.name).second)
            throw FsmEdgeError("Fsm table error: state " + row.name + " listed twice");
    }
    for (const auto& terminal : terminals) {
        if (!names.insert(terminal).second)
            throw FsmEdgeError("Fsm table error: state " + terminal + " listed twice");
    }
    for (const auto& row : rows) {
        for (const auto& [edge, target] : *row.edges) {
            if (!names.count(target))
                throw FsmEdgeError("Fsm edge error: " + row.name + " -> " + edge + " -> " + target);
        }
        // The final-failure edge is looked up like any returned edge: one of the row's own
        // edges or a state name.
        if (row.failedge && !row.edges->count(*row.failedge) && !names.count(*row.failedge)) {
            throw FsmEdgeError("Fsm edge error: " + row.name + " -> " + *row.failedge +
                               " (final failure) -> None");
        }
    }
    if (!names.count(start)) throw FsmEdgeError("Fsm table error: no start state " + start);
}

SyncStateRows& SyncStateRows::row(SyncStateRow row) {
    rows_.push_back(std::move(row));
    return *this;
}

SyncStateRows& SyncStateRows::terminal(std::string name) {
    terminals_.push_back(std::move(name));
    return *this;
}

void SyncStateRows::install() {
    std::vector<RowEdges> edges;
    for (const auto& row : rows_) {
        if (row.work && row.retries < 0)
            throw FsmEdgeError("Fsm table error: state " + row.name + " with negative tries");
        edges.push_back({row.name, &row.edges, row.work ? row.failedge : std::nullopt});
    }
    check_state_rows(edges, terminals_, fsm_.fsmstart);

    SyncStateTable table;
    for (auto& row : rows_) {
        SyncState state;
        state.name = row.name;
        if (row.work) {
            FsmRetry retry;
            retry.retries = row.retries;
            retry.delay = row.delay;
            retry.doreset = row.doreset;
            retry.failedge = row.failedge;
            state.func = fsm_.fsmretrywrap(retry, std::move(row.work));
        }
        for (auto& [edge, target] : row.edges) state.nxtstateedges.emplace(edge, target);
        state.description = row.description;
        state.quiet = row.quiet;
        table.add(std::move(state));
    }
    for (const auto& terminal : terminals_) table.add_terminal(terminal);
    table.complete_edges();
    fsm_.fsm = std::move(table);
    rows_.clear();
    terminals_.clear();
}

AsyncStateRows& AsyncStateRows::row(AsyncStateRow row) {
    rows_.push_back(std::move(row));
    return *this;
}

void AsyncStateRows::install() {
    std::vector<RowEdges> edges;
    for (const auto& row : rows_) edges.push_back({row.name, &row.edges, row.failedge});
    check_state_rows(edges, {}, fsm_.fsmstart);

    AsyncStateTable table;
    for (auto& row : rows_) {
        AsyncState state;
        state.name = row.name;
        state.func = std::move(row.work);
        for (auto& [edge, target] : row.edges) state.nxtstateedges.emplace(edge, target);
        state.description = row.description;
        state.quiet = row.quiet;
        state.repeats = row.repeats;
        state.failedge = row.failedge;
        table.add(std::move(state));
    }
    table.complete_edges();
    fsm_.fsm = std::move(table);
    rows_.clear();
}

}  // namespace kelvo
