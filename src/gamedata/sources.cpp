/*
 * Builds the addresses and the download function of one data-file run from settings looked up by
 * name. Each setting, or its default, is checked as it is read, and a bad one throws a UserError,
 * so no half-checked DataSources is returned. The address methods then only append fixed paths,
 * relying on the sites having lost their trailing slash here.
 */
#include "gamedata/sources.hpp"


#include "gamedata/default_sources.hpp"
#include "util/errors.hpp"
#include "zoz/http.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

// A site is joined with paths, so it may carry a path but no query or fragment;
// the main source file's address is used whole.
std::string checkedUrl(const SettingLookup& lookup, const char* name, std::string_view fallback, bool isSite) {
  // The default replaces only a missing setting; one set to an empty text is kept and checked as
  // it stands.
  std::string value = lookup(name).value_or(std::string(fallback));
  auto uri = Uri::parseAbsolute(value);
  bool ok = uri && isHttpScheme(uri->scheme) && uri->hasAuthority && !uri->host.empty() && uri->fragment.empty() &&
            (!isSite || uri->query.empty());
  if (!ok) throw UserError(std::string(name) + " is not an absolute http URL: " + vt::show(value));
  // One slash is cut, not a run of them: a path "/a/" becomes "/a", but "/a//" becomes "/a/".
  if (isSite && !value.empty() && value.back() == '/') value.pop_back();
  return value;
}

int checkedTimeout(const SettingLookup& lookup) {
  return static_cast<int>(wholeNumberSetting(kDownloadTimeoutVariable, lookup(kDownloadTimeoutVariable),
                                            kDefaultDownloadTimeoutSeconds, 86400, "a number of seconds"));
}

}  // namespace

bool isHttpScheme(std::string_view scheme) {
  if (scheme.size() != 4) return false;
  // Setting bit 0x20 lowers an ASCII capital: 'H' (0x48) becomes 'h' (0x68). The size test above
  // keeps the index in range and refuses "https".
  for (size_t i = 0; i < 4; ++i)
    if ((scheme[i] | 0x20) != "http"[i]) return false;
  return true;
}

std::string DataSources::mirrorUrl(std::string_view fileName) const {
  return dataSite + "/brackwen/files/data-mirror/" + std::string(fileName);
}
std::string DataSources::quillmarkDataUrl(std::string_view fileName) const {
  return quillmarkSite + "/svnroot/quillmark/src/data/" + std::string(fileName);
}
std::string DataSources::userscriptUrl(std::string_view fileName) const {
  return userscriptSite + "/scripts/source/" + std::string(fileName);
}
std::string DataSources::faxbotUrl() const { return faxbotSite + "/faxbot/faxbot.xml"; }
std::string DataSources::latestVersionUrl() const { return dataSite + "/brackwen/latest-version"; }

namespace {
void setDownloads(DataSources& s, const SettingLookup& lookup) {
  s.downloadTimeoutSeconds = checkedTimeout(lookup);
  // The lambda captures this copy of the number. A reference to s would dangle, because s is a
  // local variable of the caller and the fetch lives on in the returned value.
  int timeout = s.downloadTimeoutSeconds;
  s.fetch = [timeout](const Uri& uri) { return fetchUrlAnswer(uri, limits::downloadExchange(timeout)); };
}
}  // namespace

DataSources dataSourcesFrom(const SettingLookup& lookup) {
  DataSources s;
  s.dataSite = checkedUrl(lookup, kDataSiteVariable, kDefaultDataSite, true);
  s.quillmarkSite = checkedUrl(lookup, kQuillmarkSiteVariable, kDefaultQuillmarkSite, true);
  s.quillmarkMainUrl = checkedUrl(lookup, kQuillmarkMainUrlVariable, kDefaultQuillmarkMainUrl, false);
  s.userscriptSite = checkedUrl(lookup, kUserscriptSiteVariable, kDefaultUserscriptSite, true);
  s.faxbotSite = checkedUrl(lookup, kFaxbotSiteVariable, kDefaultFaxbotSite, true);
  setDownloads(s, lookup);
  return s;
}

DataSources dataSourcesFromEnvironment() { return dataSourcesFrom(maybeGetEnv); }

DataSources versionCheckSourcesFrom(const SettingLookup& lookup) {
  DataSources s;
  // The site fields not set here stay empty, so of the address methods only mirrorUrl and
  // latestVersionUrl give absolute addresses on this result.
  s.dataSite = checkedUrl(lookup, kDataSiteVariable, kDefaultDataSite, true);
  setDownloads(s, lookup);
  return s;
}

DataSources versionCheckSourcesFromEnvironment() { return versionCheckSourcesFrom(maybeGetEnv); }

}  // namespace brackwen
