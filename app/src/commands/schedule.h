#pragma once
// The schedule commands (list_schedules, save_schedule, remove_schedule,
// run_schedule_now), added to the dispatcher's table by the scheduling module.

#include <memory>

#include "commands/dispatcher.h"
#include "pagewick_service/schedules.h"

namespace pagewick_app::commands {

// Over the system's scheduler (the user's crontab on Linux, launchd on macOS).
void register_schedule_commands(CommandTable& table);
// Over the given schedules (tests give one with a fake agent installer).
void register_schedule_commands(CommandTable& table, std::shared_ptr<pagewick_service::misc::Schedules> schedules);

}  // namespace pagewick_app::commands
