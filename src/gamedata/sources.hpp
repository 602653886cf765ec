#pragma once
// The settings one data-file run is given: the source hosts, the download
// time-out and the fetch that every download goes through. Read from the
// environment once at the start of each run, so a test hands in its own value
// (and its own fetch) instead of changing the process environment.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/uri.hpp"
#include "zoz/http_lowlevel.hpp"

namespace brackwen {

// One GET of the URI; the answer with its status. Fails like the HTTP client
// fails (host not found, connection refused, time-out, broken exchange).
using DataFetcher = std::function<HttpAnswer(const Uri&)>;

struct DataSources {
  // Absolute http URLs; the sites without their trailing "/" so that a path
  // beginning with "/" is joined to them.
  std::string dataSite;
  std::string quillmarkSite;
  std::string quillmarkMainUrl;  // the whole address of "Quillmark.java"
  std::string userscriptSite;
  std::string faxbotSite;
  int downloadTimeoutSeconds = 60;
  DataFetcher fetch;

  // The mirror copy of a data file on the maker's site.
  std::string mirrorUrl(std::string_view fileName) const;
  // A file of Quillmark's data directory.
  std::string quillmarkDataUrl(std::string_view fileName) const;
  // A file of the user-script site ("68727.user.js").
  std::string userscriptUrl(std::string_view fileName) const;
  std::string faxbotUrl() const;
  std::string latestVersionUrl() const;
};

// Names of the settings, as environment variables.
inline constexpr const char* kDataSiteVariable = "BRACKWEN_DATA_SITE";
inline constexpr const char* kQuillmarkSiteVariable = "BRACKWEN_QUILLMARK_SITE";
inline constexpr const char* kQuillmarkMainUrlVariable = "BRACKWEN_QUILLMARK_MAIN_URL";
inline constexpr const char* kUserscriptSiteVariable = "BRACKWEN_USERSCRIPT_SITE";
inline constexpr const char* kFaxbotSiteVariable = "BRACKWEN_FAXBOT_SITE";
inline constexpr const char* kDownloadTimeoutVariable = "BRACKWEN_DOWNLOAD_TIMEOUT";

// "http" in any case.
bool isHttpScheme(std::string_view scheme);

using SettingLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The sources from a lookup of the variables above (a missing one takes its
// default). The fetch is the HTTP client's with the time-out. Fails with a
// UserError naming the variable when a value is not an absolute http URL or the
// time-out is not a whole number of seconds from 1 to 86400.
DataSources dataSourcesFrom(const SettingLookup& lookup);
// dataSourcesFrom the process environment.
DataSources dataSourcesFromEnvironment();

// Only what the version check uses: the data site and the time-out, checked
// like dataSourcesFrom checks them; the other sites stay empty, so a bad
// setting of another source cannot fail the check.
DataSources versionCheckSourcesFrom(const SettingLookup& lookup);
DataSources versionCheckSourcesFromEnvironment();

}  // namespace brackwen
