#include "wallet/base58.h"

#include <gmpxx.h>

#include <array>

#include "base/bigint.h"

namespace zelk::wallet {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// GMP writes and reads base-58 digits as 0-9, A-Z, a-v; these tables translate between its
// digits and ours so the conversion itself runs in GMP's subquadratic code.
constexpr char kGmpDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv";

constexpr std::array<int8_t, 256> MakeIndex(const char* digits) {
  std::array<int8_t, 256> index{};
  index.fill(-1);
  for (int i = 0; i < 58; ++i) index[static_cast<unsigned char>(digits[i])] = static_cast<int8_t>(i);
  return index;
}

constexpr auto kAlphabetIndex = MakeIndex(kAlphabet);
constexpr auto kGmpIndex = MakeIndex(kGmpDigits);

}  // namespace

std::string Base58Encode(base::ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::string out(zeros, kAlphabet[0]);
  if (zeros == data.size()) return out;

  mpz_class n = base::BigFromBytes(data.subspan(zeros));
  std::string digits(mpz_sizeinbase(n.get_mpz_t(), 58) + 2, '\0');
  mpz_get_str(digits.data(), 58, n.get_mpz_t());
  digits.resize(std::char_traits<char>::length(digits.c_str()));
  for (char& c : digits) c = kAlphabet[kGmpIndex[static_cast<unsigned char>(c)]];
  return out + digits;
}

base::Result<base::Bytes> Base58Decode(std::string_view text) {
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == kAlphabet[0]) ++zeros;

  std::string digits;
  digits.reserve(text.size() - zeros);
  for (size_t i = zeros; i < text.size(); ++i) {
    int v = kAlphabetIndex[static_cast<unsigned char>(text[i])];
    if (v < 0) return base::Fail("wallet: invalid base58 character");
    digits.push_back(kGmpDigits[v]);
  }

  base::Bytes out(zeros, 0);
  if (digits.empty()) return out;
  mpz_class n;
  // Every character was mapped to a valid digit above, so GMP cannot refuse the string.
  mpz_set_str(n.get_mpz_t(), digits.c_str(), 58);
  base::Bytes value = base::BigToBytes(n);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace zelk::wallet
