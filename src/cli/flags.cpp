/*
 * Parses flags in the manner of Go's flag package. A FlagSet owns one heap-allocated Flag per
 * name, each holding a variant value, and the typed definers return pointers into that value,
 * which Parse fills and the commands read afterward. Parse stops at the first word that is not a
 * flag, at a lone "-", or at "--", and keeps the rest as positional arguments. ParseOrExit turns a
 * parse error, a help request or surplus arguments into a message plus usage on stderr and ends
 * the process, with status 0 for help and 2 otherwise.
 */
#include "cli/flags.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>

#include "base/quote.h"
#include "cli/app.h"

namespace zelk::cli {
namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Only these twelve spellings are accepted; anything else, such as "yes" or "", yields nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Decimal digits into magnitude; reports overflow past limit as soon as it happens, like
// Go's strconv, so "99999999999999999999x" is out of range rather than malformed.
std::string_view ParseMagnitude(std::string_view s, uint64_t limit, uint64_t& out) {
  if (s.empty()) return kParseError;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kParseError;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v*10+d > limit without overflowing. With limit UINT64_MAX and v = 1844674407370955161,
    // d = 5 passes and gives 18446744073709551615, while d = 6 is out of range.
    if (v > (limit - d) / 10) return kRangeError;
    v = v * 10 + d;
  }
  out = v;
  return {};
}

std::string_view ParseInt(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A negative number may reach 2^63, so "-9223372036854775808" fits while "+9223372036854775808"
  // is out of range.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t m = 0;
  if (auto err = ParseMagnitude(s, limit, m); !err.empty()) return err;
  // Negation is done in unsigned arithmetic and wraps to the two's-complement value; for m = 2^63
  // the result is INT64_MIN.
  out = negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return {};
}

// Empty on success, else the reason the text does not read as the flag's type.
std::string_view SetValue(std::variant<std::string, bool, int64_t, uint64_t>& value,
                          std::string_view text) {
  // A string flag takes the text verbatim and never fails.
  if (auto* s = std::get_if<std::string>(&value)) {
    *s = text;
  } else if (auto* b = std::get_if<bool>(&value)) {
    auto v = ParseBool(text);
    if (!v) return kParseError;
    *b = *v;
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    int64_t v = 0;
    if (auto err = ParseInt(text, v); !err.empty()) return err;
    *i = v;
  } else {
    uint64_t v = 0;
    // Unsigned flags take no sign, so "+5" is a parse error.
    if (auto err = ParseMagnitude(text, UINT64_MAX, v); !err.empty()) return err;
    std::get<uint64_t>(value) = v;
  }
  return {};
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  // Every non-overlapping match is replaced, scanning left to right; Entry calls this only with
  // "\n" as from.
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos)).append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::Define(std::string_view name, std::string_view usage, Value value) {
  // A bad or repeated name is a fault in the command's own definitions, not in user input, so it
  // aborts instead of returning an error.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string_view::npos ||
      flags_.contains(name)) {
    std::fprintf(stderr, "flag %.*s: bad or repeated definition in %s\n",
                 static_cast<int>(name.size()), name.data(), name_.c_str());
    std::abort();
  }
  auto flag = std::make_unique<Flag>();
  flag->usage = usage;
  if (auto* s = std::get_if<std::string>(&value)) {
    // The default is kept as text so Entry can compare it with the type's zero value.
    flag->default_text = *s;
  } else if (auto* b = std::get_if<bool>(&value)) {
    flag->default_text = *b ? "true" : "false";
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    flag->default_text = std::to_string(*i);
  } else {
    flag->default_text = std::to_string(std::get<uint64_t>(value));
  }
  flag->value = std::move(value);
  // The Flag lives on the heap behind a unique_ptr, so the returned reference, and the pointers
  // the definers return, stay valid as more flags are added.
  return *flags_.emplace(std::string(name), std::move(flag)).first->second;
}

std::string* FlagSet::String(std::string_view name, std::string_view value,
                             std::string_view usage) {
  return &std::get<std::string>(Define(name, usage, std::string(value)).value);
}

bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  return &std::get<bool>(Define(name, usage, value).value);
}

int64_t* FlagSet::Int(std::string_view name, int64_t value, std::string_view usage) {
  return &std::get<int64_t>(Define(name, usage, value).value);
}

uint64_t* FlagSet::Uint64(std::string_view name, uint64_t value, std::string_view usage) {
  return &std::get<uint64_t>(Define(name, usage, value).value);
}

ParseOutcome FlagSet::Parse(std::span<const std::string> input) {
  // Copy first: input may be a view of args_ itself.
  std::vector<std::string> args(input.begin(), input.end());
  auto fail = [](std::string message) {
    return ParseOutcome{ParseOutcome::Kind::kError, std::move(message)};
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A non-flag word or a lone "-" ends the flags and is kept as the first positional argument.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    // One dash and two dashes are equivalent, so "-fee" and "--fee" name the same flag.
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Refuses forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;

    std::optional<std::string> value;
    // The search starts at 1 because name[0] is known not to be '='. For example, "--fee=0.5"
    // gives the name "fee" and the value "0.5".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // "help" and "h" count as requests for help only when the command defines no flag of that
      // name.
      if (name == "help" || name == "h") return ParseOutcome{ParseOutcome::Kind::kHelp, {}};
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = *it->second;

    // A boolean flag never consumes the next word, so "-verbose false" sets it to true and leaves
    // "false" as a positional argument.
    if (std::holds_alternative<bool>(flag.value)) {
      if (!value) {
        std::get<bool>(flag.value) = true;
      } else if (auto err = SetValue(flag.value, *value); !err.empty()) {
        return fail("invalid boolean value " + base::GoQuote(*value) + " for -" + name + ": " +
                    std::string(err));
      }
      continue;
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      // The next word is taken as the value even when it starts with a dash, so "--to --amount"
      // sets --to to "--amount".
      value = args[i++];
    }
    if (auto err = SetValue(flag.value, *value); !err.empty()) {
      return fail("invalid value " + base::GoQuote(*value) + " for flag -" + name + ": " +
                  std::string(err));
    }
  }
  // args_ changes only on success; every error path returns before this.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

// An index past the positional arguments yields an empty string rather than failing.
std::string FlagSet::Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return out + Defaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) out += Entry(name, *flag);
  return out;
}

std::string FlagSet::Entry(const std::string& name, const Flag& flag) const {
  // A back-quoted word in the help text names the value; otherwise the type does.
  std::string usage = flag.usage;
  std::string type;
  bool quoted = false;
  // For example, the help "read from `file`" gives the type word "file" and the help text "read
  // from file".
  if (size_t open = usage.find('`'); open != std::string::npos) {
    if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
      type = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + type + usage.substr(close + 1);
      quoted = true;
    }
  }
  if (!quoted) {
    // Boolean flags get no type word unless one is back-quoted.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) type = "string";
          if constexpr (std::is_same_v<T, int64_t>) type = "int";
          if constexpr (std::is_same_v<T, uint64_t>) type = "uint";
        },
        flag.value);
  }

  std::string b = "  -" + name;
  if (!type.empty()) b += " " + type;
  // A one-letter boolean keeps its help on the same line.
  b += b.size() <= 4 ? "\t" : "\n    \t";
  b += ReplaceAll(usage, "\n", "\n    \t");

  bool is_string = std::holds_alternative<std::string>(flag.value);
  bool is_bool = std::holds_alternative<bool>(flag.value);
  std::string_view zero = is_string ? "" : is_bool ? "false" : "0";
  // The default is shown only when it differs from the type's zero value; string defaults are
  // printed quoted.
  if (flag.default_text != zero) {
    b += " (default " + (is_string ? base::GoQuote(flag.default_text) : flag.default_text) + ")";
  }
  return b + "\n";
}

namespace {

[[noreturn]] void ExitWith(const FlagSet& flags, const ParseOutcome& outcome) {
  std::string text;
  // Only an error adds a message line; a help request prints the usage alone.
  if (outcome.kind == ParseOutcome::Kind::kError) text = outcome.message + "\n";
  text += flags.Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Exits with status 0 for help and 2 for every error.
  Exit(outcome.kind == ParseOutcome::Kind::kHelp ? 0 : 2);
}

}  // namespace

void ParseOrExit(FlagSet& flags, std::span<const std::string> args, size_t max_args) {
  ParseOutcome outcome = flags.Parse(args);
  // Both a parse error and a help request end the process here, so the caller continues only after
  // a good parse.
  if (!outcome.ok()) ExitWith(flags, outcome);
  ExitOnExtraArgs(flags, max_args);
}

void ExitOnExtraArgs(const FlagSet& flags, size_t max_args) {
  if (flags.Args().size() <= max_args) return;
  // Names the first surplus argument, the one at index max_args, quoted.
  ExitWith(flags, ParseOutcome{ParseOutcome::Kind::kError,
                               "unexpected argument " + base::GoQuote(flags.Args()[max_args])});
}

}  // namespace zelk::cli
