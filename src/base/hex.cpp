#include "base/hex.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"

namespace zelk::base {
namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(unsigned char c) {
  // Go prints the byte as a rune with %#U: the character itself follows only when Go counts
  // it as printable, so U+00C3 shows 'Ã' (as UTF-8) while U+00A0 and U+0085 show no character.
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  if (IsGoPrint(c)) {
    text += " '";
    AppendUtf8(text, c);
    text += '\'';
  }
  return Error(std::move(text));
}

}  // namespace

std::string HexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(static_cast<unsigned char>(text[i]));
    if (hi < 0) return Fail(InvalidByte(static_cast<unsigned char>(text[i])));
    int lo = HexValue(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return Fail(InvalidByte(static_cast<unsigned char>(text[i + 1])));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // Like Go, a bad final character is reported before the odd length.
    if (HexValue(static_cast<unsigned char>(text.back())) < 0) {
      return Fail(InvalidByte(static_cast<unsigned char>(text.back())));
    }
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace zelk::base
