/*
 * Shortens text to n bytes from its start or end; the mark comes on top, so a result can exceed n.
 */
#include "drivers/shorten.h"

namespace truvel::drivers {

std::string CutWithNote(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += kTruncationNote;
  return out;
}

std::string ShortenEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += "\u2026";
  return out;
}

std::string TailEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out = "\u2026";
  // Cannot wrap round, as the size is above n here.
  out += s.substr(s.size() - n);
  return out;
}

}  // namespace truvel::drivers
