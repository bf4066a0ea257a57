#pragma once

#include <vector>

#include "sampler.hpp"

namespace pelmora {

// A full buffer of 1440 samples one minute apart with plausible figures and
// three file systems each, as a host in a long outage holds them.
std::vector<Sample> realistic_samples();

}  // namespace pelmora
