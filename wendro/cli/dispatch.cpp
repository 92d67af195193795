#include "wendro/cli/dispatch.hpp"

#include <fmt/format.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "wendro/activity/stats_command.hpp"
#include "wendro/commands/configure.hpp"
#include "wendro/commands/learning.hpp"
#include "wendro/config/backup.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/config/load.hpp"
#include "wendro/config/model_choice.hpp"
#include "wendro/config/show.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/handlers/command_views.hpp"
#include "wendro/instance/instance.hpp"
#include "wendro/mcp/server.hpp"
#include "wendro/pellomar/worker.hpp"
#include "wendro/server/transports.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/learning/evolution/cycle.hpp"
#include "wendro/ui/api.hpp"
#include "wendro/team/command.hpp"
#include "wendro/ui/diagnostics.hpp"
#include "wendro/ui/server.hpp"
#include "wendro/update/run.hpp"

namespace wendro::cli {

namespace {

// One function per command; the comment says what it runs.

server::ServeOptions serve_options(const ServeArgs& args) {
  server::ServeOptions options;
  options.stdio = args.stdio;
  if (args.socket) options.socket = args.socket->string();
  if (args.http) {
    const auto& a = *args.http;
    std::string host = a.family == SocketAddress::Family::ipv6 ? "[" + a.ip + "]" : a.ip;
    options.http = host + ":" + std::to_string(a.port);
  }
  return options;
}

// A person's sessions never go into a team server's data folder.
Status refuse_team_server_folder() {
  auto data = config::data_dir();
  if (!data) return {};  // run_server reports it
  return ui::refuse_instance_data_dir(*data);
}

// run_server(args): loads its own configuration.
Status run_serve(ServeArgs args) {
  if (auto r = refuse_team_server_folder(); !r) return r;
  return server::run_server(serve_options(args));
}

// Colour decision, then run_update_command(colour).
Status run_update(UpdateCommand) { return update::run_update_command(terminal::color_output_enabled()); }

// Colour decision, then show_config(colour); show_config loads the configuration.
Status run_config(ConfigCommand) { return config::show_config(terminal::color_output_enabled()); }

// Colour decision, then the model choice run (it loads the configuration after its terminal check).
Status run_configure(ConfigureCommand) { return commands::run_configure(terminal::color_output_enabled()); }

// The same run as `serve --stdio`.
Status run_connect(ConnectCommand) {
  if (auto r = refuse_team_server_folder(); !r) return r;
  return server::run_server({.stdio = true});
}

// load_config, then the MCP server over standard input and output.
Status run_mcp(McpCommand) { return mcp::run_mcp_server(); }

// Makes its own colour decision; no configuration.
Status run_stats(StatsArgs args) { return activity::print_stats(args.days, args.json); }

// The learning run in the current folder; no configuration.
Status run_learning(LearningArgs args) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::current_path(ec);
  if (ec) return fail(Error(errno_text(ec.value())).context("Unable to read the current folder"));
  const std::string project = session::project_name(folder);
  auto outcome = commands::run_learning_command("wendro learning", args.role, project, args.words);
  if (!outcome) return fail(outcome.error());
  const nlohmann::json& data = outcome->data;
  if (data.value("subcommand", "") == "error") {
    const auto message = data.find("message");
    return fail(message != data.end() && message->is_string() ? message->get<std::string>() : std::string());
  }
  const std::string text = handlers::render_view_text(commands::render_learning_output(data, "wendro learning"));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return {};
}

// The decision model's refusal, from the configuration file as it stands;
// nothing when there is none yet or it does not read (its pages say why).
// The file is only read: the launch writes no configuration.
void say_decision_model_refusal(const std::filesystem::path& path) {
  if (!std::filesystem::is_regular_file(path)) return;
  auto text = config::read_config_file(path);
  if (!text) return;
  auto file = config::read_config_file(std::string_view(*text));
  if (file) config::print_model_start_notes(*file, config::DecisionUse::memory_import);
}

// The local UI launch; the configuration file is only read for what it
// says of the decision model. Its rule scans run the store synthesis.
Status run_ui(UiArgs args) {
  if (auto path = config::config_file_path()) {
    say_decision_model_refusal(*path);
    // Its Config page saves the configuration: the temporary files that saves
    // of a killed run left beside it go first.
    config::remove_stale_configuration_temps(*path);
  }
  return ui::run_ui_server(
      {.port = args.port, .no_open = args.no_open, .rule_generator = &evolution::distill_rules_detached});
}

// load_config, then the team server launch.
Status run_instance(InstanceArgs args) {
  auto loaded = config::load_config();
  if (!loaded) return fail(loaded.error());
  if (!args.command) config::print_model_start_notes(*loaded, config::DecisionUse::rule_widening);
  return ::wendro::instance::run_instance(*loaded, args.command.has_value());
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

::wendro::team::TeamArgs to_team_args(TeamArgs args) {
  namespace sub = ::wendro::team::subcommand;
  ::wendro::team::TeamCommand command = std::visit(
      Overload{
          [](team::Lessons& c) -> ::wendro::team::TeamCommand { return sub::Lessons{std::move(c.project)}; },
          [](team::Flag& c) -> ::wendro::team::TeamCommand { return sub::Flag{std::move(c.id)}; },
          [](team::Delete& c) -> ::wendro::team::TeamCommand { return sub::Delete{std::move(c.id)}; },
          [](team::Rules&) -> ::wendro::team::TeamCommand { return sub::Rules{}; },
          [](team::Retire& c) -> ::wendro::team::TeamCommand { return sub::Retire{std::move(c.id)}; },
          [](team::People&) -> ::wendro::team::TeamCommand { return sub::People{}; },
          [](team::Add& c) -> ::wendro::team::TeamCommand { return sub::Add{std::move(c.name)}; },
          [](team::Remove& c) -> ::wendro::team::TeamCommand { return sub::Remove{std::move(c.person)}; },
          [](team::Key& c) -> ::wendro::team::TeamCommand { return sub::Key{std::move(c.person)}; },
          [](team::Revoke& c) -> ::wendro::team::TeamCommand { return sub::Revoke{std::move(c.key)}; },
      },
      args.command);
  return {std::move(args.team), std::move(args.url), args.json, std::move(command)};
}

// load_config, colour decision, then run_team_command(args, config, colour).
Status run_team(TeamArgs args) {
  auto loaded = config::load_config();
  if (!loaded) return fail(loaded.error());
  const bool color = terminal::color_output_enabled();
  terminal::set_color_override(color);
  return ::wendro::team::run_team_command(to_team_args(std::move(args)), *loaded, color);
}

// load_config, then the diagnostics run with `output`.
Status run_diagnostics(DiagnosticsArgs args) {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  return ui::run_diagnostics_command(*config, args.output);
}

// The pellomar worker for `model`; never reads the configuration.
Status run_pellomar_worker(PellomarWorker args) { return pellomar::run_pellomar_worker(args.model); }

}  // namespace

Status dispatch_command(Cli cli) {
  return std::visit(Overload{
                        [](ServeArgs& a) { return run_serve(std::move(a)); },
                        [](UpdateCommand& a) { return run_update(a); },
                        [](ConfigCommand& a) { return run_config(a); },
                        [](ConfigureCommand& a) { return run_configure(a); },
                        [](ConnectCommand& a) { return run_connect(a); },
                        [](McpCommand& a) { return run_mcp(a); },
                        [](StatsArgs& a) { return run_stats(a); },
                        [](LearningArgs& a) { return run_learning(std::move(a)); },
                        [](UiArgs& a) { return run_ui(a); },
                        [](InstanceArgs& a) { return run_instance(a); },
                        [](TeamArgs& a) { return run_team(std::move(a)); },
                        [](DiagnosticsArgs& a) { return run_diagnostics(std::move(a)); },
                        [](PellomarWorker& a) { return run_pellomar_worker(std::move(a)); },
                    },
                    cli.command);
}

}  // namespace wendro::cli
