// The human forms of compaction and of the bundle commands.
#pragma once

#include <string>
#include <string_view>

#include "core/model/bundle.h"
#include "core/model/history_reports.h"
#include "repo/bundle/bundle.h"

namespace txq::cli {

std::string render_compaction(const tessal_core::model::CompactionSummary& summary);
std::string render_bundle_export(std::string_view view, std::string_view target,
                                 const repo::BundleExportCounts& counts);
std::string render_bundle_import(const repo::BundleImportCounts& counts);
std::string render_bundle_inspect(const tessal_core::model::BundleManifest& manifest);

}  // namespace txq::cli
