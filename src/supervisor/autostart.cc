/*
 * Finds the collectors whose configuration asks to start at boot and starts each one through
 * `Control` on a thread of its own, so that a slow or failing start does not hold up the others.
 * The returned threads belong to the caller.
 */
#include "supervisor/autostart.h"

#include "common/log.h"
#include "common/strings.h"
#include "supervisor/supervisor.h"

namespace skerrywick::supervisor {

using common::Cat;
using common::Log;
using common::Quote;

bool isAutoStartCollector(const storage::Collector& c) {
  if (!supervisable(c.Kind) || !c.Config.is_object()) return false;
  auto it = c.Config.find("autoStart");
  return it != c.Config.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::jthread> autoStartCollectors(const CollectorLister& lister, Control& starter) {
  std::vector<std::jthread> threads;
  auto list = lister();
  if (!list) {
    Log(Cat("auto-start: failed to list collectors: ", list.error().message()));
    return threads;
  }
  for (const auto& c : *list) {
    if (!isAutoStartCollector(c)) continue;
    // The id and kind are captured by value because `list` ends when this function returns.
    // `starter` is captured by reference, so it must outlive every returned thread.
    threads.emplace_back([&starter, id = c.ID, kind = c.Kind] {
      if (auto st = starter.Start(id); !st) {
        Log(Cat("auto-start: collector ", Quote(id), " (", kind, ") failed to start: ", st.error().message()));
      } else {
        Log(Cat("auto-start: collector ", Quote(id), " (", kind, ") started"));
      }
    });
  }
  return threads;
}

}  // namespace skerrywick::supervisor
