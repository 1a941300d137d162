// The realm graph's type names without their definitions (see core/read/graph.h).
#pragma once

namespace tessal_core::read {

class RealmGraph;
struct FoldedFile;

}  // namespace tessal_core::read
