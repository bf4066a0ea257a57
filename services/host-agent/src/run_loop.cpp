#include "run_loop.hpp"
