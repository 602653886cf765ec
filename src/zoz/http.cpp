#include "zoz/http.hpp"

#include "zoz/util.hpp"

namespace brackwen {

HttpAnswer fetchUrlAnswer(const Uri& uri, int timeoutSeconds) {
  return simpleHttpLogged(makeHttpRequest(brackwenUserAgent, std::nullopt, uri, std::nullopt), timeoutSeconds);
}

std::string fetchUrlBody(const Uri& uri, int timeoutSeconds) { return fetchUrlAnswer(uri, timeoutSeconds).body; }

}  // namespace brackwen
