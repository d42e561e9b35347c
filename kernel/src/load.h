// Program loading.
#pragma once

#include <cstddef>

int ld_prog(const char* name, size_t len, const char* key);
