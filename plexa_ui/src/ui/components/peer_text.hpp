#pragma once
// Text that came from a peer or a file (a name, a path, a title, an error line, a reply) is drawn
// through these: what one call can put into a draw list is bounded, however long the text. A cut
// text ends in "…" and shows at more length, still bounded, in a tooltip.
#include <imgui.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace plexa::ui::components {

// A one-line or wrapped text: names, paths, titles, error lines.
inline constexpr std::size_t kPeerTextBytes = 512;
// What the tooltip of a cut text shows.
inline constexpr std::size_t kPeerTooltipBytes = 2048;
// One piece of a long text drawn whole (a chat message, a code block): at four vertices a glyph,
// well inside one draw call's 16-bit index range.
inline constexpr std::size_t kLongTextPieceBytes = 4096;

// TextUnformatted of the text cut to `max_bytes` (honouring a wrap position the caller pushed);
// the longer form shows on hover when cut. Returns whether it was cut.
bool peer_text(std::string_view text, std::size_t max_bytes = kPeerTextBytes);
// The same in `colour`.
bool peer_text(const ImVec4& colour, std::string_view text, std::size_t max_bytes = kPeerTextBytes);
// The same wrapped at the end of the window's content region (as TextWrapped).
bool peer_text_wrapped(std::string_view text, std::size_t max_bytes = kPeerTextBytes);
bool peer_text_wrapped(const ImVec4& colour, std::string_view text, std::size_t max_bytes = kPeerTextBytes);

// A tooltip holding the text cut to kPeerTooltipBytes, wrapped to a readable width.
void peer_tooltip(std::string_view text);
// The text cut for a label the toolkit draws itself (a button, a tab, a combo's preview).
std::string peer_label(std::string_view text, std::size_t max_bytes = kPeerTextBytes);

// A long text drawn whole, wrapped at the window's content edge (`wrap`), at the wrap position
// the caller pushed, or not at all: in pieces of at most kLongTextPieceBytes, split at line ends
// where it can (a longer line goes on beside it, or when wrapped at the start of the next line),
// each an item that is not drawn while out of view.
void long_text(std::string_view text, bool wrap = true);
// The end of the piece `long_text` draws from byte `from` of `text`.
std::size_t long_text_piece_end(std::string_view text, std::size_t from, std::size_t max_bytes = kLongTextPieceBytes);

}  // namespace plexa::ui::components
