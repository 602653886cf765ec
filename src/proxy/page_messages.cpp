#include "proxy/page_messages.hpp"

#include "zoz/util.hpp"

namespace brackwen {

namespace {
constexpr std::string_view kMarker = "<div style='overflow: auto'><center><table";
constexpr std::string_view kEnd = "</body></html>";
}  // namespace

// The place is where the leftmost-longest match of
//   ^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$
// (with "." matching line breaks) puts its second group: group 1 takes the
// longest text that lets the rest match, so it is the last marker that has at
// least one character before it and one character, then the end tags, after it.
// Found with two reverse searches instead of the matcher, which is slow on big pages.
std::string addPageMessage(std::string_view colour, std::string_view message, std::string_view page) {
  size_t lastEnd = page.rfind(kEnd);
  size_t at = std::string_view::npos;
  if (lastEnd != std::string_view::npos && lastEnd >= kMarker.size() + 2) {
    size_t limit = lastEnd - kMarker.size() - 1;  // the marker must end before lastEnd - 1
    size_t p = page.rfind(kMarker, limit);
    if (p != std::string_view::npos && p >= 1) at = p;
  }
  std::string out;
  out.reserve(page.size() + message.size() + 128);
  if (at == std::string_view::npos) {
    out += "<pre style=\"color: ";
    out += colour;
    out += "\">";
    out += message;
    out += "</pre>";
    out += page;
    return out;
  }
  out += page.substr(0, at);
  out += "<center><table width=95%><tr><td><pre style=\"color: ";
  out += colour;
  out += "\">";
  out += message;
  out += "</pre></td></tr></table></center><br>";
  out += page.substr(at);
  return out;
}

std::string addPageErrorMessage(std::string_view message, std::string_view page) {
  return addPageMessage("red", message, page);
}

std::string addPageFailureMessage(std::string_view failureText, std::string_view page) {
  return addPageErrorMessage(escapeHtml(failureText), page);
}

}  // namespace brackwen
