#include "logging/peer_text.hpp"

namespace plexa::logging {

std::string capped(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Back to the start of the sequence the cut falls in, so the line stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… [{} more bytes cut]", text.substr(0, cut), text.size() - cut);
}

}  // namespace plexa::logging
