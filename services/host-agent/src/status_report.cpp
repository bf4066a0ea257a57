#include "status_report.hpp"
