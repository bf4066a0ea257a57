#pragma once

// The JSON form of the agent's samples, as the ingest body carries them and
// the pending file keeps them.

#include <span>
#include <string>

#include "json_writer.hpp"
#include "sampler.hpp"

namespace pelmora {

// One `Sample` as a JSON object: sampled_at, then metrics with its keys in
// fixed order; unset optional figures are left out.
void write_sample(JsonWriter& writer, const Sample& sample);

// The ingest body {"samples":[...]} with the samples in the given order.
std::string ingest_batch_json(std::span<const Sample> samples);

}  // namespace pelmora
