#pragma once
// Addresses of the maker's web site and of the outside services the program links to: deployment
// values, kept in this one header.
#include <string_view>

// The maker's site; the catalogue tables build their page addresses on it.
#define PLEXA_SITE_URL "https://corvana.example"

namespace plexa::util::site_links {

inline constexpr std::string_view kSite = PLEXA_SITE_URL;

// News feed: the site that serves the posts endpoint (PLEXA_BLOG_FEED_BASE replaces it, e.g. for a
// stand-in in tests) and the endpoint's path and query.
inline constexpr std::string_view kFeedBase = PLEXA_SITE_URL;
inline constexpr const char* kFeedBaseEnv = "PLEXA_BLOG_FEED_BASE";
inline constexpr std::string_view kFeedPath = "/wp-json/wp/v2/posts?per_page=3&_embed=1";

// The downloads folder that holds cvinfo.json (PLEXA_DOWNLOADS_URL replaces it).
inline constexpr std::string_view kDownloadsFolder = "https://downloads.corvana.example/plexa";

// Pages of the resources view.
inline constexpr std::string_view kBlog = PLEXA_SITE_URL "/blog";
inline constexpr std::string_view kDownloads = PLEXA_SITE_URL "/downloads";
inline constexpr std::string_view kProduct = PLEXA_SITE_URL "/plexa";
inline constexpr std::string_view kDocuments = PLEXA_SITE_URL "/documents";
inline constexpr std::string_view kTutorials = PLEXA_SITE_URL "/tutorials";
inline constexpr std::string_view kHardwareCompare = PLEXA_SITE_URL "/hardware/compare";
inline constexpr std::string_view kAppStore = "https://apps.example/corvana-companion";

// The contact form the chat panel links to.
inline constexpr std::string_view kContactForm = PLEXA_SITE_URL "/contact/";

// Footer.
inline constexpr std::string_view kContactMail = "mailto:hello@corvana.example";
inline constexpr std::string_view kSiteIcon = PLEXA_SITE_URL "/favicon.ico";
inline constexpr std::string_view kCorporate = "https://halvenor.example";
inline constexpr std::string_view kCorporateIcon = "https://halvenor.example/favicon.ico";
inline constexpr std::string_view kNetworkName = "Linkwork";
inline constexpr std::string_view kNetworkPage = "https://linkwork.example/company/corvana";
inline constexpr std::string_view kNetworkIcon = "https://linkwork.example/favicon.ico";
inline constexpr std::string_view kVideoName = "Viewtube";
inline constexpr std::string_view kVideoPlaylist = "https://viewtube.example/playlist?list=corvana-tutorials";
inline constexpr std::string_view kVideoIcon = "https://viewtube.example/favicon.ico";

}  // namespace plexa::util::site_links
