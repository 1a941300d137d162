// The record model: every stored record, document and report form, declared once with its JSON
// form (see core/json/schema.h).
#pragma once

#include "core/model/bundle.h"
#include "core/model/change.h"
#include "core/model/custody.h"
#include "core/model/documents.h"
#include "core/model/history_reports.h"
#include "core/model/keychain.h"
#include "core/model/keychain_reports.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
