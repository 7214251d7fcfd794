#pragma once
// Addresses of the maker's web pages that the resources page links to (deployment values).
#include <string_view>

namespace plexa::util::site_links {

inline constexpr std::string_view kSite = "https://corvana.example";
inline constexpr std::string_view kBlog = "https://corvana.example/blog";
inline constexpr std::string_view kDownloads = "https://corvana.example/downloads";
inline constexpr std::string_view kProduct = "https://corvana.example/plexa";
inline constexpr std::string_view kDocuments = "https://corvana.example/documents";
inline constexpr std::string_view kTutorials = "https://corvana.example/tutorials";
inline constexpr std::string_view kHardwareCompare = "https://corvana.example/hardware/compare";
inline constexpr std::string_view kContactMail = "mailto:hello@corvana.example";
inline constexpr std::string_view kCorporate = "https://halvenor.example";
inline constexpr std::string_view kNetworkName = "Linkwork";
inline constexpr std::string_view kNetworkPage = "https://linkwork.example/company/corvana";
inline constexpr std::string_view kNetworkIcon = "https://linkwork.example/favicon.ico";
inline constexpr std::string_view kVideoName = "Viewtube";
inline constexpr std::string_view kVideoPlaylist = "https://viewtube.example/playlist?list=corvana-tutorials";
inline constexpr std::string_view kVideoIcon = "https://viewtube.example/favicon.ico";
inline constexpr std::string_view kCorporateIcon = "https://halvenor.example/favicon.ico";
inline constexpr std::string_view kSiteIcon = "https://corvana.example/favicon.ico";

}  // namespace plexa::util::site_links
