// The engine's value-or-error type lives with the run time's utilities.
#pragma once

#include "runtime/result.hpp"
