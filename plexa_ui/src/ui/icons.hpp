#pragma once
// Glyphs of the side bar, banners and chat panel as UTF-8. Code points above U+FFFF sit at private-use code
// points (assets/fonts/subset_icon_fonts.py maps them), since the atlas keeps 16-bit codes.
namespace plexa::ui::icons {

inline constexpr const char* kPlug = "\xEE\xA0\x81";         // U+1F50C -> U+E801
inline constexpr const char* kRecord = "\xE2\x8F\xBA";       // U+23FA
inline constexpr const char* kEye = "\xEE\xA0\x82";          // U+1F441 -> U+E802
inline constexpr const char* kFolder = "\xEE\xA0\x83";       // U+1F4C1 -> U+E803
inline constexpr const char* kArrows = "\xEE\xA0\x84";       // U+1F504 -> U+E804
inline constexpr const char* kBooks = "\xEE\xA0\x85";        // U+1F4DA -> U+E805
inline constexpr const char* kMoon = "\xEE\xA0\x86";         // U+1F319 -> U+E806
inline constexpr const char* kSpeech = "\xEE\xA0\x87";       // U+1F4AC -> U+E807
inline constexpr const char* kApps = "\xEE\xB6\xBA";         // U+EDBA (Tabler)
inline constexpr const char* kMenu = "\xE2\x98\xB0";         // U+2630
inline constexpr const char* kEnvelope = "\xE2\x9C\x89";     // U+2709
inline constexpr const char* kSun = "\xE2\x98\x80";          // U+2600
inline constexpr const char* kWastebasket = "\xEE\xA0\x88";  // U+1F5D1 -> U+E808
inline constexpr const char* kPaperclip = "\xEE\xA0\x89";    // U+1F4CE -> U+E809
inline constexpr const char* kCross = "\xE2\x9C\x95";        // U+2715
// Tabler glyphs standing in for the viewer's emoji.
inline constexpr const char* kGear = "\xEE\xAC\xA0";    // U+EB20 settings
inline constexpr const char* kPin = "\xEE\xAB\xA8";     // U+EAE8 map-pin
inline constexpr const char* kCamera = "\xEE\xA9\x94";  // U+EA54 camera
inline constexpr const char* kTrash = "\xEE\xAD\x81";   // U+EB41 trash
inline constexpr const char* kPlus = "\xEE\xAC\x8B";    // U+EB0B plus

}  // namespace plexa::ui::icons
