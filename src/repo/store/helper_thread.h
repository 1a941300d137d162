// The platform's helper threads and shared work, under the names the engine uses.
#pragma once

#include "platform/helper_thread.h"

namespace txq::repo {

using platform::for_each_part;
using platform::for_each_shared;
using platform::HelperThread;
using platform::share_no_cores;
using platform::shared_parts;
using platform::shares_no_cores;

}  // namespace txq::repo
