#include "sampler.hpp"
