#include "enroll.hpp"
