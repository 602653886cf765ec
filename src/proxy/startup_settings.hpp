#pragma once
// The settings the server reads at start-up and per request.
#include <cstdint>
#include <optional>
#include <string>

namespace brackwen {

inline constexpr const char* kPortVariable = "BRACKWEN_PORT";
inline constexpr const char* kListenAddressVariable = "BRACKWEN_LISTEN_ADDRESS";
inline constexpr const char* kServerVariable = "BRACKWEN_SERVER";
inline constexpr const char* kMallocArenasVariable = "BRACKWEN_MALLOC_ARENAS";

inline constexpr uint16_t kDefaultPort = 18481;
// Loopback only: the proxy must not be an open relay for the local network,
// with the player's local pages and logs behind it. "0.0.0.0" opens it up.
inline constexpr const char* kDefaultListenAddress = "127.0.0.1";
// No game server is built in: BRACKWEN_SERVER selects it, and the start stops
// without it. This reserved ".invalid" host stands in only where a request is
// built without the setting (never in a program that has started).
inline constexpr const char* kPlaceholderGameServerUrl = "http://zoz-game-server.invalid/";

// Unset: the default port. Set: one whole number from 1 to 65535, else a
// UserError naming the setting (a larger number is refused, not wrapped).
uint16_t portFromSetting(const std::optional<std::string>& value);
// Unset: loopback. Set: a numeric IPv4 address, else a UserError.
std::string listenAddressFromSetting(const std::optional<std::string>& value);

// Set: an absolute http URL with a host, else a UserError naming the setting
// and the value. Unset: a UserError that says to set it, since a start against
// an address that can never answer would only blame the scripts page by page.
// Brackwen speaks plain HTTP to the game server, so "https://..." is refused
// instead of being fetched unencrypted on port 80 with the session cookie.
std::string gameServerUrlFromSetting(const std::optional<std::string>& value);

uint16_t portFromEnvironment();
std::string listenAddressFromEnvironment();
// BRACKWEN_SERVER, read anew for each request; a set but empty value stands
// (start-up has refused it already, see checkGameServerSetting).
std::string gameServerUrlFromEnvironment();
// gameServerUrlFromSetting of BRACKWEN_SERVER: the check made at start-up;
// the game server's URL, which start-up names.
std::string checkGameServerSetting();

// How many malloc arenas the threads share. glibc gives each thread that
// allocates while others do an arena of its own, up to eight per core, and a
// block freed by any thread goes back to the arena it came from, whose own
// threads alone reuse it. Over a long run of background pages each arena kept
// megabytes of freed memory between the blocks still in use: 60 MB held for
// 12 MB in use with 20 threads, and more after every burst of threads. A few
// arenas shared by all reuse what is freed; the page road allocates too
// little to queue for them.
inline constexpr int kDefaultMallocArenas = 4;
inline constexpr int kMaxMallocArenas = 64;
// Unset: the default. Set: one whole number from 1 to 64, else a UserError
// naming the setting and the value.
int mallocArenasFromSetting(const std::optional<std::string>& value);
// mallocArenasFromSetting of BRACKWEN_MALLOC_ARENAS: the check made at start-up.
void checkMallocArenasSetting();
// Sets the number from BRACKWEN_MALLOC_ARENAS (the default when it does not
// read). First thing in main, before any thread allocates.
void limitMallocArenas();

}  // namespace brackwen
