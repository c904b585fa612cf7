// Command-line habits the player and the tool share: --help with examples,
// --version, numbers checked with a message that names the value, and usage
// errors on stderr with exit code 2, naming the offending word and where help is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace kt::tools {

inline constexpr int kUsageError = 2;

// Parses argv. Returns nothing when the program should go on, or the exit code:
// 0 after --help or --version, kUsageError after a usage error (reported).
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv);

// Seconds: a finite number within [min, 1e7]; min_exclusive makes 0 an error.
CLI::Validator Seconds(double min, bool min_exclusive = false);
// A whole number within [min, max].
CLI::Validator WholeNumber(long long min, long long max);

// "Examples:\n  line\n  line" for a help footer.
std::string Examples(const std::vector<std::string>& lines);

}  // namespace kt::tools
