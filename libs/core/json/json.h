// The JSON engine: generic values, the text reader, the three writers and typed forms.
#pragma once

#include "core/json/cursor.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core/json/value.h"
#include "core/json/writer.h"
