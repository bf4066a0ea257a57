#include "ingest_push.hpp"
