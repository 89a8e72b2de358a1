// Command flags read the way Go's flag package reads them: "-name" or "--name", the value
// after "=" or as the next argument, booleans switched on by name alone, parsing stopping
// at the first positional argument or after "--". Integers are plain decimal only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelk::cli {

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  std::string message;  // kError only: the one-line reason, e.g. "flag needs an argument: -n"

  bool ok() const { return kind == Kind::kOk; }
};

class FlagSet {
 public:
  // name is shown as "Usage of NAME:"; commands use their command word.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag and return where its value lives (owned by the set, valid for its life).
  // Defining a name twice, or a name starting with "-" or holding "=", is a programming
  // error and aborts.
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t value, std::string_view usage);
  uint64_t* Uint64(std::string_view name, uint64_t value, std::string_view usage);

  // Sets the flags found at the front of args and keeps the rest as the positional
  // arguments. May be called again (for example on part of Args()) to read flags that
  // follow a positional argument. Prints nothing.
  ParseOutcome Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Args()[i], or the empty text when there are fewer arguments.
  std::string Arg(size_t i) const;

  const std::string& name() const { return name_; }

  // "Usage of NAME:\n" followed by Defaults().
  std::string Usage() const;
  // One entry per flag, sorted by name, in Go's PrintDefaults layout:
  // "  -name type\n    \thelp (default value)\n"; booleans name no type, text defaults are
  // quoted, zero defaults are left out.
  std::string Defaults() const;

 private:
  using Value = std::variant<std::string, bool, int64_t, uint64_t>;
  struct Flag {
    std::string usage;
    std::string default_text;
    Value value;
  };

  Flag& Define(std::string_view name, std::string_view usage, Value value);
  std::string Entry(const std::string& name, const Flag& flag) const;

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
};

// For commands that read their positional arguments themselves.
inline constexpr size_t kAnyArgs = SIZE_MAX;

// Parses args; on "-h"/"-help" writes the usage to standard error and ends the process with
// status 0; on a bad flag, or when more than max_args positional arguments are left, writes
// the message and the usage to standard error and ends with status 2. A word a command does
// not use is refused rather than dropped: it would hide every flag written after it.
void ParseOrExit(FlagSet& flags, std::span<const std::string> args, size_t max_args = 0);

// Ends the process as ParseOrExit does when more than max_args positional arguments are left:
// "unexpected argument %q" naming the first of the rest.
void ExitOnExtraArgs(const FlagSet& flags, size_t max_args);

}  // namespace zelk::cli
