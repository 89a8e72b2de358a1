// Secrets are read with bounds: a typed line of at most 64 KiB, a passphrase file or keystore
// of at most 1 MiB, so an endless device ends in an error instead of exhausting memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cli/capture.h"
#include "cli/passphrase.h"
#include "cli/signer.h"
#include "wallet/temp_dir.h"

namespace zelk::cli {
namespace {

using zelk::testing::TempDir;
using zelk::testing::WriteText;

constexpr char kPrompt[] = "Passphrase (leave empty for an unencrypted wallet): ";
constexpr char kTooLong[] = "read passphrase: line longer than 65536 bytes";

// "ok <length>" or the error, written by the child to its standard output.
void Report(const base::Result<std::string>& r) {
  std::string line = r ? "ok " + std::to_string(r->size()) : "err " + r.error().message();
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Runs body with standard input read from path and the passphrase variable unset.
testing::Captured WithStdin(const std::string& path, const std::function<void()>& body) {
  return testing::RunInChild([&] {
    const int in = ::open(path.c_str(), O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) ::_exit(3);
    ::unsetenv(kPassphraseEnv);
    body();
  });
}

TEST(SecretLimits, TypedLineIsAtMost64KiB) {
  TempDir dir;
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {std::string(65536, 'p') + "\n", "ok 65536"},
      {std::string(65536, 'p'), "ok 65536"},
      {std::string(65537, 'p') + "\n", std::string("err ") + kTooLong},
      {std::string(65537, 'p'), std::string("err ") + kTooLong},
      {std::string(300000, 'p') + "\n", std::string("err ") + kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    const std::string path = dir.Join("typed");
    WriteText(path, c.input);
    auto got = WithStdin(path, [] { Report(readSecret("p: ")); });
    EXPECT_EQ(got.out, c.want);
    EXPECT_EQ(got.err, "p: \n");
  }
}

TEST(SecretLimits, EndlessTerminalInputFailsWithoutAConfirmation) {
  // /dev/zero is a character device, so it passes for a terminal, and has no line feed.
  auto got = WithStdin("/dev/zero", [] { Report(resolvePassphrase("", true)); });
  EXPECT_EQ(got.status, 99);
  EXPECT_EQ(got.out, std::string("err ") + kTooLong);
  EXPECT_EQ(got.err, std::string(kPrompt) + "\n");
}

TEST(SecretLimits, PassphraseFileIsAtMost1MiB) {
  TempDir dir;
  const std::string big = dir.Join("big");
  WriteText(big, std::string((1 << 20) + 1, 'p'));
  const std::string fits = dir.Join("fits");
  WriteText(fits, std::string((1 << 20) - 1, 'p') + "\n");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/dev/zero", "err read passphrase file: read /dev/zero: file is larger than 1048576 bytes"},
      {big, "err read passphrase file: read " + big + ": file is larger than 1048576 bytes"},
      {fits, "ok " + std::to_string((1 << 20) - 1)},
  };
  for (const Case& c : cases) {
    auto got = testing::RunInChild([&] { Report(resolvePassphrase(c.path, true)); });
    EXPECT_EQ(got.out, c.want);
    EXPECT_EQ(got.err, "");
  }
}

TEST(SecretLimits, EndlessKeystoreFailsBeforeAnyPassphrase) {
  auto got = testing::RunInChild([] {
    auto signer = openSigner("", "", "/dev/zero", "/dev/zero");
    std::string line = signer ? "ok" : "err " + signer.error().message();
    std::fwrite(line.data(), 1, line.size(), stdout);
  });
  EXPECT_EQ(got.out, "err wallet: load: read /dev/zero: file is larger than 1048576 bytes");
  EXPECT_EQ(got.err, "");
}

}  // namespace
}  // namespace zelk::cli
