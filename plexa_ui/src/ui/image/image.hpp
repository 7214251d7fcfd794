#pragma once
// The program's one image loader: PNG, JPEG, GIF and WebP decoded, SVG drawn, into textures, kept by URI for the
// run. Sources: bytes registered under a "bytes://" name or handed over, "file://" paths, and HTTP(S)
// addresses, fetched and decoded on the worker threads cv.image (drawings by a process of their own,
// waited on by cv.image-svg). Failures are kept too, so a bad image is tried once.
#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::ui::image {

// Larger images are refused from their header, before any pixel is decoded.
inline constexpr int kMaxSide = 8192;
// Largest body the fetcher reads.
inline constexpr std::size_t kMaxFetchBytes = 8u << 20;
// Decoded pixels the loader keeps as textures at once; the least recently asked-for go first.
inline constexpr std::size_t kMaxCachedBytes = std::size_t{128} << 20;

// How many pixels one use of a picture may cost: a source above `max_source_pixels` (or with a side
// above kMaxSide) is refused from its header; a larger decode is scaled down to at most `max_pixels`.
// A drawing has no pixels of its own: it is drawn at the size it is shown, `svg_side` the longer side
// of the place that shows it, or at its declared size when that is 0 (where its size decides the shown
// one), then no longer than `svg_most_side`, the widest place that shows it (0: any); never above
// `max_pixels`.
struct PixelBudget {
  std::size_t max_source_pixels;
  std::size_t max_pixels;
  int svg_side = 0;
  int svg_most_side = 0;
};
inline constexpr PixelBudget kIconPixels{std::size_t{1024} * 1024, std::size_t{256} * 256, 256};
// A thumbnail is shown a card wide; a card is never wider than this.
inline constexpr PixelBudget kThumbnailPixels{std::size_t{4096} * 4096, std::size_t{1024} * 1024, 0, 640};
inline constexpr PixelBudget kInspectorPixels{std::size_t{kMaxSide} * kMaxSide, std::size_t{4096} * 4096};
// Pictures of the chat transcript (plots, Markdown images): shown at most a bubble wide, inspected at
// the size they came in up to this; a drawing no wider than the widest bubble.
inline constexpr PixelBudget kChatPixels{std::size_t{kMaxSide} * kMaxSide, std::size_t{2048} * 2048, 0, 1024};

// What one SVG document may ask the renderer for, checked on its text before it is drawn, a first
// filter that costs nothing (the drawing process bounds the work itself): its
// size, its elements, the filter primitives, masks and patterns it defines or references (each may
// redraw what it covers several times), how many elements it may hold when it has any of those, its
// <use> references (each may repeat a whole subtree) and the characters of its text (each is shaped
// and laid out). It may reference nothing but its own elements: no embedded pictures or documents.
inline constexpr std::size_t kMaxSvgBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSvgElements = 4096;
inline constexpr std::size_t kMaxSvgEffects = 16;
inline constexpr std::size_t kMaxSvgElementsWithEffects = 256;
inline constexpr std::size_t kMaxSvgUses = 64;
inline constexpr std::size_t kMaxSvgTextChars = 4096;
// The work of a drawing's filters, in pixel operations (output pixels × the cost of each primitive
// per pixel): a drawing that would cost more is drawn smaller.
inline constexpr double kMaxSvgFilterWork = double{1 << 26};

// A drawing is made by a process of its own (plexa_ui_svg_draw, beside the program), whatever its text
// asks for: it may use this much processor time and address space; past either it is ended and the
// document refused. Drawings waiting for a worker take turns at kSvgCpuSlice of processor time each.
inline constexpr double kSvgCpuSeconds = 4;
inline constexpr std::size_t kSvgAddressSpace = std::size_t{2} << 30;
inline constexpr double kSvgCpuSlice = 0.2;

// An SVG document rather than pixels (decode() draws those).
bool is_svg_document(std::string_view bytes);
// Why the document asks for more than the limits above, if it does.
std::optional<std::string> svg_work_problem(std::string_view bytes);

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;  // width × height × 4
};

// How a drawing ended: its pixels or why there are none, whether that verdict belongs to the document
// (false: the drawing program could not be started or stopped answering), the processor time it took.
struct DrawnSvg {
  std::expected<Decoded, std::string> result;
  bool lasting = true;
  double cpu_seconds = 0;
};

// One SVG document being drawn by its process, started on construction (refused at once when its text
// asks for more than the limits above); the process is ended if this goes before it finished.
class SvgDrawing {
 public:
  SvgDrawing(std::string_view bytes, const PixelBudget& pixels);
  ~SvgDrawing();
  SvgDrawing(const SvgDrawing&) = delete;
  SvgDrawing& operator=(const SvgDrawing&) = delete;
  // Lets the drawing go on until it has ended (true) or used `cpu_seconds` more processor time; it is
  // then held stopped until the next call.
  bool run_for(double cpu_seconds);
  // The outcome, once run_for() returned true.
  DrawnSvg take();
  // Processor time its process has used.
  double cpu_seconds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// A drawing from start to end on the calling thread.
DrawnSvg draw_svg(std::string_view bytes, const PixelBudget& pixels);
// Where the drawing program is: beside the running program, else where the build put it; empty when
// neither has it.
std::string svg_draw_program();
// Another processor time budget for drawings started from now on (0: kSvgCpuSeconds).
void set_svg_cpu_budget_for_tests(double seconds);

// Width and height from the header alone.
std::expected<std::pair<int, int>, std::string> probe_size(std::string_view bytes);
// Checks the size against the budget first, then decodes to RGBA no larger than the budget allows
// (aspect ratio kept, pixels averaged). An SVG document is drawn in its shape at the size the budget
// names, smaller when its filters would cost more than kMaxSvgFilterWork.
std::expected<Decoded, std::string> decode(std::string_view bytes, const PixelBudget& budget = kInspectorPixels);

// Scheme (lower case), authority ("host[:port]", host lower-cased) of an absolute http(s) URL;
// none for anything else (other schemes, user info, an empty host, blanks).
struct UrlParts {
  std::string scheme;
  std::string authority;
};
std::optional<UrlParts> http_url_parts(std::string_view url);

struct Texture {
  ImTextureID id = nullptr;
  int width = 0;
  int height = 0;
};

enum class Status { Loading, Ready, Failed };

struct Entry {
  Status status = Status::Loading;
  Texture texture;
  std::string error;
};

// Which remote addresses a caller lets the loader fetch.
struct FetchRules {
  bool https_only = false;
  std::string only_authority;  // non-empty: "host[:port]" the address must name
  std::size_t max_bytes = kMaxFetchBytes;
  long timeout_ms = 30000;  // the whole exchange, body included
  PixelBudget pixels = kThumbnailPixels;
  static FetchRules https(const PixelBudget& pixels = kThumbnailPixels) {
    FetchRules r;
    r.https_only = true;
    r.pixels = pixels;
    return r;
  }
};

// Hands decoded pixels to the GPU and back; tests install their own.
struct Uploader {
  std::function<ImTextureID(const Decoded&)> upload;
  std::function<void(ImTextureID)> release;
};

class Loader {
 public:
  Loader();
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // GUI thread. The entry of `uri`, starting its load when it is new; nothing is decoded on the
  // calling thread. The reference stays valid until forget() or clear() of that uri, or until a later
  // call drops it as least recently used to keep the textures within kMaxCachedBytes (it then loads
  // again when asked for). What the last two frames of a window asked for is not dropped: a picture
  // that would not fit beside it is decoded smaller instead.
  const Entry& get(const std::string& uri, const FetchRules& rules = {});
  // Bytes for a "bytes://" name; decoded when first asked for. Registering a name again is a no-op.
  void include_bytes(const std::string& uri, std::string bytes);
  // Starts decoding `bytes` off the calling thread into a texture named `uri` (Loading until then);
  // cached like get(), or owned by the caller when `pinned` (forget()), never dropped as least
  // recently used. An existing entry of that name is returned as it is.
  const Entry& load_bytes(const std::string& uri, std::string bytes, const PixelBudget& pixels, bool pinned = false);
  // Uploads pixels decoded elsewhere as the texture `uri`, replacing an older one of that name. The
  // caller owns its lifetime (forget()); it is never dropped as least recently used.
  const Entry& load_decoded(const std::string& uri, Decoded pixels);
  bool contains(const std::string& uri) const;
  // The entry of `uri` if there is one, results waiting from the workers settled first; starts nothing.
  const Entry* find(const std::string& uri);
  // Releases the texture of one uri / of every uri.
  void forget(const std::string& uri);
  void clear();
  // Runs once a background load has finished (a repaint request).
  void set_on_ready(std::function<void()> cb);
  void set_uploader(Uploader u);
  // Where decoded pictures that were refused or failed are remembered by their content's hash, so
  // they are refused at once in later runs too (none: remembered for this loader only).
  void set_refusal_file(std::string path);
  // How many loads have not finished or wait to be uploaded.
  std::size_t pending() const;
  // Bytes (width × height × 4) of the textures that may be dropped as least recently used.
  std::size_t cached_bytes() const;
  // Decoded results waiting from the worker are turned into textures (called by get()).
  void pump();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs on the SVG worker before each drawing it decodes (tests hold it there).
void set_svg_hook_for_tests(std::function<void()> hook);
// Runs on whichever thread decodes, before each decode (tests check which thread that is).
void set_decode_hook_for_tests(std::function<void()> hook);

// The process-wide loader (all windows share one GL object space).
Loader& loader();

// Draws an entry at `size`: the image when ready, a spinner while loading, a small cross when it
// failed (the failure text on hover). Returns true when the image was drawn.
bool draw(const Entry& entry, ImVec2 size, float rounding = 0.f, ImU32 tint = IM_COL32_WHITE);
// `size` that fits `max` keeping the texture's aspect ratio.
ImVec2 fit(const Texture& t, ImVec2 max);

}  // namespace plexa::ui::image
