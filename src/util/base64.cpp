/*
 * Encoding goes through OpenSSL's EVP_EncodeBlock, with the result rewritten for the URL-safe
 * form. Decoding is done by hand in one loop over groups of four characters, which lets an error
 * name the input byte where it stopped. The public decoders choose the alphabet and whether line
 * breaks pass, and return either that error or an empty optional.
 */
#include "util/base64.h"

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace quivra {

namespace {

Result<std::string> decode(std::string_view in, bool urlSafe) {
  std::string clean;
  clean.reserve(in.size() + 3);
  // Maps each kept character back to its input position, as skipped line breaks shift them: in
  // "TW\nE=" the 'E' is character 2 of `clean` but byte 3 of the input.
  std::vector<size_t> offsets;
  offsets.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') continue;
    clean += in[i];
    offsets.push_back(i);
  }
  // Restores left-out padding so the loop sees whole groups: "TWE" becomes "TWE=". A single
  // leftover character gets three '=' and is then rejected, because '=' is not accepted in second
  // place.
  if (urlSafe && clean.size() % 4 != 0 && clean.find('=') == std::string::npos) {
    clean.append(4 - clean.size() % 4, '=');
  }
  const char c62 = urlSafe ? '-' : '+';
  const char c63 = urlSafe ? '_' : '/';
  auto value = [&](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == c62) return 62;
    if (c == c63) return 63;
    return -1;
  };
  auto illegal = [&](size_t i) {
    // Added padding has no entry in `offsets`, so an error there reports the input's length.
    return Error(ErrorKind::kInvalidInput, "illegal base64 data at input byte " +
                                               std::to_string(i < offsets.size() ? offsets[i] : in.size()));
  };
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  size_t i = 0;
  while (i < clean.size()) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      if (i + k >= clean.size()) return illegal(i + k);
      char c = clean[i + k];
      if (c == '=' && k >= 2) {
        if (k == 2 && (i + 3 >= clean.size() || clean[i + 3] != '=')) return illegal(i + 3 < clean.size() ? i + 3 : i + 2);
        pad = 4 - k;
        // Padding may only close the text; anything after the padded group is an error.
        if (i + 4 != clean.size()) return illegal(i + 4);
        for (int r = k; r < 4; ++r) v[r] = 0;
        break;
      }
      v[k] = value(c);
      if (v[k] < 0) return illegal(i + k);
    }
    // Four 6-bit values form 24 bits, and each '=' drops one output byte: "TQ==" has pad 2 and
    // yields just "M".
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
    i += 4;
  }
  return out;
}

}  // namespace


std::string Base64Encode(std::string_view bytes) {
  // The extra byte holds the terminating NUL that EVP_EncodeBlock writes; the resize below cuts it
  // off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // decode would skip line breaks, so the strict form has to refuse them first.
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  auto r = decode(text, false);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Result<std::string> DecodeBase64(std::string_view text) { return decode(text, false); }
Result<std::string> DecodeBase64Url(std::string_view text) { return decode(text, true); }

}  // namespace quivra
