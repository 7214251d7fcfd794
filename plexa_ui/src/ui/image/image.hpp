#pragma once
// The program's one image loader: PNG, JPEG, GIF and WebP decoded, SVG drawn, into textures, kept by URI for the
// run. Sources: bytes registered under a "bytes://" name, "file://" paths, and HTTP(S) addresses
// fetched on the worker thread cv.image. Failures are kept too, so a bad image is tried once.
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
struct PixelBudget {
  std::size_t max_source_pixels;
  std::size_t max_pixels;
};
inline constexpr PixelBudget kIconPixels{std::size_t{1024} * 1024, std::size_t{256} * 256};
inline constexpr PixelBudget kThumbnailPixels{std::size_t{4096} * 4096, std::size_t{1024} * 1024};
inline constexpr PixelBudget kInspectorPixels{std::size_t{kMaxSide} * kMaxSide, std::size_t{4096} * 4096};

// What one SVG document may ask the renderer for, checked on its text before it is parsed: its
// size, its elements, the filter primitives, masks and patterns it defines or references (each may
// redraw what it covers several times), how many elements it may hold when it has any of those, and
// its <use> references (each may repeat a whole subtree).
inline constexpr std::size_t kMaxSvgBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSvgElements = 4096;
inline constexpr std::size_t kMaxSvgEffects = 16;
inline constexpr std::size_t kMaxSvgElementsWithEffects = 256;
inline constexpr std::size_t kMaxSvgUses = 64;

// An SVG document rather than pixels (decode() draws those).
bool is_svg_document(std::string_view bytes);
// Why the document asks for more than the limits above, if it does.
std::optional<std::string> svg_work_problem(std::string_view bytes);

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;  // width × height × 4
};

// Width and height from the header alone.
std::expected<std::pair<int, int>, std::string> probe_size(std::string_view bytes);
// Checks the size against the budget first, then decodes to RGBA no larger than the budget allows
// (aspect ratio kept, pixels averaged). An SVG document is drawn at the budget's size in its shape.
std::expected<Decoded, std::string> decode(std::string_view bytes, const PixelBudget& budget = kInspectorPixels);

// Standard base64 (RFC 4648 alphabet, padding optional at the end); the error names the fault.
std::expected<std::string, std::string> base64_decode(std::string_view text);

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

  // GUI thread. The entry of `uri`, starting its load when it is new. The reference stays valid
  // until forget() or clear() of that uri, or until a later get() or load_now() drops it as least
  // recently used to keep the textures within kMaxCachedBytes (it then loads again when asked for).
  const Entry& get(const std::string& uri, const FetchRules& rules = {});
  // Bytes for a "bytes://" name; decoded when first asked for. Registering a name again is a no-op.
  void include_bytes(const std::string& uri, std::string bytes);
  // Decodes now (on the calling GUI thread) into a texture named `uri`; cached like get().
  const Entry& load_now(const std::string& uri, std::string_view bytes);
  // Uploads pixels decoded elsewhere as the texture `uri`, replacing an older one of that name. The
  // caller owns its lifetime (forget()); it is never dropped as least recently used.
  const Entry& load_decoded(const std::string& uri, Decoded pixels);
  bool contains(const std::string& uri) const;
  // Releases the texture of one uri / of every uri.
  void forget(const std::string& uri);
  void clear();
  // Runs once a background load has finished (a repaint request).
  void set_on_ready(std::function<void()> cb);
  void set_uploader(Uploader u);
  // How many loads have finished off the GUI thread and wait to be uploaded.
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

// The process-wide loader (all windows share one GL object space).
Loader& loader();

// Draws an entry at `size`: the image when ready, a spinner while loading, a small cross when it
// failed (the failure text on hover). Returns true when the image was drawn.
bool draw(const Entry& entry, ImVec2 size, float rounding = 0.f, ImU32 tint = IM_COL32_WHITE);
// `size` that fits `max` keeping the texture's aspect ratio.
ImVec2 fit(const Texture& t, ImVec2 max);

}  // namespace plexa::ui::image
