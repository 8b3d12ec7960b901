#pragma once
// "activity.toml": the list store of the activity log.

#include "p2p/control/activity.hpp"
#include "settings/list_store.hpp"

namespace quillmet::settings {

using ActivityStore = ListStore<p2p::control::activity::ActivityCodec>;

}  // namespace quillmet::settings
