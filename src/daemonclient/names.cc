/*
 * Builds subjects, derives archive session ids from an env and a thread, and checks the form of
 * archive ids and thread names. The functions keep no state, and the two that build strings do not
 * validate their input.
 */
#include "daemonclient/names.h"

#include <openssl/evp.h>

#include <memory>

namespace truvel::daemonclient {
namespace {

bool wordByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// The parts are joined as given, so a dot inside one adds a token.
std::string Subject(std::string_view env, std::string_view seat,
                    std::string_view kind) {
  std::string s = "seats.";
  s.append(env).append(".").append(seat).append(".").append(kind);
  return s;
}

// The zero bytes separate the parts, so "ab" with "c" and "a" with "bc" hash differently. Changing
// the domain text or the order changes every id.
std::string ThreadSessionID(std::string_view env_id,
                            std::string_view thread_id) {
  static constexpr std::string_view kDomain = "truvel-sessions/thread/v1";
  static constexpr char kZero = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              EVP_MD_CTX_free);
  // These calls fail only when memory runs out; SHA-256 itself cannot.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), kDomain.data(), kDomain.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), &kZero, 1) != 1 ||
      EVP_DigestUpdate(ctx.get(), env_id.data(), env_id.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), &kZero, 1) != 1 ||
      EVP_DigestUpdate(ctx.get(), thread_id.data(), thread_id.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len < 20) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "th_";
  // 20 of the 32 digest bytes give 40 hex digits; with "th_" the id has 43 characters, which
  // ValidArchiveID accepts.
  for (int i = 0; i < 20; i++) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool ValidArchiveID(std::string_view s) {
  if (s.size() < 8 || s.size() > 128) return false;
  for (char c : s) {
    if (!wordByte(c)) return false;
  }
  return true;
}

// Looser than the id check: one character is enough, and dots are allowed.
bool ValidArchiveThread(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (!wordByte(c) && c != '.') return false;
  }
  return true;
}

}  // namespace truvel::daemonclient
