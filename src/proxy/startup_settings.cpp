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

namespace {

// Decimal digits only (the notation's reader would also take "0x5a5b" or
// "0o77"), from 1 to max, else a UserError naming the setting.
int64_t wholeNumberSetting(const char* variable, const std::string& value, int64_t max) {
  bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
  int64_t number = 0;
  for (size_t i = 0; digits && i < value.size() && number <= max; ++i) number = number * 10 + (value[i] - '0');
  if (!digits || number < 1 || number > max)
    throw UserError(std::string(variable) + " is not a whole number from 1 to " + std::to_string(max) + ": " +
                    vt::show(value));
  return number;
}

}  // namespace

uint16_t portFromSetting(const std::optional<std::string>& value) {
  if (!value) return kDefaultPort;
  return static_cast<uint16_t>(wholeNumberSetting(kPortVariable, *value, 65535));
}

int mallocArenasFromSetting(const std::optional<std::string>& value) {
  if (!value) return kDefaultMallocArenas;
  return static_cast<int>(wholeNumberSetting(kMallocArenasVariable, *value, kMaxMallocArenas));
}

void checkMallocArenasSetting() { mallocArenasFromSetting(maybeGetEnv(kMallocArenasVariable)); }

void limitMallocArenas() {
  int arenas = kDefaultMallocArenas;
  try {
    arenas = mallocArenasFromSetting(maybeGetEnv(kMallocArenasVariable));
  } catch (const UserError&) {
    // The start-up check refuses it; until then the default holds.
  }
  mallopt(M_ARENA_MAX, arenas);
}

std::string listenAddressFromSetting(const std::optional<std::string>& value) {
  if (!value) return kDefaultListenAddress;
  in_addr addr{};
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
