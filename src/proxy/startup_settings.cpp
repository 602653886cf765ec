#include "proxy/startup_settings.hpp"

#include <arpa/inet.h>

#include "gamedata/sources.hpp"
#include "util/errors.hpp"
#include "util/uri.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

uint16_t portFromSetting(const std::optional<std::string>& value) {
  if (!value) return kDefaultPort;
  // Decimal digits only: the notation's reader would also take "0x5a5b" or "0o77".
  bool digits = !value->empty() && value->find_first_not_of("0123456789") == std::string::npos;
  int64_t number = 0;
  for (size_t i = 0; digits && i < value->size() && number <= 65535; ++i) number = number * 10 + ((*value)[i] - '0');
  if (!digits || number < 1 || number > 65535)
    throw UserError(std::string(kPortVariable) + " is not a whole number from 1 to 65535: " + vt::show(*value));
  return static_cast<uint16_t>(number);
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
