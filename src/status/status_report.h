// The two forms of zizirive-status's report: a table for people and one
// JSON object for programs. Both show the same inventory, field for field.
#pragma once

#include <cstdio>

#include "status_inventory.h"
#include "status_predict.h"

namespace status {

// The report as aligned sections: the caller, resources, clients, stranded
// queues, warnings, and the summary line.
void print_text(const Inventory &inventory, std::FILE *out);

// One JSON object, ended by a newline (the layout is in zizirive-status(1)).
void print_json(const Inventory &inventory, std::FILE *out);

// The Prometheus text exposition format, for node_exporter's textfile
// collector: every metric with HELP and TYPE, no timestamps. Printed also
// when the namespace could not be inspected, which is then a value.
void print_prometheus(const Inventory &inventory, std::FILE *out);

}  // namespace status
