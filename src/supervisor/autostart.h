// Starting the collectors marked autoStart when the backend boots.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "common/error.h"
#include "storage/collectors.h"
#include "supervisor/control.h"

namespace skerrywick::supervisor {

// Whether the collector starts at boot: its kind runs as a local process
// (push, docker, scrape) and its configuration's "autoStart" is the boolean
// true (the text "true" or a number does not count).
bool isAutoStartCollector(const storage::Collector& c);

using CollectorLister = std::function<common::Result<std::vector<storage::Collector>>()>;

// Lists the collectors and starts each one that `isAutoStartCollector`
// accepts on a thread of its own, logging
// `auto-start: collector "<id>" (<kind>) started` or
// `... failed to start: <error>`. A failed list is logged as
// "auto-start: failed to list collectors: <error>" and starts nothing.
// The threads are returned so that the start-up can join them (destroying
// them joins) before it stops the collectors.
std::vector<std::jthread> autoStartCollectors(const CollectorLister& lister, Control& starter);

}  // namespace skerrywick::supervisor
