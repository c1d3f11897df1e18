// The oracle of zizirive-status: what a zizirive run did to every object
// and every slot, compared with what the report said it would do.
#pragma once

#include <optional>
#include <vector>

#include "clientd/scenario.h"
#include "json.h"

namespace prediction {

// Keeps the process table attached read-only through a run, so that its
// slots can still be read after a -d run removed it (a removed segment
// lives on, under key 0, while it is attached).
class TableView {
  public:
    TableView();
    ~TableView();
    TableView(const TableView &) = delete;
    TableView &operator=(const TableView &) = delete;
    // The slots now; nothing when there was no table to attach.
    std::optional<std::vector<std::int32_t>> slots() const;
    int id() const { return id_; }

  private:
    int id_ = -1;
    std::size_t count_ = 0;
    const std::int32_t *at_ = nullptr;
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
