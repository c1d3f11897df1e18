// The two forms of zizirive-status's report: a table for people and one
// JSON object for programs. Both show the same inventory, field for field.
#pragma once

#include <cstdio>

#include "status_inventory.h"

namespace status {

// The report as aligned sections: the caller, resources, clients, stranded
// queues, warnings, and the summary line.
void print_text(const Inventory &inventory, std::FILE *out);

// One JSON object, ended by a newline (the layout is in zizirive-status(1)).
void print_json(const Inventory &inventory, std::FILE *out);

}  // namespace status
