// Placeholder until the update task is built.
#include "app_update/update_task.h"

namespace qv::app_update {

void spawn_update_task(platform::AppContext) {}

}  // namespace qv::app_update
