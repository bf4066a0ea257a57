/*
 * Derives the sample and push periods from the monitoring module and counts sample ticks to say
 * when a push is due.
 */
#include "push_schedule.hpp"

namespace pelmora {

RunSettings derive_run_settings(const ModuleConfig& module) {
  RunSettings settings;
  settings.sample_s = module.sample_interval_s == 0 ? 1 : module.sample_interval_s;
  // At least 1: the dividend is never below the divisor.
  settings.push_every = std::max(module.push_interval_s, settings.sample_s) / settings.sample_s;
  return settings;
}

PushSchedule::PushSchedule(std::uint64_t push_every) : push_every_(push_every == 0 ? 1 : push_every) {}

bool PushSchedule::count_sample() {
  const bool first = tick_count_ == 0;
  ++tick_count_;
  // With push_every 3, pushes follow ticks 1, 3, 6, 9 and so on.
  return first || (tick_count_ - counted_from_) % push_every_ == 0;
}

void PushSchedule::set_push_every(std::uint64_t push_every) {
  if (push_every == 0) push_every = 1;
  if (push_every == push_every_) return;
  push_every_ = push_every;
  // A change at tick 7 to 4 moves the next pushes to ticks 11, 15 and so on.
  counted_from_ = tick_count_;
}

}  // namespace pelmora
