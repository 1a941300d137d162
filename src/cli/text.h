// Text helpers of the command line: the record library's UTF-8 check, lossy display and quoted
// debug form of values in messages.
#pragma once

#include "core/json/text.h"
#include "core_aliases.h"
