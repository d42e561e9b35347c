// The shared client pieces under the module's own name; idbutil.h is the
// name to include from outside this folder.
#pragma once

#include "idbutil.h"
