#include "state_file.hpp"
