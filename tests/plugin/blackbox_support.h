// Shared set-up of the black-box tests: one temporary data home per test process.
#pragma once

#include "process_data_home.h"

namespace plugintest {

using testsupport::ProcessDataHome;

}  // namespace plugintest
