#include "tools/lib/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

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

// Edit distance, for "did you mean".
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

const CLI::Option* FindOption(const CLI::App* app, const std::string& name) {
  for (; app; app = app->get_parent())
    if (const CLI::Option* o = app->get_option_no_throw(name)) return o;
  return nullptr;
}

// The long option of `app` (or the commands above it) closest to a mistyped one.
std::string Suggestion(const CLI::App* app, const std::string& typed) {
  std::string best;
  size_t best_d = std::max<size_t>(2, typed.size() / 3) + 1;
  for (; app; app = app->get_parent())
    for (const CLI::Option* o : app->get_options())
      for (const std::string& l : o->get_lnames()) {
        const std::string known = "--" + l;
        size_t d = Distance(typed, known);
        if (known.rfind(typed, 0) == 0 || typed.rfind(known + "-", 0) == 0) d = std::min<size_t>(d, 1);
        if (d < best_d) best_d = d, best = known;
      }
  return best;
}

// CLI11 reports a missing required option before an unknown one, so a mistyped
// "--contnet" read "--content is required". Names the unknown option first.
std::optional<std::string> UnknownOption(const CLI::App& root, int argc, char** argv, const CLI::App** where) {
  const CLI::App* app = &root;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.') {
      for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
        if (sub->check_name(arg)) {
          app = sub;
          break;
        }
      continue;
    }
    const bool is_long = arg[1] == '-';
    const size_t eq = arg.find('=');
    const std::string name = is_long ? arg.substr(0, eq) : arg.substr(0, 2);
    const CLI::Option* o = FindOption(app, name);
    if (!o) {
      *where = app;
      return name;
    }
    const bool inline_value = is_long ? eq != std::string::npos : arg.size() > 2;
    if (o->get_expected_min() > 0 && !inline_value) ++i;  // its value, which may start with '-'
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
  const std::string tool = app.get_name();
  // A first word that is no option and no subcommand: name it, not "a subcommand is required".
  const CLI::App& capp = app;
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
  const CLI::App* where = nullptr;
  if (auto unknown = UnknownOption(app, argc, argv, &where)) {
    const std::string path = CommandPath(*where);
    const std::string near = Suggestion(where, *unknown);
    std::fprintf(stderr, "%s: unknown option '%s'%s\nRun '%s --help' for usage.\n", path.c_str(), unknown->c_str(),
                 near.empty() ? "" : (" (did you mean '" + near + "'?)").c_str(), path.c_str());
    return kUsageError;
  }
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
