/*
 * Parses the "wallet" subcommands and carries each out against the wallet store. runWallet builds
 * the flag set for the subcommand, parses it, takes a name from --name or the first positional
 * argument, opens the store at --walletdir and hands over to a Run function; import opens the
 * store itself. Passphrases are held in Secret so they are wiped on return, and tables are laid
 * out by AlignColumns.
 */
#include "cli/wallet_cmd.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "base/quote.h"
#include "cli/flags.h"
#include "cli/passphrase.h"
#include "cli/signer.h"
#include "wallet/keystore.h"
#include "wallet/store.h"

namespace zelk::cli {
namespace {

using base::Fail;

void Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Characters, not bytes, as a terminal shows them.
size_t TextWidth(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the three-byte dash "—"
  // counts as one.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Every tab ends a cell, so "a\tb\t" gives "a", "b" and an empty cell, and an empty line gives one
// empty cell.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> cells;
  for (size_t start = 0;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      cells.push_back(line.substr(start));
      return cells;
    }
    cells.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// The flags every subcommand takes, and the subcommand's own.
struct WalletFlags {
  explicit WalletFlags(const std::string& sub) : set("wallet") {
    walletdir = set.String("walletdir", defaultWalletDir(), "wallet store directory");
    name = set.String("name", "", "wallet name in the store");
    passphrase_file = set.String("passphrase-file", "", "read the keystore passphrase from this file");
    plaintext = set.Bool("plaintext", false, "store the keystore unencrypted (not recommended)");
    // words, key and mnemonic stay null for other subcommands, so only RunNew reads words and only
    // RunImport reads key and mnemonic.
    if (sub == "new") words = set.Int("words", 12, "recovery phrase length: 12 or 24 words");
    if (sub == "import") {
      key = set.String("key", "", "hex-encoded private key to import");
      mnemonic = set.String("mnemonic", "", "recovery phrase to import (quote it)");
    }
  }

  FlagSet set;
  std::string* walletdir;
  std::string* name;
  std::string* passphrase_file;
  bool* plaintext;
  int64_t* words = nullptr;
  std::string* key = nullptr;
  std::string* mnemonic = nullptr;
};

// Example: with no --name, a store whose default is "main" gives "main", an empty store gives
// "wallet", and a store with wallets but no default gives the empty text, which RunAddress and
// RunShow refuse.
std::string orDefaultName(const std::string& name, const wallet::Store& store) {
  if (!name.empty()) return name;
  if (std::string d = store.Default(); !d.empty()) return d;
  if (store.IsEmpty()) return "wallet";
  return "";
}

// --name, else the first positional argument; flags may also follow that name. Any other
// positional argument is refused.
std::string positionalName(WalletFlags& flags) {
  if (!flags.name->empty()) {
    // With --name given, no positional argument is allowed.
    ExitOnExtraArgs(flags.set, 0);
    return *flags.name;
  }
  if (flags.set.Args().empty()) return "";
  std::string name = flags.set.Arg(0);
  // The arguments after the name are parsed again, so flags written after it take effect.
  std::vector<std::string> rest(flags.set.Args().begin() + 1, flags.set.Args().end());
  ParseOrExit(flags.set, rest);
  return name;
}

base::Result<std::string> walletPassphrase(bool plaintext, const std::string& passphrase_file) {
  // The empty passphrase is what leaves a keystore unencrypted; otherwise resolvePassphrase runs
  // with confirm set, so a terminal entry is asked twice.
  if (plaintext) return std::string();
  return resolvePassphrase(passphrase_file, true);
}

// Wipes a passphrase once the command is done with it.
struct Secret {
  // Runs on every return path once the passphrase has been moved into text.
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
  std::string text;
};

void printEncryptionNote(bool encrypted) {
  if (encrypted) {
    Out("Keystore is encrypted. Keep your passphrase safe \u2014 it cannot be recovered.\n");
  } else {
    Out("WARNING: keystore is UNENCRYPTED. Anyone who reads this file controls these funds.\n");
  }
}

void printNewWallet(const std::string& name, const std::string& address, const std::string& dir,
                    const std::string& phrase, bool encrypted) {
  Out(fmt::format("new wallet created\n  name    : {}\n  address : {}\n  store   : {}\n\n", name, address, dir));
  Out("RECOVERY PHRASE (write this down and keep it offline \u2014 it is shown only once):\n");
  Out(fmt::format("\n    {}\n\n", phrase));
  Out("Anyone with this phrase can spend these funds. ZelkMint cannot recover it for you.\n");
  printEncryptionNote(encrypted);
}

base::Status RunNew(WalletFlags& f, const wallet::Store& store) {
  std::string name = orDefaultName(*f.name, store);
  auto bits = wordsToBits(*f.words);
  if (!bits) return Fail(bits.error());
  auto passphrase = walletPassphrase(*f.plaintext, *f.passphrase_file);
  if (!passphrase) return Fail(passphrase.error());
  Secret secret{std::move(*passphrase)};
  auto created = store.Create(name, *bits, secret.text);
  if (!created) return Fail(created.error());
  // Encryption is judged from the passphrase, so an empty passphrase given without --plaintext is
  // reported as unencrypted too.
  printNewWallet(name, created->address, *f.walletdir, created->phrase, !secret.text.empty());
  // The phrase is wiped once it has been printed.
  OPENSSL_cleanse(created->phrase.data(), created->phrase.size());
  return {};
}

base::Status RunImport(WalletFlags& f) {
  // Equal emptiness means both or neither were given; both cases are refused.
  if (f.key->empty() == f.mnemonic->empty()) return Fail("provide exactly one of --key or --mnemonic");
  auto store = wallet::OpenStore(*f.walletdir);
  if (!store) return Fail(store.error());
  std::string name = orDefaultName(*f.name, *store);
  auto passphrase = walletPassphrase(*f.plaintext, *f.passphrase_file);
  if (!passphrase) return Fail(passphrase.error());
  Secret secret{std::move(*passphrase)};
  auto address = !f.key->empty() ? store->ImportKey(name, *f.key, secret.text)
                                 : store->ImportMnemonic(name, *f.mnemonic, secret.text);
  if (!address) return Fail(address.error());
  Out(fmt::format("imported wallet {}\n  address : {}\n  store   : {}\n", base::GoQuote(name), *address,
                  *f.walletdir));
  printEncryptionNote(!secret.text.empty());
  return {};
}

base::Status RunList(WalletFlags& f, const wallet::Store& store) {
  auto wallets = store.List();
  if (!wallets) return Fail(wallets.error());
  if (wallets->empty()) {
    Out(fmt::format("no wallets in {} \u2014 create one with \"zelkmint wallet new --name <name>\"\n",
                    *f.walletdir));
    return {};
  }
  std::vector<std::string> lines = {"DEFAULT\tNAME\tENCRYPTED\tADDRESS"};
  for (const wallet::Info& w : *wallets) {
    // The encrypted field prints as true or false.
    lines.push_back(fmt::format("{}\t{}\t{}\t{}", w.is_default ? "*" : "", w.name, w.encrypted, w.address));
  }
  Out(AlignColumns(lines));
  return {};
}

base::Status RunAddress(const std::string& chosen, const wallet::Store& store) {
  std::string name = orDefaultName(chosen, store);
  if (name.empty()) return Fail("no wallet selected and no default set");
  // The name becomes part of a path: check it like every other subcommand does.
  if (auto valid = wallet::validName(name); !valid) return valid;
  // There is no Exists check here: a missing keystore fails inside AddressFromKeystore.
  auto address = wallet::AddressFromKeystore(store.Path(name));
  if (!address) return Fail(address.error());
  Out(*address + "\n");
  return {};
}

base::Status RunShow(const std::string& chosen, WalletFlags& f, const wallet::Store& store) {
  std::string name = orDefaultName(chosen, store);
  if (name.empty() || !store.Exists(name)) {
    return Fail(fmt::format("wallet {} not found in {}", base::GoQuote(name), *f.walletdir));
  }
  std::string path = store.Path(name);
  // A keystore whose address cannot be read is still shown, with an empty address line.
  auto address = wallet::AddressFromKeystore(path);
  Out(fmt::format("name     : {}\n", name));
  Out(fmt::format("address  : {}\n", address ? *address : ""));
  Out(fmt::format("encrypted: {}\n", wallet::IsEncrypted(path)));
  Out(fmt::format("default  : {}\n", store.Default() == name));
  Out(fmt::format("keystore : {}\n", path));
  return {};
}

}  // namespace

// Widths come only from cells that are not last on their line, so every padded cell fits its
// column and the padding cannot go negative. Example: "A\tNAME" and "*\tx\ty" give widths 3 and 3,
// printed as "A  NAME" and "*  x  y".
std::string AlignColumns(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string_view>> rows;
  std::vector<size_t> widths;
  for (const std::string& line : lines) {
    rows.push_back(SplitTabs(line));
    for (size_t c = 0; c + 1 < rows.back().size(); ++c) {
      if (widths.size() <= c) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], TextWidth(rows.back()[c]) + 2);
    }
  }
  std::string out;
  for (const auto& cells : rows) {
    for (size_t c = 0; c < cells.size(); ++c) {
      out += cells[c];
      if (c + 1 < cells.size()) out.append(widths[c] - TextWidth(cells[c]), ' ');
    }
    out += '\n';
  }
  return out;
}

base::Result<int> wordsToBits(int64_t words) {
  if (words == 12) return 128;
  if (words == 24) return 256;
  return Fail("--words must be 12 or 24");
}

base::Status runWallet(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("usage: zelkmint wallet <new|import|list|use|address|show|remove> [flags]");
  const std::string& sub = args[0];
  WalletFlags f(sub);
  // The named subcommands read their name, and an unknown one fails as such, after parsing.
  const bool unnamed = sub == "new" || sub == "import" || sub == "list";
  // new, import and list take no positional argument; the rest take any number, and positionalName
  // limits use, remove, address and show to one name.
  ParseOrExit(f.set, std::span<const std::string>(args).subspan(1), unnamed ? 0 : kAnyArgs);

  // import opens its own store, so it returns before the shared opening below.
  if (sub == "import") return RunImport(f);
  // use and remove open the store only once a name is known.
  if (sub == "use" || sub == "remove") {
    std::string name = positionalName(f);
    if (name.empty()) return Fail("usage: zelkmint wallet " + sub + " <name>");
    auto store = wallet::OpenStore(*f.walletdir);
    if (!store) return Fail(store.error());
    if (sub == "use") {
      if (auto st = store->SetDefault(name); !st) return st;
      Out(fmt::format("default wallet is now {}\n", base::GoQuote(name)));
    } else {
      if (auto st = store->Remove(name); !st) return st;
      Out(fmt::format("removed wallet {} (the keystore file was deleted)\n", base::GoQuote(name)));
    }
    return {};
  }
  if (sub != "new" && sub != "list" && sub != "address" && sub != "show") {
    return Fail(fmt::format("unknown wallet subcommand {}", base::GoQuote(sub)));
  }
  // The name comes first: flags after a positional name (--walletdir too) are read with it.
  const std::string chosen = sub == "address" || sub == "show" ? positionalName(f) : "";
  auto store = wallet::OpenStore(*f.walletdir);
  if (!store) return Fail(store.error());
  if (sub == "new") return RunNew(f, *store);
  if (sub == "list") return RunList(f, *store);
  if (sub == "address") return RunAddress(chosen, *store);
  return RunShow(chosen, f, *store);
}

}  // namespace zelk::cli
