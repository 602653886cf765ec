#pragma once
// Coloured message blocks put into game pages (a failing script's error shows
// in red on the page instead of failing the request).
#include <string>
#include <string_view>

namespace brackwen {

// The block goes right in front of the game's main table marker, followed by
// "<br>"; a page without a place for it gets the short block in front of the
// whole text. Colour and message are inserted as given.
std::string addPageMessage(std::string_view colour, std::string_view message, std::string_view page);
std::string addPageErrorMessage(std::string_view message, std::string_view page);

// The red block for a failure's text (a script error, a fetch failure): the
// text is escaped, so "'<eof>' expected" shows as written and a script that
// returned a page where a message was expected cannot render it inside the
// block. The proxy's own fixed messages keep addPageErrorMessage.
std::string addPageFailureMessage(std::string_view failureText, std::string_view page);

}  // namespace brackwen
