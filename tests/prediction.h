// The oracle of zizirive-status: what a zizirive run did to every object
// and every slot, compared with what the report said it would do.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "clientd/scenario.h"
#include "json.h"
#include "sandbox.h"

namespace prediction {

// Reads the process table's slots before and after a run. For a run by
// root (with or without capabilities) it keeps the table attached
// read-only through the run, so that its slots can still be read after a
// -d run removed it (a removed segment lives on, under key 0, while it is
// attached). That attach is a child's, born in the pid namespace the run
// is in, where the run sees it as a holder of its own namespace, as a
// reader there would be. Another caller could not read that holder's maps,
// and a holder it cannot see keeps a run from judging any client: for it
// the table is attached only while it is read, and the slots of a table
// that the run removed are unknown.
class TableView {
  public:
    explicit TableView(const sandbox::RunOptions &run = {});
    ~TableView();
    TableView(const TableView &) = delete;
    TableView &operator=(const TableView &) = delete;
    // The slots now; nothing when there was no table to attach.
    std::optional<std::vector<std::int32_t>> slots() const;
    int id() const { return id_; }

  private:
    int id_ = -1;
    std::size_t count_ = 0;
    pid_t holder_ = -1;  // -1: the table is attached only while it is read
    int ask_ = -1;       // a byte asks the holder for the slots
    int answer_ = -1;    // the slots, or nothing when its attach failed
};

struct Snapshot {
    std::vector<clientd::Object> objects;
    std::optional<std::vector<std::int32_t>> slots;
};

// Every object and, through view, every slot.
Snapshot snapshot(const TableView &view);

// Fails the test wherever the run (before, then after) did not do what the
// report predicted for its mode: each of the six resources, each slot,
// each client queue, the stranded queues, every count of the run's
// summary; and the run made nothing and removed nothing unpredicted.
// Outcomes the report calls unknown are not compared.
void expect_run_matches(const json::Value &report, const Snapshot &before, const Snapshot &after,
                        bool destructive);

}  // namespace prediction
