/*
 * Holds the fixed content of the resources page and the rules for searching and laying it out. The
 * tables live as long as the program, so the spans and the pointers that the filters return stay
 * valid and nobody has to free them. Searching is a plain substring test that ignores ASCII case,
 * with an empty query letting everything through. The column functions turn an available width
 * into a number of cards per row, and initials gives the letters that stand in for a missing
 * picture.
 */
#include "ui/views/resources/data.hpp"

#include "ui/views/resources/pictures.hpp"
#include "util/site_links.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <locale>

namespace plexa::ui::views::resources::data {
namespace {

// Joined to the paths below as adjacent string literals, so PLEXA_SITE_URL has to be a literal
// itself.
#define SITE PLEXA_SITE_URL

constexpr std::array<DocItem, 6> kDocs{{
    {"Plexa User Guide", "v3.1.0", "Install, connect a device, record and review sessions in the desktop app.",
     SITE "/docs/plexa-user-guide"},
    {"Plexa Scripting API", "v1.4", "Drive the running desktop app from Python: streams, markers and recordings.",
     SITE "/docs/plexa-api"},
    {"Corvana Python SDK", "v2.2", "Stream, filter and store EEG from Python scripts and notebooks.",
     SITE "/docs/sdk-python"},
    {"Corvana C/C++ SDK", "v2.2", "The device library for native acquisition and embedded hosts.", SITE "/docs/sdk-c"},
    {"MATLAB Toolbox", "v1.1", "Acquire and analyse Corvana recordings from MATLAB.", SITE "/docs/matlab"},
    {"Android SDK", "v1.0", "Connect Corvana devices to Android apps over Bluetooth LE.", SITE "/docs/android"},
}};

// The short name is also what filter_manuals compares with the chip, so the two must be spelt
// alike. Entries without a quick start guide hold nullopt there.
constexpr std::array<ManualItem, 6> kManuals{{
    {"ORVEN Headband Kit", "ORVEN", SITE "/files/orven-manual.pdf", SITE "/hardware/orven",
     SITE "/files/orven-quick-start.pdf", ManualGroup::Devices},
    {"TALEN 16 Research Kit", "TALEN", SITE "/files/talen-manual.pdf", SITE "/hardware/talen",
     SITE "/files/talen-quick-start.pdf", ManualGroup::Devices},
    {"MERIS 32 Lab Kit", "MERIS", SITE "/files/meris-manual.pdf", SITE "/hardware/meris",
     SITE "/files/meris-quick-start.pdf", ManualGroup::Devices},
    {"PIKO 4 Education Kit", "PIKO", SITE "/files/piko-manual.pdf", SITE "/hardware/piko",
     SITE "/files/piko-quick-start.pdf", ManualGroup::Devices},
    {"Dry Electrode Cap", "Cap", SITE "/files/cap-manual.pdf", SITE "/hardware/cap", std::nullopt,
     ManualGroup::Accessories},
    {"Trigger Hub", "Trigger", SITE "/files/trigger-hub-manual.pdf", SITE "/hardware/trigger-hub", std::nullopt,
     ManualGroup::Accessories},
}};

// The pictures are linked-in symbols, so the table is built once at run time.
const std::array<HardwareItem, 4>& hardware_table() {
  // A function-local static is built on the first call and then kept, so the span from hardware()
  // can be held across frames.
  static const std::array<HardwareItem, 4> t{{
      {"ORVEN", "8 ch", "Everyday headband for focus and sleep studies.", SITE "/hardware/orven",
       "bytes://hardware/orven.png", pictures::hardware_png("orven")},
      {"TALEN", "16 ch", "Research-grade amplifier with active electrodes.", SITE "/hardware/talen",
       "bytes://hardware/talen.png", pictures::hardware_png("talen")},
      {"MERIS", "32 ch", "Full-cap lab system for high-density montages.", SITE "/hardware/meris",
       "bytes://hardware/meris.png", pictures::hardware_png("meris")},
      {"PIKO", "4 ch", "Classroom kit for first experiments.", SITE "/hardware/piko", "bytes://hardware/piko.png",
       pictures::hardware_png("piko")},
  }};
  return t;
}

constexpr std::array<TutorialItem, 5> kTutorials{{
    {"Getting started with Plexa", "Install the app, connect your first device and make a recording.",
     SITE "/tutorials/getting-started"},
    {"Fitting the ORVEN headband", "Place the headband, check contact quality and fix noisy channels.",
     SITE "/tutorials/orven-setup"},
    {"Hyperscanning", "Record several devices at once with shared markers.", SITE "/tutorials/hyperscanning"},
    {"The signal viewer", "Filters, spectra and head maps while you record or review.", SITE "/tutorials/viewer"},
    {"Asking Mirel", "Let the assistant explain signal quality and suggest next steps.", SITE "/tutorials/mirel"},
}};

// The order matters: kDownloadGroups takes its items from here by position. An entry added or
// moved means changing the offsets there.
constexpr std::array<DownloadItem, 5> kDownloadItems{{
    {"macOS", ".zip", SITE "/files/plexa-macos.zip"},
    {"Windows", ".zip", SITE "/files/plexa-windows.zip"},
    {"macOS", ".zip", SITE "/files/sdk-macos.zip"},
    {"Windows", ".zip", SITE "/files/sdk-windows.zip"},
    {"App Store", "", util::site_links::kAppStore},
}};

// Each span is an offset and a count into kDownloadItems: entries 0 and 1, then 2 and 3, then 4.
// The ranges are not checked against the table's size when the program runs.
const std::array<DownloadGroup, 3> kDownloadGroups{{
    {"Corvana Plexa", "The desktop app for recording and reviewing EEG.",
     std::span<const DownloadItem>(kDownloadItems).subspan(0, 2), SITE "/plexa"},
    {"Corvana SDK", "Libraries and examples for Python, C and MATLAB.",
     std::span<const DownloadItem>(kDownloadItems).subspan(2, 2), SITE "/sdk"},
    {"Corvana Companion", "The mobile app for quick checks and device updates.",
     std::span<const DownloadItem>(kDownloadItems).subspan(4, 1), SITE "/companion"},
}};

using util::ascii_lower;

// One column more for each limit reached, so the limits must rise. With {520, 880} a width of 519
// gives 1, 520 gives 2 and 880 gives 3.
int by_thresholds(float w, std::initializer_list<float> limits) {
  int n = 1;
  for (float l : limits) {
    if (w < l) return n;
    ++n;
  }
  return n;
}

}  // namespace

std::span<const DocItem> docs() { return kDocs; }
std::span<const ManualItem> manuals() { return kManuals; }
std::span<const HardwareItem> hardware() { return hardware_table(); }
std::span<const TutorialItem> tutorials() { return kTutorials; }
std::span<const DownloadItem> download_items() { return kDownloadItems; }
std::span<const DownloadGroup> download_groups() { return kDownloadGroups; }

// Lowers ASCII letters only; accented capitals stay as they are and match only themselves.
std::string normalise_query(std::string_view raw) { return ascii_lower(util::trim_ascii(raw)); }

// The whole query must occur within a single field; it is not split into words, so "plexa python"
// does not match when the words are in different fields. Case is handled here, but outer spaces
// are not trimmed.
bool matches(std::initializer_list<std::string_view> fields, std::string_view query) {
  if (query.empty()) return true;
  std::string q = ascii_lower(query);
  for (auto f : fields)
    if (!f.empty() && ascii_lower(f).find(q) != std::string::npos) return true;
  return false;
}

std::vector<const ManualItem*> filter_manuals(std::string_view chip, std::string_view query) {
  std::vector<const ManualItem*> out;
  // The chip is compared exactly, case included, and an empty one admits all. The two fixed
  // phrases are searched for every entry, so "manual" or "quick" keeps whatever the chip lets
  // through.
  for (const auto& m : kManuals)
    if ((chip.empty() || m.short_name == chip) &&
        matches({m.name, m.short_name, "extended manual", "quick start"}, query))
      out.push_back(&m);
  return out;
}

std::vector<ShownGroup> filter_downloads(std::string_view query) {
  std::vector<ShownGroup> out;
  for (const auto& g : kDownloadGroups) {
    ShownGroup s{&g, {}};
    // The group's title and description count for each of its items, so "sdk" keeps both SDK
    // downloads, while "windows" keeps one item in each of the first two groups.
    for (const auto& it : g.items)
      if (matches({g.title, g.description, it.platform, it.extension}, query)) s.items.push_back(&it);
    if (s.items.empty() && matches({g.title, g.description}, query))
      for (const auto& it : g.items) s.items.push_back(&it);
    // Groups left without items are dropped, so a caller gets no empty ones; no match at all gives
    // an empty list.
    if (!s.items.empty()) out.push_back(std::move(s));
  }
  return out;
}

int manual_columns(float w) { return by_thresholds(w, {520.f, 880.f}); }
int docs_columns(float w) { return by_thresholds(w, {540.f, 920.f}); }
// Goes straight from 1 column to 3 at 760, without a step of 2.
int news_columns(float w) { return w < 760.f ? 1 : 3; }
int tutorial_columns(float w) { return by_thresholds(w, {560.f}); }
int hardware_columns(float w) { return by_thresholds(w, {520.f, 800.f, 1100.f}); }
int download_columns(float w) { return by_thresholds(w, {700.f, 980.f}); }

// The same sum as in common::grid, with gaps of 12, so the two have to change together.
float column_width(float w, int n) { return n <= 1 ? w : (w - 12.f * static_cast<float>(n - 1)) / n; }

// Keeps a ratio of 1.1 between the limits: a width of 165 gives 150, while anything under 132
// gives 120 and anything over 198 gives 180.
float hardware_image_height(float w) { return std::clamp(w / 1.1f, 120.f, 180.f); }

std::string initials(std::string_view title) {
  // Decode UTF-8 by hand; an invalid byte ends the title.
  std::u32string cps;
  for (std::size_t i = 0; i < title.size();) {
    unsigned char c = static_cast<unsigned char>(title[i]);
    // The leading bits of the first byte give the length of the sequence; 0 marks a byte that
    // cannot start one.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test also stops at a sequence cut off by the end of the title, so the loop below
    // does not read past it.
    if (n == 0 || i + n > title.size()) break;
    // The mask drops the length bits and each following byte adds six more. For C3 A9, C3 & 1F is
    // 3, and 3 * 64 + 41 is 233, the letter é.
    char32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(title[i + k]) & 0x3f);
    cps.push_back(cp);
    i += n;
  }
  // A named locale, so that case and spacing beyond ASCII do not depend on the global one. It is
  // built once, as creating it for each title would be wasteful.
  static const std::locale loc("C.UTF-8");
  std::string out;
  bool at_start = true;
  int words = 0;
  for (char32_t c : cps) {
    wchar_t wc = static_cast<wchar_t>(c);
    bool space = std::isspace(wc, loc);
    // Takes the first character of each of the first three words, so "Getting started with Plexa"
    // gives "GSW". Several spaces in a row count as one break, and a blank title gives an empty
    // string.
    if (!space && at_start && words < 3) {
      util::append_utf8(out, static_cast<char32_t>(std::toupper(wc, loc)));
      ++words;
    }
    at_start = space;
  }
  return out;
}

}  // namespace plexa::ui::views::resources::data
