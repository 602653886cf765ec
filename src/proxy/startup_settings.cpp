/*
 * Turns the text of environment variables into checked start-up values. The functions ending in
 * FromSetting take the text as a parameter and hold the rules, while the others fetch the variable
 * and pass it on. gameServerUrlFromEnvironment alone reads its variable without checking it.
 */
#include "proxy/startup_settings.hpp"

#include <arpa/inet.h>
#include <malloc.h>

#include <string>

#include "gamedata/sources.hpp"
#include "util/errors.hpp"
#include "util/uri.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

uint16_t portFromSetting(const std::optional<std::string>& value) {
  // The bound of 65535 has to be enforced before the cast, which would turn 65536 into 0.
  return static_cast<uint16_t>(wholeNumberSetting(kPortVariable, value, kDefaultPort, 65535));
}

int mallocArenasFromSetting(const std::optional<std::string>& value) {
  return static_cast<int>(wholeNumberSetting(kMallocArenasVariable, value, kDefaultMallocArenas, kMaxMallocArenas));
}

void checkMallocArenasSetting() { mallocArenasFromSetting(maybeGetEnv(kMallocArenasVariable)); }

void limitMallocArenas() {
  int arenas = kDefaultMallocArenas;
  try {
    arenas = mallocArenasFromSetting(maybeGetEnv(kMallocArenasVariable));
  } catch (const UserError&) {
    // The start-up check refuses it; until then the default holds.
  }
  // The cap stops new arenas from being made but removes none that exist, hence the call ahead of
  // the threads.
  mallopt(M_ARENA_MAX, arenas);
}

std::string listenAddressFromSetting(const std::optional<std::string>& value) {
  if (!value) return kDefaultListenAddress;
  in_addr addr{};
  // inet_pton takes only the dotted form with four numbers, so "localhost" and "127.1" are
  // refused.
  if (inet_pton(AF_INET, value->c_str(), &addr) != 1)
    throw UserError(std::string(kListenAddressVariable) + " is not a numeric IPv4 address: " + vt::show(*value));
  return *value;
}

std::string gameServerUrlFromSetting(const std::optional<std::string>& value) {
  if (!value)
    throw UserError(std::string(kServerVariable) + " is not set: set it to the game server's address (" + kServerVariable +
                    "=http://<game server>/)");
  auto uri = Uri::parseAbsolute(*value);
  if (uri && !isHttpScheme(uri->scheme))
    throw UserError(std::string(kServerVariable) +
                    " is not an http URL; Brackwen speaks only plain HTTP to the game server: " + vt::show(*value));
  if (!uri || !uri->hasAuthority || uri->host.empty())
    throw UserError(std::string(kServerVariable) + " is not an absolute http URL: " + vt::show(*value));
  return *value;
}

uint16_t portFromEnvironment() { return portFromSetting(maybeGetEnv(kPortVariable)); }

std::string listenAddressFromEnvironment() { return listenAddressFromSetting(maybeGetEnv(kListenAddressVariable)); }

std::string gameServerUrlFromEnvironment() {
  return maybeGetEnv(kServerVariable).value_or(kPlaceholderGameServerUrl);
}

std::string checkGameServerSetting() { return gameServerUrlFromSetting(maybeGetEnv(kServerVariable)); }

}  // namespace brackwen
