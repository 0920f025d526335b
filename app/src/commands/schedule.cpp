// The four schedule commands. Their bodies are the service's schedule
// operations; none reads or changes the application state.

#include "commands/schedule.h"

#include "pagewick_core/schedule.h"

namespace pagewick_app::commands {
namespace {

namespace schedule = pagewick_core::schedule;
using pagewick_service::misc::Schedules;

// With no jobs the answer is an empty array, not null, because out starts as Json::array().
Answer list_schedules(Schedules& s) {
  auto jobs = s.list_schedules();
  if (!jobs.has_value()) return Answer::error(std::move(jobs).error());
  Json out = Json::array();
  for (const auto& job : *jobs) out.push_back(schedule::to_json(job));
  return Answer::value(std::move(out));
}

// Reads the argument through schedule::read_job, so the service takes a typed Job rather than raw
// JSON. On success the answer carries the value the service returned, where remove and run answer
// null.
Answer save_schedule(Schedules& s, const Args& args) {
  PW_ARG(schedule::Job job, args.read<schedule::Job>("job", schedule::read_job));
  auto done = s.save_schedule(std::move(job));
  if (!done.has_value()) return Answer::error(std::move(done).error());
  return Answer::value(Json(std::move(done).value()));
}

// The id is passed on unchecked, so a failure for it can only come from the service, as the error
// answer.
Answer remove_schedule(Schedules& s, const Args& args) {
  PW_ARG(std::string id, args.string("id"));
  auto done = s.remove_schedule(id);
  if (!done.has_value()) return Answer::error(std::move(done).error());
  return Answer::null();
}

Answer run_schedule_now(Schedules& s, const Args& args) {
  PW_ARG(std::string id, args.string("id"));
  auto done = s.run_schedule_now(id);
  if (!done.has_value()) return Answer::error(std::move(done).error());
  return Answer::null();
}

}  // namespace

void register_schedule_commands(CommandTable& table) {
  // One Schedules is made per call and handed on, so the four commands share it.
  register_schedule_commands(table, std::make_shared<Schedules>());
}

// Each lambda keeps its own copy of the shared_ptr, so the Schedules outlives this call and the
// references given to the bodies stay valid while the table holds the entries.
void register_schedule_commands(CommandTable& table, std::shared_ptr<Schedules> schedules) {
  // The installer inside is shared by the four bodies, so its table edits
  // are serialised for the whole process.
  table.add("list_schedules", Lane::short_work, [schedules](Context&, const Args&) { return list_schedules(*schedules); });
  table.add("save_schedule", Lane::short_work,
            [schedules](Context&, const Args& args) { return save_schedule(*schedules, args); });
  table.add("remove_schedule", Lane::short_work,
            [schedules](Context&, const Args& args) { return remove_schedule(*schedules, args); });
  table.add("run_schedule_now", Lane::short_work,
            [schedules](Context&, const Args& args) { return run_schedule_now(*schedules, args); });
}

}  // namespace pagewick_app::commands
