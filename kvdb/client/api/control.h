// The control calls under the module's own name; idbctl.h is the name to
// include from outside this folder, where kernel/src/control.h also exists.
#pragma once

#include "idbctl.h"
