#pragma once
// Where the game data files come from when no setting says otherwise. These are
// placeholders (the reserved ".invalid" domain): the real hosts are set through
// the BRACKWEN_* variables named beside each.
#include <string_view>

#include "zoz/limits.hpp"

namespace brackwen {

// BRACKWEN_DATA_SITE: the maker's web site, which holds the mirror of every data
// file and the latest-version file.
inline constexpr std::string_view kDefaultDataSite = "http://brackwen-maker-site.invalid";
// BRACKWEN_QUILLMARK_SITE: Quillmark's public source repository.
inline constexpr std::string_view kDefaultQuillmarkSite = "http://quillmark-repository.invalid";
// BRACKWEN_QUILLMARK_MAIN_URL: the full address of Quillmark's main source file.
inline constexpr std::string_view kDefaultQuillmarkMainUrl =
    "http://quillmark-repository.invalid/svnroot/quillmark/src/Quillmark.java";
// BRACKWEN_USERSCRIPT_SITE: the public user-script site.
inline constexpr std::string_view kDefaultUserscriptSite = "http://userscript-site.invalid";
// BRACKWEN_FAXBOT_SITE: the fax bot's web site.
inline constexpr std::string_view kDefaultFaxbotSite = "http://faxbot-site.invalid";
// BRACKWEN_DOWNLOAD_TIMEOUT: seconds without progress before a download fails.
inline constexpr int kDefaultDownloadTimeoutSeconds = limits::kDefaultDownloadTimeoutSeconds;

}  // namespace brackwen
