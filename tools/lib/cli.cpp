/*
 * Wraps the CLI11 parser so that its outcomes become either "go on" or an exit code with the text
 * already printed. A mistyped first word is caught before the parse; everything else comes back
 * from the parser as an exception, which is sorted by type. The validators plug into the same
 * path: the message they return reaches the user through the parse error.
 */
#include "tools/lib/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kt::tools {

namespace {

// The innermost subcommand that took part in the parse: its --help is the one to point at.
const CLI::App* Innermost(const CLI::App& app) {
  // Without a filter, get_subcommands gives the subcommands found by the parse, so the recursion
  // follows the words typed.
  for (const CLI::App* sub : app.get_subcommands())
    if (sub->parsed()) return Innermost(*sub);
  return &app;
}

std::string CommandPath(const CLI::App& app) {
  std::string path;
  // Climbs from the subcommand to the root and puts each name in front: "check", then "scene
  // check", then "kt scene check".
  for (const CLI::App* a = &app; a; a = a->get_parent()) path = a->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

}  // namespace

std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
  const std::string tool = app.get_name();
  // A first word that is no option and no subcommand: name it, not "a subcommand is required".
  const CLI::App& capp = app;
  // The filter that accepts everything is needed: without one the list would hold parsed
  // subcommands, and nothing has been parsed yet.
  const auto subs = capp.get_subcommands([](const CLI::App*) { return true; });
  if (!subs.empty() && argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* sub : subs)
      if (sub->check_name(argv[1])) known = true;
    if (!known) {
      std::fprintf(stderr, "%s: unknown command '%s'\nRun '%s --help' for the commands.\n", tool.c_str(), argv[1], tool.c_str());
      return kUsageError;
    }
  }
  // The help and version exceptions derive from ParseError, so their handlers must stay ahead of
  // the general one.
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    std::fputs(Innermost(app)->help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    const std::string where = CommandPath(*Innermost(app));
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for usage.\n", tool.c_str(), e.what(), where.c_str());
    return kUsageError;
  }
}

CLI::Validator Seconds(double min, bool min_exclusive) {
  std::string bound = std::string(min_exclusive ? "> " : ">= ") + CLI::detail::to_string(min);
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        // strtod sets errno on a range error but does not clear it on success. The end test
        // refuses trailing text such as "5s", and the empty test is needed because "" also leaves
        // end at the terminator.
        errno = 0;
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        bool ok = !text.empty() && end && *end == '\0' && errno == 0 && std::isfinite(v) && v <= 1e7 &&
                  (min_exclusive ? v > min : v >= min);
        // An empty result tells CLI11 that the value is accepted.
        if (ok) return {};
        return "'" + text + "' is not a number of seconds " + bound + " (at most 10000000)";
      },
      "SECONDS " + bound);
}

CLI::Validator WholeNumber(long long min, long long max) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        errno = 0;
        char* end = nullptr;
        // An overflowing number is clamped to the limit of long long, so without the errno test it
        // could pass when max is that limit. Base 10 makes "0x10" stop at the x and fail.
        long long v = std::strtoll(text.c_str(), &end, 10);
        if (!text.empty() && end && *end == '\0' && errno == 0 && v >= min && v <= max) return {};
        return "'" + text + "' is not a whole number from " + std::to_string(min) + " to " + std::to_string(max);
      },
      "INT in [" + std::to_string(min) + ", " + std::to_string(max) + "]");
}

std::string Examples(const std::vector<std::string>& lines) {
  std::string out = "\nExamples:";
  for (const auto& l : lines) out += "\n  " + l;
  return out + "\n";
}

}  // namespace kt::tools
