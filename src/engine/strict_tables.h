#pragma once
// Strict tables: a work may take only the edges its own row lists. Without it a work may also
// jump to any state by naming it (every state name is an edge of every state). Tests and the
// campaign's program run strict, so that their runs prove each table is the whole diagram.
#include <optional>

namespace kelvo {

// On when KELVOSYNC_STRICT_TABLES=1 in the environment (read once), unless a setter chose.
bool strict_tables();

// Chooses strict (or not) for the whole process; none goes back to the environment's choice.
void set_strict_tables(std::optional<bool> strict);

// Chooses strict (or not) for a scope and restores the choice before it at its end.
class ScopedStrictTables {
  public:
    explicit ScopedStrictTables(bool strict);
    ~ScopedStrictTables();
    ScopedStrictTables(const ScopedStrictTables&) = delete;
    ScopedStrictTables& operator=(const ScopedStrictTables&) = delete;

  private:
    bool before_;
};

}  // namespace kelvo
