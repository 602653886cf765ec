#pragma once
// The login road: the browser's login form posted to "/login.php".
//
// A form that would send the password in clear text (its first "password"
// field missing or not empty) gets a local refusal page and is never
// forwarded. The game's own hash-based form (an empty "password") is posted on
// a fresh connection without any cookie. When the game sets a cookie, the new
// session is registered in the sessions table, the character's state loaded
// and saved, the settings kept on the game server loaded, the compression of
// older detailed logs started, and the browser redirected to game.php with the
// game's cookie. The cookie's value is never printed.
#include "util/uri.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/http_lowlevel.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

inline constexpr const char* kNonSecureLoginText =
    "Non-secure login rejected. Non-secure login sends your password in cleartext and is a really bad idea, "
    "especially for proxy connections. Enable javascript to use ZoZ's safer hash-based login system!";

// (request URI, the form pairs of the body, the request's record as loadState
// made it). A failure of the login post itself escapes (the 500 page); every
// failure after the game set a cookie is printed and answered with a redirect
// that carries only the game's own headers.
HttpResponse loginHandler(const Uri& uri, const Params& form, const RefType& ref);

}  // namespace brackwen
