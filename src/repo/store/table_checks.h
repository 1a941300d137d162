// Writing a table's check table on every core.
#pragma once

#include <string_view>

namespace txq::repo {

// Writes the checks of a body held whole (core/table/builder.h), its blocks summed in parts side
// by side (a long history's file runs to tens of megabytes, every page of it written anew), and
// then the chunk sums after them.
void write_checks_shared(std::string_view body, char* checks);

}  // namespace txq::repo
