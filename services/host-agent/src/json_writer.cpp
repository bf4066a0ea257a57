#include "json_writer.hpp"
